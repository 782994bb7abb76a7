/*
 * Tests the flags from highest to lowest precedence and returns at the first match, so reordering
 * the checks changes behaviour.
 */
#include "cli/dispatch.hpp"

namespace vantrel::cli {

Step choose_step(const CommandLine& cl, bool consoles) {
    if (cl.export_path) return Step::ExportLang;
    if (cl.init) return Step::Init;
    if (cl.ctl) return Step::Ctl;
    if (cl.check) return Step::Check;
    // Consoles count only in mode None.
    if (cl.mode == Mode::Tui || (cl.mode == Mode::None && consoles)) return Step::Interactive;
    return Step::Headless;
}

}  // namespace vantrel::cli
