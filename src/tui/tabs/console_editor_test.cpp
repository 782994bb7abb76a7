/*
 * Drives the Console prompt through handle_console_key, mostly by way of a fixture that joins a
 * test app to a scripted daemon. The tests type text or press keys, then look at the prompt, the
 * history, the log and the settings, and at the requests the daemon received. One test feeds raw
 * terminal bytes through InputDecoder first, so the decoder and the key handler are checked
 * together.
 */
#include "tui/tabs/console_editor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "broker/auth/providers/password_hash.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

namespace req = control::request;
namespace resp = control::response;
using testing::make_app;
using testing::ScriptedDaemon;
using testing::without_stamp;
using quenlo::broker::auth::providers::verify_password;

// Members are initialised in declaration order, so daemon has to stand before link, which is made
// from it. The link starts out unconnected, which the shutdown test relies on.
struct Console : ::testing::Test {
    ScriptedDaemon daemon;
    DaemonLink link = daemon.link(false);
    TuiApp app = make_app();

    // Sends text one code point at a time, as a terminal would. "é" is C3 A9: C3 & 1F gives 3, and
    // (3 << 6) | 29 gives E9. The text must be well-formed UTF-8, because continuation bytes are
    // taken without a check. The result is true if one of the keys asked to quit.
    bool type(std::string_view text) {
        bool quit = false;
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            char32_t cp = c;
            std::size_t len = 1;
            if (c >= 0xF0) {
                len = 4;
                cp = c & 0x07;
            } else if (c >= 0xE0) {
                len = 3;
                cp = c & 0x0F;
            } else if (c >= 0xC0) {
                len = 2;
                cp = c & 0x1F;
            }
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
            // The handler stands left of ||, so it still runs for the remaining characters once
            // quit is true.
            quit = handle_console_key(key_char(cp), app, link) || quit;
            i += len;
        }
        return quit;
    }
    bool press(KeyCode k) { return handle_console_key(key(k), app, link); }
    std::string tab_on(std::string input) {
        app.console_input = std::move(input);
        // With the log emptied first, an entry found after Tab can only be the listing, and that
        // tells the two kinds of result apart.
        app.console_log.clear();
        press(KeyCode::Tab);
        return app.console_log.empty() ? app.console_input : "list:" + without_stamp(app.console_log.back());
    }
};

TEST_F(Console, TabCompletion) {
    app.settings.users = {config::BrokerUser{.username = "alice"}, config::BrokerUser{.username = "bob"}};
    struct Case {
        std::string input;
        std::string result;  // the new input, or "list:" and the listing line
    };
    // The pairs "re" then "res", and "set ws " then "set ws o", show the two steps of Tab: first
    // the shared part is added, then, with nothing more to add, the choices are listed. Inputs
    // with no candidates, or with a fourth word, must come back unchanged.
    const Case cases[] = {
        {"", "list:  help  clear  cls  start  stop  restart  save  reset  status  stats  config  lang  get  set  "
             "users  user  exit  quit  shutdown"},
        {"st", "list:  start  stop  status  stats"},
        {"sta", "list:  start  status  stats"},
        {"statu", "status "},
        {"re", "res"},
        {"res", "list:  restart  reset"},
        {"user ", "list:  list  add  del  rm  rename  passwd  genkey  import  export  enable  disable  acl"},
        {"user ren", "user rename "},
        {"user passwd ", "list:  alice  bob"},
        {"user passwd a", "user passwd alice "},
        {"user list ", "user list "},
        {"set ws ", "set ws o"},
        {"set ws o", "list:  on  off"},
        {"set ws of", "set ws off "},
        {"set bind l", "set bind local "},
        {"set bridge_proto ", "list:  311  5"},
        {"set websocket ", "set websocket "},
        {"lang e", "list:  en  es"},
        {"lang d", "lang de "},
        {"get bridge_h", "get bridge_host "},
        {"unknown ", "unknown "},
        {"set ws on x", "set ws on x"},
        {"zzz", "zzz"},
    };
    for (const auto& c : cases) EXPECT_EQ(tab_on(c.input), c.result) << "input '" << c.input << "'";
}

TEST_F(Console, CompletionOfUserNames) {
    // No accounts means no candidates, so the prompt stays as it is. One account completes with a
    // blank after it; dev1 and dev2 complete to the shared "dev" without one.
    EXPECT_EQ(tab_on("user passwd "), "user passwd ");
    app.settings.users = {config::BrokerUser{.username = "dev1"}};
    EXPECT_EQ(tab_on("user passwd "), "user passwd dev1 ");
    app.settings.users.push_back(config::BrokerUser{.username = "dev2"});
    EXPECT_EQ(tab_on("user del "), "user del dev");
}

