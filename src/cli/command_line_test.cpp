/*
 * Table-driven tests of the parser and of the choice of step that follows it. The parser tests
 * hand rows of arguments and expected results to one shared checker, which compares either the
 * parsed value or the exact error text. Expected command lines start from the defaults and state
 * only what differs, so an option with an unwanted side effect on another field fails its row. The
 * last test feeds real argument lists through the parser into choose_step, which checks the two
 * together.
 */
#include "cli/command_line.hpp"

#include "cli/dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vantrel::cli {
namespace {

using Args = std::vector<std::string>;

// Builds the expected parse from the defaults plus the changes a case names.
ParsedArgs line(const std::function<void(CommandLine&)>& change) {
    // Starts from the same defaults as the parser, so an empty change stands for an empty command
    // line.
    CommandLine cl;
    change(cl);
    return cl;
}

struct ParseCase {
    Args args;
    std::expected<ParsedArgs, std::string> expected;
};

std::string describe(const Args& args) {
    std::string out;
    // Brackets keep empty arguments visible in a failure message: {"", "x"} becomes "[][x]".
    for (const auto& a : args) out += "[" + a + "]";
    return out;
}

void expect_parses(const std::vector<ParseCase>& cases) {
    for (const ParseCase& c : cases) {
        auto got = parse_command_line(c.args);
        // Success or failure must agree before either side is opened, since the branches below
        // read the value or the error of both. A mismatch leaves this function, so the remaining
        // rows of the table are not run.
        ASSERT_EQ(got.has_value(), c.expected.has_value())
            << describe(c.args) << " -> " << (got ? std::string("parsed") : got.error());
        if (got) {
            // Compares the alternative held as well as its fields: ShowHelp never equals a
            // CommandLine, and a field the row did not name must still have its default.
            EXPECT_TRUE(*got == *c.expected) << describe(c.args);
        } else {
            EXPECT_EQ(got.error(), c.expected.error()) << describe(c.args);
        }
    }
}

// Repeating an option is no error, the last value wins: "--config a --config b" gives "b". The
// empty argument sets config_path to an empty string, which differs from leaving it unset.
TEST(ParseCommandLine, OptionsAndTheirValues) {
    expect_parses({
        {{}, line([](auto&) {})},
        {{"b.json"}, line([](auto& c) { c.config_path = "b.json"; })},
        {{""}, line([](auto& c) { c.config_path = ""; })},
        {{"-c", "x.json"}, line([](auto& c) { c.config_path = "x.json"; })},
        {{"--config", "a", "--config", "b"}, line([](auto& c) { c.config_path = "b"; })},
        // A value is taken whatever it looks like.
        {{"--config", "--tui"}, line([](auto& c) { c.config_path = "--tui"; })},
        {{"--lang", "-x"}, line([](auto& c) { c.lang = "-x"; })},
        {{"--socket", "/run/t", "--json"}, line([](auto& c) {
             c.socket_path = "/run/t";
             c.json = true;
         })},
        {{"--export-lang", "t.json", "--lang", "ru"}, line([](auto& c) {
             c.export_path = "t.json";
             c.lang = "ru";
         })},
        // A positional path and the option may come in any order, as long as the
        // positional one comes first.
        {{"first.json", "--config", "second.json"}, line([](auto& c) { c.config_path = "second.json"; })},
    });
}

// Mode is a single field that each mode option overwrites, while attach is a separate flag that no
// option clears. That is why "--attach --headless" expects both Headless and attach.
TEST(ParseCommandLine, LastModeOptionWinsAndAttachStays) {
    expect_parses({
        {{"--tui"}, line([](auto& c) { c.mode = Mode::Tui; })},
        {{"--headless", "--managed"}, line([](auto& c) { c.mode = Mode::Managed; })},
        {{"--managed", "--tui"}, line([](auto& c) { c.mode = Mode::Tui; })},
        {{"--attach"}, line([](auto& c) {
             c.mode = Mode::Tui;
             c.attach = true;
         })},
        {{"--attach", "--headless"}, line([](auto& c) {
             c.mode = Mode::Headless;
             c.attach = true;
         })},
    });
}

// The argument after "--init" or "--check" is only peeked at. If it starts with a dash it is left
// for the next turn of the loop: "--init --tui" sets init and then the mode, and "--check -" fails
// because "-" is then read by itself and matches no option.
TEST(ParseCommandLine, InitAndCheckTakeAPathOnlyWhenItIsNoOption) {
    expect_parses({
        {{"--init"}, line([](auto& c) { c.init = true; })},
        {{"--init", "my.json"}, line([](auto& c) {
             c.init = true;
             c.config_path = "my.json";
         })},
        {{"--init", ""}, line([](auto& c) {
             c.init = true;
             c.config_path = "";
         })},
        {{"--init", "--tui"}, line([](auto& c) {
             c.init = true;
             c.mode = Mode::Tui;
         })},
        {{"-c", "a.json", "--check", "b.json"}, line([](auto& c) {
             c.check = true;
             c.config_path = "b.json";
         })},
        {{"--check", "-"}, std::unexpected(std::string("Неизвестный аргумент: -"))},
        // The path after --check is not positional: a positional argument may still follow.
        {{"--check", "a.json", "b.json"}, std::unexpected(std::string("Неизвестный аргумент: b.json"))},
    });
}

// Position decides between help and an error: "-h --local" shows help because the loop returns
// before reaching "--local", while "--local --help" fails on its first argument.
TEST(ParseCommandLine, HelpAndVersionEndTheParseWhereTheyStand) {
    expect_parses({
        {{"--help"}, ShowHelp{}},
        {{"-h", "--local"}, ShowHelp{}},
        {{"-V"}, ShowVersion{}},
        {{"--version", "--help"}, ShowVersion{}},
        {{"--config"}, std::unexpected(std::string("После --config нужно указать путь"))},
        {{"--local", "--help"}, std::unexpected(std::string("Неизвестный аргумент: --local"))},
        // "--help" as the value of an option is only a value.
        {{"--lang", "--help"}, line([](auto& c) { c.lang = "--help"; })},
    });
}

// The message for a missing value names the long option even when the short one was typed, so "-c"
// reports "--config". Option names are case-sensitive, hence "--TUI" and "-C" are unknown.
TEST(ParseCommandLine, ErrorTexts) {
    expect_parses({
        {{"-c"}, std::unexpected(std::string("После --config нужно указать путь"))},
        {{"--tui", "--config"}, std::unexpected(std::string("После --config нужно указать путь"))},
        {{"--socket"}, std::unexpected(std::string("После --socket нужно указать путь"))},
        {{"--lang"}, std::unexpected(std::string("После --lang нужно указать ru|en|PATH"))},
        {{"--export-lang"}, std::unexpected(std::string("После --export-lang нужно указать путь"))},
        {{"--local"}, std::unexpected(std::string("Неизвестный аргумент: --local"))},
        {{"--TUI"}, std::unexpected(std::string("Неизвестный аргумент: --TUI"))},
        {{"-C", "x"}, std::unexpected(std::string("Неизвестный аргумент: -C"))},
        {{"a.json", "b.json"}, std::unexpected(std::string("Неизвестный аргумент: b.json"))},
        {{"-c", "a.json", "b.json"}, std::unexpected(std::string("Неизвестный аргумент: b.json"))},
        {{"", "x"}, std::unexpected(std::string("Неизвестный аргумент: x"))},
        // The first fault stops the parse: later ones are never seen.
        {{"--bogus", "--lang"}, std::unexpected(std::string("Неизвестный аргумент: --bogus"))},
    });
}

// Words keep their order, with the two channel options cut out from between them: "status --socket
// /t --json now" leaves the words "status" and "now". A "--socket" at the end is still an error
// here, not a word.
TEST(ParseCommandLine, CtlTakesEveryLaterArgumentAsAWordButSocketAndJson) {
    expect_parses({
        {{"ctl"}, line([](auto& c) { c.ctl = true; })},
        {{"--ctl", "-"}, line([](auto& c) {
             c.ctl = true;
             c.ctl_words = {"-"};
         })},
        {{"ctl", "--config", "p.json", "status"}, line([](auto& c) {
             c.ctl = true;
             c.ctl_words = {"--config", "p.json", "status"};
         })},
        {{"ctl", "set", "--help", "-V", "--lang"}, line([](auto& c) {
             c.ctl = true;
             c.ctl_words = {"set", "--help", "-V", "--lang"};
         })},
        {{"ctl", "status", "--socket", "/t", "--json", "now"}, line([](auto& c) {
             c.ctl = true;
             c.socket_path = "/t";
             c.json = true;
             c.ctl_words = {"status", "now"};
         })},
        {{"ctl", "status", "--socket"}, std::unexpected(std::string("После --socket нужно указать путь"))},
        // Options before "ctl" keep their ordinary meaning; a second "ctl" is a word.
        {{"-c", "x.json", "--headless", "ctl", "ctl"}, line([](auto& c) {
             c.config_path = "x.json";
             c.mode = Mode::Headless;
             c.ctl = true;
             c.ctl_words = {"ctl"};
         })},
        {{"x.json", "ctl", "y.json"}, line([](auto& c) {
             c.config_path = "x.json";
             c.ctl = true;
             c.ctl_words = {"y.json"};
         })},
    });
}

// Rows hold arguments as a user would type them, because what the parser makes of a word decides
// which flags choose_step sees.
TEST(ChooseStep, FirstApplicableStepWins) {
    struct Case {
        Args args;
        bool consoles;
        Step expected;
    };
    // The rows with several flags pin the precedence ExportLang, Init, Ctl, Check; the later ones
    // show that consoles matters only when no mode option was given. In "--check x.json ctl
    // status" the path is already taken, so "ctl" switches the mode and Ctl beats Check. In
    // "--managed --tui" without consoles the last mode, Tui, still gives Interactive.
    const Case cases[] = {
        {{"--export-lang", "t.json", "--init"}, true, Step::ExportLang},
        {{"--init", "--check", "ctl"}, true, Step::Init},
        {{"--check", "x.json", "ctl", "status"}, true, Step::Ctl},
        // "ctl" right after "--check" is its path, not the mode.
        {{"--check", "ctl"}, true, Step::Check},
        {{"--check", "--tui"}, true, Step::Check},
        {{"--tui"}, false, Step::Interactive},
        {{"--attach"}, false, Step::Interactive},
        {{}, true, Step::Interactive},
        {{}, false, Step::Headless},
        {{"--headless"}, true, Step::Headless},
        {{"--managed"}, true, Step::Headless},
        {{"--tui", "--managed"}, true, Step::Headless},
        {{"--managed", "--tui"}, false, Step::Interactive},
    };
    for (const Case& c : cases) {
        auto parsed = parse_command_line(c.args);
        // Every row must parse to a CommandLine; std::get below would throw for ShowHelp or
        // ShowVersion.
        ASSERT_TRUE(parsed && std::holds_alternative<CommandLine>(*parsed)) << describe(c.args);
        EXPECT_EQ(choose_step(std::get<CommandLine>(*parsed), c.consoles), c.expected)
            << describe(c.args) << " consoles=" << c.consoles;
    }
}

}  // namespace
}  // namespace vantrel::cli
