/*
 * Turns the argument list into either a filled CommandLine, a request for help or version, or an
 * error text. One index walks the arguments, and an option that needs a value moves it one
 * further, so the value is never read as an option itself. Help, version and errors return from
 * inside the loop and drop what was gathered so far. Once "ctl" is seen, the loop stops
 * interpreting nearly everything and just collects words.
 */
#include "cli/command_line.hpp"

#include <string_view>

namespace vantrel::cli {

namespace {

// "--init" and "--check" take an optional path: the next argument, unless it looks
// like an option. An empty argument counts as a path.
bool takes_optional_path(std::string_view next) { return next.empty() || next.front() != '-'; }

}  // namespace

std::expected<ParsedArgs, std::string> parse_command_line(std::span<const std::string> args) {
    CommandLine cl;
    const std::size_t n = args.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& arg = args[i];
        const bool has_next = i + 1 < n;

        // Both modes keep these two: the control channel's options may follow the words.
        if (arg == "--socket") {
            if (!has_next) return std::unexpected(std::string("После --socket нужно указать путь"));
            cl.socket_path = args[++i];
            continue;
        }
        if (arg == "--json") {
            cl.json = true;
            continue;
        }
        // Has to stand after "--socket" and "--json" and before all other options: "ctl --help"
        // then yields the word "--help" instead of ending the parse with ShowHelp.
        if (cl.ctl) {
            cl.ctl_words.push_back(arg);
            continue;
        }

        if (arg == "-h" || arg == "--help") return ShowHelp{};
        if (arg == "-V" || arg == "--version") return ShowVersion{};
        if (arg == "-c" || arg == "--config") {
            if (!has_next) return std::unexpected(std::string("После --config нужно указать путь"));
            cl.config_path = args[++i];
        } else if (arg == "ctl" || arg == "--ctl") {
            cl.ctl = true;
        } else if (arg == "--tui") {
            cl.mode = Mode::Tui;
        } else if (arg == "--attach") {
            cl.mode = Mode::Tui;
            // Sticks even if a later option changes the mode: "--attach --headless" ends with mode
            // Headless and attach true.
            cl.attach = true;
        } else if (arg == "--headless") {
            cl.mode = Mode::Headless;
        } else if (arg == "--managed") {
            cl.mode = Mode::Managed;
        } else if (arg == "--lang") {
            if (!has_next) return std::unexpected(std::string("После --lang нужно указать ru|en|PATH"));
            cl.lang = args[++i];
        } else if (arg == "--export-lang") {
            if (!has_next) return std::unexpected(std::string("После --export-lang нужно указать путь"));
            cl.export_path = args[++i];
        } else if (arg == "--init" || arg == "--check") {
            (arg == "--init" ? cl.init : cl.check) = true;
            // A path taken here replaces one given earlier; without one, the earlier path stays.
            if (has_next && takes_optional_path(args[i + 1])) cl.config_path = args[++i];
        } else if (!arg.starts_with('-') && !cl.config_path) {
            // A bare path is accepted only while no path is set, and an empty one counts as set:
            // after "" the argument "x" is an unknown argument.
            cl.config_path = arg;
        } else {
            return std::unexpected("Неизвестный аргумент: " + arg);
        }
    }
    return cl;
}

}  // namespace vantrel::cli
