#pragma once
// The parsed command line: one left-to-right pass over the arguments (program name
// excluded). An option that takes a value consumes the next argument whatever it looks
// like ("--config --tui" sets the path "--tui"). After "ctl" or "--ctl" every argument is
// a command word except "--socket" with its value and "--json".
//
//   parse_command_line({"--managed", "-c", "b.json"})  -> CommandLine{mode Managed, config "b.json"}
//   parse_command_line({"-x", "--help"})                -> error "Неизвестный аргумент: -x"
//   parse_command_line({"--help", "-x"})                -> ShowHelp (nothing after it is read)
//   parse_command_line({"ctl", "get", "--lang"})        -> CommandLine{ctl, words {"get", "--lang"}}

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vantrel::cli {

// How the program was asked to run; the last of "--tui", "--attach", "--headless" and
// "--managed" wins.
enum class Mode { None, Tui, Headless, Managed };

struct CommandLine {
    std::optional<std::string> config_path;
    std::optional<std::string> socket_path;  // the control token file
    std::optional<std::string> lang;
    std::optional<std::string> export_path;
    bool json = false;
    bool attach = false;
    Mode mode = Mode::None;
    bool init = false;
    bool check = false;
    bool ctl = false;
    std::vector<std::string> ctl_words;

    bool operator==(const CommandLine&) const = default;
};

struct ShowHelp {
    bool operator==(const ShowHelp&) const = default;
};
struct ShowVersion {
    bool operator==(const ShowVersion&) const = default;
};

using ParsedArgs = std::variant<CommandLine, ShowHelp, ShowVersion>;

// Errors are the texts the program prints after "Error: ".
std::expected<ParsedArgs, std::string> parse_command_line(std::span<const std::string> args);

}  // namespace vantrel::cli
