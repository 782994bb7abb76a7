#pragma once
// Which one thing the program does for a parsed command line. The first that applies
// wins, so "--export-lang x --init" exports and writes no settings file, and "--init
// --tui" writes the file and starts no interface.

#include "cli/command_line.hpp"

namespace vantrel::cli {

enum class Step {
    ExportLang,   // write a language-pack template
    Init,         // write the default settings file
    Ctl,          // send console commands to a running daemon
    Check,        // check a settings or engine configuration file
    Interactive,  // the terminal interface (or a foreground run for an engine configuration)
    Headless,     // the daemon, or the foreground run (managed, or an engine configuration)
};

// `consoles`: standard input and standard output are both terminals. Without them and
// without a mode option the program runs headless: started from a script or a service
// manager, it has nobody to draw an interface for.
Step choose_step(const CommandLine& cl, bool consoles);

}  // namespace vantrel::cli