TEST_F(Console, TypingBackspaceAndHistory) {
    // The last character takes four bytes in UTF-8 and the one before it two, so each Backspace
    // has to remove a whole character and not a byte.
    type("ab\u00e9\U0001F600");
    press(KeyCode::Backspace);
    EXPECT_EQ(app.console_input, "ab\u00e9");
    press(KeyCode::Backspace);
    EXPECT_EQ(app.console_input, "ab");
    handle_console_key(key_char('x', kAlt), app, link);  // Alt changes nothing
    EXPECT_EQ(app.console_input, "abx");
    press(KeyCode::Left);  // no cursor movement: ignored
    EXPECT_EQ(app.console_input, "abx");

    app.console_input.clear();
    press(KeyCode::Up);  // empty history
    EXPECT_EQ(app.console_input, "");
    // Up goes to index 1, then 0, and stays at 0 on the third press. Down then returns to index 1,
    // and the next Down leaves the history with an empty prompt.
    app.console_history = {"one", "two"};
    press(KeyCode::Up);
    press(KeyCode::Up);
    press(KeyCode::Up);
    EXPECT_EQ(app.console_input, "one");
    EXPECT_EQ(app.history_pos, 0u);
    press(KeyCode::Down);
    EXPECT_EQ(app.console_input, "two");
    press(KeyCode::Down);
    EXPECT_EQ(app.console_input, "");
    EXPECT_FALSE(app.history_pos);
}

