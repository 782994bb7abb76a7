/*
 * Turns the process's arguments into an exit code. main_entry gathers the arguments and the
 * process's surroundings into a Host, run_main parses them and hands control to a single step, and
 * exit_code maps the step's result to a number. Failures travel back as values, so their text is
 * printed in one place, after the step has returned.
 */
#include "cli/program.hpp"

#include "cli/command_line.hpp"
#include "cli/dispatch.hpp"
#include "cli/help_text.hpp"
#include "cli/steps.hpp"
#include "config/runtime_dir.hpp"
#include "config/state_dir.hpp"
#include "platform/temp_dir.hpp"
#include "platform/terminal.hpp"

#include <iostream>
#include <vector>

namespace vantrel::cli {

error::AppResult<void> run_main(std::span<const std::string> args, const Host& host) {
    auto parsed = parse_command_line(args);
    if (!parsed) return std::unexpected(error::AppError(std::move(parsed.error())));
    if (std::holds_alternative<ShowHelp>(*parsed)) {
        host.out << help_text() << std::flush;
        return {};
    }
    if (std::holds_alternative<ShowVersion>(*parsed)) {
        host.out << version_line() << std::flush;
        return {};
    }
    // Help and version have returned above; std::get would throw if the variant held anything but
    // a CommandLine here.
    const CommandLine& cl = std::get<CommandLine>(*parsed);
    switch (choose_step(cl, host.consoles)) {
        case Step::ExportLang: return export_lang_step(cl, host);
        case Step::Init: return init_step(cl, host);
        case Step::Ctl: return ctl_step(cl, host);
        case Step::Check: return check_step(cl, host);
        case Step::Interactive: return interactive_step(cl, host);
        case Step::Headless: return headless_step(cl, host);
    }
    return {};
}

int exit_code(const error::AppResult<void>& result, std::ostream& err) {
    if (result) return 0;
    err << "Error: " << result.error().debug_form() << '\n' << std::flush;
    return 1;
}

int main_entry(int argc, char** argv) {
    std::vector<std::string> args;
    // argv[0] is skipped, so `vantrel --check a.json` yields two arguments, and a bare `vantrel`
    // yields an empty list.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const Host host{
        .out = std::cout,
        .consoles = platform::stdin_is_terminal() && platform::stdout_is_terminal(),
        .temp_dir = platform::temp_dir(),
        .runtime_dir = config::default_runtime_dir(),
        .state_dir = config::default_state_dir(config::default_runtime_dir()),
    };
    return exit_code(run_main(args, host), std::cerr);
}

}  // namespace vantrel::cli
