/*
 * Exports a language template, then prints the returned result on its own line and flushes it.
 */
#include "cli/steps.hpp"

#include "lang/lang_export.hpp"

namespace vantrel::cli {

error::AppResult<void> export_lang_step(const CommandLine& cl, const Host& host) {
    // Needs export_path set; choose_step returns ExportLang only then.
    auto saved = lang::export_template(cl.lang, *cl.export_path);
    if (!saved) return std::unexpected(error::AppError(std::move(saved.error())));
    host.out << *saved << '\n' << std::flush;
    return {};
}

}  // namespace vantrel::cli