// The bytes a terminal sends for a key, through the decoder, into the line:
// a Control key the Console does not bind types nothing, while the keys
// that arrive as control bytes (Tab, Enter, Backspace) and Ctrl+L keep
// their meaning.
TEST_F(Console, UnboundControlKeysTypeNothing) {
    // The defaulted log_cleared lets the rows that must keep the log leave it out.
    struct Case {
        const char* name;
        std::string bytes;
        std::string input;  // after the key, typed on "stat"
        bool log_cleared = false;
    };
    // The Ctrl+Space bytes are built with a count because the literal "\0", read as a C string,
    // would be empty and no key would arrive.
    const Case cases[] = {
        {"Ctrl+U", "\x15", "stat"},
        {"Ctrl+W", "\x17", "stat"},
        {"Ctrl+A", "\x01", "stat"},
        {"Ctrl+K", "\x0b", "stat"},
        {"Ctrl+D", "\x04", "stat"},
        {"Ctrl+Space", std::string(1, '\0'), "stat"},
        {"Ctrl+\\", "\x1c", "stat"},
        {"Ctrl+Alt+X", "\x1b\x18", "stat"},
        {"Ctrl+L clears the log", "\x0c", "stat", true},
        {"Ctrl+H is Backspace", "\x08", "sta"},
        {"Backspace", "\x7f", "sta"},
        {"Ctrl+I is Tab", "\t", "stat"},  // "stat" lists its candidates: the input stays
        {"Alt+U types its letter", "\x1bu", "statu"},
        {"a letter", "u", "statu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.console_input = "stat";
        app.console_log = {"kept"};
        InputDecoder decoder;
        decoder.feed(c.bytes);
        decoder.flush();
        int keys = 0;
        while (auto event = decoder.next()) {
            ASSERT_TRUE(std::holds_alternative<KeyEvent>(*event));
            EXPECT_FALSE(handle_console_key(std::get<KeyEvent>(*event), app, link));
            ++keys;
        }
        // Without this count, a decoder that swallowed the key would pass as well, since the
        // prompt would still read "stat".
        EXPECT_EQ(keys, 1);
        EXPECT_EQ(app.console_input, c.input);
        // A listing from Tab is added behind "kept", so the front entry changes only when the log
        // was really cleared.
        EXPECT_EQ(app.console_log.empty() || app.console_log.front() != "kept", c.log_cleared);
    }
    // Ctrl+M is Enter: the line runs.
    app.console_input = "status";
    InputDecoder decoder;
    decoder.feed("\r");
    handle_console_key(std::get<KeyEvent>(*decoder.next()), app, link);
    EXPECT_EQ(app.console_history.back(), "status");
}

TEST_F(Console, PagesScrollTheLogWithinItsLength) {
    // The app already starts with one log entry, so 14 more make 15. Page Down goes to 10 and then
    // stops at 15 instead of 20; Page Up goes to 5 and then to 0.
    for (int i = 0; i < 14; ++i) app.push_log("line");
    press(KeyCode::PageDown);
    EXPECT_EQ(app.console_scroll, 10u);
    press(KeyCode::PageDown);
    EXPECT_EQ(app.console_scroll, 15u);
    press(KeyCode::PageUp);
    press(KeyCode::PageUp);
    EXPECT_EQ(app.console_scroll, 0u);
    handle_console_key(key_char('l', kCtrl), app, link);
    EXPECT_TRUE(app.console_log.empty());
}

TEST_F(Console, EnterRunsTheLineAndAppliesTheOutcome) {
    app.console_scroll = 4;
    // A line of blanks still empties the prompt and resets the scroll, but it is neither echoed
    // nor kept in the history.
    type("   ");
    EXPECT_FALSE(press(KeyCode::Enter));
    EXPECT_EQ(app.console_input, "");
    EXPECT_TRUE(app.console_history.empty());
    EXPECT_EQ(app.console_scroll, 0u);

    type("  set port 2883 ");
    EXPECT_FALSE(press(KeyCode::Enter));
    EXPECT_EQ(app.console_history.back(), "set port 2883");
    // The echo is logged before the command's own output, which is one line here, so it is the
    // last entry but one.
    EXPECT_EQ(without_stamp(app.console_log[app.console_log.size() - 2]), "> set port 2883");
    EXPECT_EQ(app.settings.mqtt_port, 2883);
    EXPECT_TRUE(app.dirty);

    app.dirty = false;
    type("lang de");
    press(KeyCode::Enter);
    EXPECT_EQ(app.lang, lang::LangPack::de());
    EXPECT_EQ(app.settings.language, "de");
    EXPECT_TRUE(app.dirty);

    // The log ends up empty although "cls" was echoed, because the clear happens after the echo.
    type("cls");
    press(KeyCode::Enter);
    EXPECT_TRUE(app.console_log.empty());
}

// A password typed on the Console is echoed and kept masked: Up brings back
// the command, not the secret.
TEST_F(Console, SecretsAreEchoedAndKeptMasked) {
    for (const std::string line : {"user add alice Secret1", "user passwd alice Secret2", "set bridge_pass Secret3"}) {
        type(line);
        press(KeyCode::Enter);
    }
    EXPECT_EQ(app.console_history, (std::vector<std::string>{"user add alice ********", "user passwd alice ********",
                                                             "set bridge_pass ********"}));
    // This covers the commands' output lines as well as the echoes.
    for (const auto& l : app.console_log) EXPECT_EQ(l.find("Secret"), std::string::npos) << l;
    EXPECT_NE(std::ranges::find(app.console_log, "> user add alice ********", without_stamp), app.console_log.end());
    // The first Up gives the bridge_pass line, the second the passwd line before it.
    press(KeyCode::Up);
    press(KeyCode::Up);
    EXPECT_EQ(app.console_input, "user passwd alice ********");
    // The executor received the real text: the stored hash matches Secret2, not the asterisks and
    // not the earlier Secret1.
    EXPECT_TRUE(verify_password("Secret2", app.settings.users.at(0).password_hash));
}

TEST_F(Console, ActionsGoThroughTheDaemonLink) {
    type("status");
    EXPECT_FALSE(press(KeyCode::Enter));
    EXPECT_TRUE(without_stamp(app.console_log.back()).starts_with("STOPPED (up 00:00:00) | MQTT: 1883"));

    // shutdown without a daemon quits; with one it asks first.
    type("shutdown");
    EXPECT_TRUE(press(KeyCode::Enter));
    // The same command now meets a connected daemon, so it sets the confirmation flag instead of
    // quitting.
    link.connected = true;
    type("shutdown");
    EXPECT_FALSE(press(KeyCode::Enter));
    EXPECT_TRUE(app.kill_confirm);

    daemon.answers = {resp::Ok{"stopped"}};
    type("stop");
    press(KeyCode::Enter);
    // Index 0 also shows that the shutdown awaiting confirmation sent nothing to the daemon.
    EXPECT_TRUE(std::holds_alternative<req::Stop>(daemon.sent.at(0)));
    EXPECT_EQ(app.status, app.lang.status_stop);

    daemon.answers = {resp::Err{"refused"}};
    type("reset");
    press(KeyCode::Enter);
    EXPECT_TRUE(std::holds_alternative<req::SetSettings>(daemon.sent.at(1)));
    EXPECT_EQ(app.status, app.lang.status_stop);  // the push's error is dropped

    // Exit does not look at the link, so it needs no answer from the daemon.
    type("quit");
    EXPECT_TRUE(press(KeyCode::Enter));
    EXPECT_EQ(without_stamp(app.console_log.back()), "> quit");
}

}  // namespace
}  // namespace vantrel::tui
