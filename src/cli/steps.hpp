#pragma once
// The program's steps, one per kind of run (see dispatch.hpp for which one runs). Each
// prints its success line on the host's output and returns its failure unprinted.

#include "cli/command_line.hpp"
#include "cli/program.hpp"
#include "error/app_error.hpp"

namespace vantrel::cli {

// Writes the template of the "--lang" pack (English by default) to the export path.
error::AppResult<void> export_lang_step(const CommandLine& cl, const Host& host);
// Writes the default settings to the configuration path, replacing any file there.
error::AppResult<void> init_step(const CommandLine& cl, const Host& host);
// Sends console commands to a running daemon.
error::AppResult<void> ctl_step(const CommandLine& cl, const Host& host);
// Reads and checks the configuration file without running anything.
error::AppResult<void> check_step(const CommandLine& cl, const Host& host);
// The terminal interface, or a foreground run for an engine configuration.
error::AppResult<void> interactive_step(const CommandLine& cl, const Host& host);
// The managed or plain foreground run, or the background daemon.
error::AppResult<void> headless_step(const CommandLine& cl, const Host& host);

}  // namespace vantrel::cli
