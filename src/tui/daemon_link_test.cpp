/*
 * Plays the daemon from a script: a test queues replies in `answers`, calls a link function, and
 * then reads the requests out of `sent` and the outcome out of the app's status, log and settings
 * and the link's flags. Steps inside a test build on each other, so the order of calls matters: a
 * link detached by one step stays detached for the next. The start tests go further and run real
 * programs as the daemon, with settings files in a temporary directory that they remove at the
 * end.
 */
#include "tui/daemon_link.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "config/settings_file.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

namespace req = control::request;
namespace resp = control::response;
using testing::make_app;
using testing::ScriptedDaemon;
using testing::without_stamp;

TEST(DaemonLinkTest, DetachedLinkSendsNothingSavesLocallyAndShutdownSaysSo) {
    ScriptedDaemon d;
    auto link = d.link(false);
    // The process id in the name keeps test runs going on at the same time out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("vantrel_link_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto app = make_app(dir / "broker.json");
    // Set so that the save at the end has a flag to clear; the other calls have no reason to touch
    // it.
    app.dirty = true;

    remote_stop(app, link);
    EXPECT_EQ(app.status, app.lang.status_stop);
    poll_daemon_state(app, link);
    // Pushing settings over a detached link counts as success, so a caller need not look at
    // `connected` first.
    EXPECT_TRUE(push_settings_to_daemon(link, app.settings).has_value());
    EXPECT_TRUE(remote_shutdown(app, link));

    remote_save(app, link);
    EXPECT_FALSE(app.dirty);
    EXPECT_EQ(app.status, app.lang.status_saved + ": " + (dir / "broker.json").string());
    // A local save is reported, not only set as the status: the newest log line, less its time
    // stamp, is the same text.
    EXPECT_EQ(without_stamp(app.console_log.back()), app.status);
    EXPECT_TRUE(config::load_config(dir / "broker.json").has_value());
    // Covers all five calls above: stop, poll, push, shutdown and save leave no request behind.
    EXPECT_TRUE(d.sent.empty());
    std::filesystem::remove_all(dir);
}

TEST(DaemonLinkTest, PollTakesStateLogsAndSettingsUnlessEditedHere) {
    ScriptedDaemon d;
    auto link = d.link(true);
    auto app = make_app();
    // Both counters go out with the next poll, which is how the daemon can tell what is new here:
    // the request must be GetState{5, 2}.
    app.log_seq = 5;
    app.settings_rev = 2;

    config::StandaloneBrokerConfig theirs;
    theirs.mqtt_port = 2883;
    resp::State state;
    state.running = true;
    state.settings = theirs;
    state.settings_rev = 3;
    state.telemetry.clients_now = 7;
    state.new_logs = {"broker started", "\x1b[31mred"};
    // Deliberately not 5 plus the two lines sent: the interface must take over the daemon's own
    // total, so the next poll asks from 9 and not from 7.
    state.total_logs = 9;
    state.last_error = "port busy";

    app.dirty = true;  // local changes win: the settings are dropped and come again
    d.answers.push_back(state);
    poll_daemon_state(app, link);
    EXPECT_EQ(std::get<req::GetState>(d.sent.at(0)), (req::GetState{5, 2}));
    EXPECT_TRUE(link.broker_running);
    EXPECT_EQ(app.settings.mqtt_port, 1883);
    // The revision has to stay at 2 together with the settings. Were it moved to 3 here, the next
    // poll would claim to have settings that were in fact dropped.
    EXPECT_EQ(app.settings_rev, 2u);
    EXPECT_EQ(app.telemetry.clients_now, 7u);
    EXPECT_EQ(app.log_seq, 9u);
    EXPECT_EQ(app.status, "port busy");
    // An assertion that ends the test, because the next line indexes into the log.
    ASSERT_EQ(app.console_log.size(), 3u);
    EXPECT_EQ(without_stamp(app.console_log[1]), "[daemon] broker started");

    app.dirty = false;
    d.answers.push_back(state);
    poll_daemon_state(app, link);
    // The log position moved on although the settings were refused: the two counters advance
    // independently.
    EXPECT_EQ(std::get<req::GetState>(d.sent.at(1)), (req::GetState{9, 2}));
    EXPECT_EQ(app.settings.mqtt_port, 2883);
    EXPECT_EQ(app.settings_rev, 3u);
}

// After a restart that fell back to the settings the broker ran with, the
// interface shows what the broker listens on, not the port it was refused,
// and the whole failure can be read in the Console output, line by line.
TEST(DaemonLinkTest, AFailedRestartShowsWhatTheBrokerListensOnAndTheWholeMessage) {
    ScriptedDaemon d;
    auto link = d.link(true);
    auto app = make_app();
    app.settings.bind_mode = config::BindMode::LocalOnly;
    // The port the user asked for. It differs from the 2883 served further down, so either number
    // on the screen tells which settings were drawn.
    app.settings.mqtt_port = 2884;
    app.tab = kTabInfo;

    const std::string failure = "Ошибка запуска брокера: Configuration error: Failed to bind to any TCP address. "
                                "Attempted addresses:\n  - 127.0.0.1:2884: Address already in use (address already "
                                "in use)\n\nSuggestion: Check for processes using port 2884 with 'lsof -i :<port>' or "
                                "use different ports.; брокер снова запущен на прежних настройках";
    d.answers = {resp::Err{failure}};
    // Remembered so that only the lines the restart adds are compared, whatever the log held
    // before.
    const std::size_t logged_before = app.console_log.size();
    remote_restart(app, link);
    std::vector<std::string> logged;
    for (std::size_t i = logged_before; i < app.console_log.size(); ++i)
        logged.push_back(without_stamp(app.console_log[i]));
    // The message splits at its line feeds into four pieces, of which the empty one between the
    // two adjacent line feeds is dropped. The indent of the address line is kept.
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "Ошибка запуска брокера: Configuration error: Failed to bind to any TCP address. Attempted "
                          "addresses:",
                          "  - 127.0.0.1:2884: Address already in use (address already in use)",
                          "Suggestion: Check for processes using port 2884 with 'lsof -i :<port>' or use different "
                          "ports.; брокер снова запущен на прежних настройках"}));
    const Buffer screen = testing::frame(app, 140, 32, true, true);
    // Row 30 is the last but one of 32. The message is far longer than its 140 columns, so finding
    // the closing words there shows that the end of a long status stays visible; the line feeds
    // must not show up as symbols either.
    const std::string footer = screen.row_text(30);
    EXPECT_EQ(footer.find("␊"), std::string::npos) << footer;
    EXPECT_NE(footer.find("брокер снова запущен на прежних настройках"), std::string::npos) << footer;

    // Differs from the interface's settings in the port alone: 2883 is what the broker really
    // uses, while `app.settings` keeps the refused 2884.
    config::StandaloneBrokerConfig served = app.settings;
    served.mqtt_port = 2883;
    resp::State state;
    state.running = true;
    state.served = served;
    // One log entry of two lines. It counts once in `total_logs` but must become two console
    // lines, each with its own "[daemon]" mark.
    state.new_logs = {"Брокер не запустился на новых настройках: Attempted addresses:\n  - 127.0.0.1:2884"};
    state.total_logs = 1;
    d.answers = {state};
    poll_daemon_state(app, link);
    ASSERT_GE(app.console_log.size(), 2u);
    EXPECT_EQ(without_stamp(app.console_log[app.console_log.size() - 2]),
              "[daemon] Брокер не запустился на новых настройках: Attempted addresses:");
    EXPECT_EQ(without_stamp(app.console_log.back()), "[daemon]   - 127.0.0.1:2884");
    const Buffer info = testing::frame(app, 140, 32, true, true);
    std::string shown;  // above the footer, which still holds the failure
    for (std::uint16_t y = 0; y < 30; ++y) shown += info.row_text(y) + "\n";
    EXPECT_NE(shown.find("Bind: 127.0.0.1:2883"), std::string::npos) << shown;
    EXPECT_NE(shown.find("TCP listener          : 127.0.0.1:2883"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("2884"), std::string::npos) << shown;

    // Stopped, the broker listens on nothing: the settings are what a start uses.
    state.running = false;
    // Without served settings the Info tab has only `app.settings` to show, and so the 2884 that
    // was absent a moment ago comes back.
    state.served.reset();
    d.answers = {state};
    poll_daemon_state(app, link);
    const Buffer stopped = testing::frame(app, 140, 32, true, false);
    EXPECT_NE(stopped.row_text(4).find("Bind: 127.0.0.1:2884"), std::string::npos) << stopped.row_text(4);
}

// Two kinds of failure are told apart: an unexpected value means the request did not get through,
// while `resp::Err` is an answer from a daemon that is there. Only the first kind, and only in a
// poll, detaches.
TEST(DaemonLinkTest, TransportFailureOfAPollDetachesOthersKeepTheLink) {
    ScriptedDaemon d;
    auto link = d.link(true);
    // Raised by hand, so that the check after the failed poll shows that detaching also clears it.
    link.broker_running = true;
    auto app = make_app();

    d.answers.push_back(std::unexpected(std::string("Ошибка записи в канал управления: boom")));
    remote_stop(app, link);
    EXPECT_TRUE(link.connected);
    EXPECT_EQ(app.status, "Ошибка записи в канал управления: boom");

    // A refusal proves that somebody is listening, so the poll shows the text and keeps the link.
    d.answers.push_back(resp::Err{"invalid control token"});
    poll_daemon_state(app, link);
    EXPECT_TRUE(link.connected);
    EXPECT_EQ(app.status, "invalid control token");

    d.answers.push_back(std::unexpected(std::string("Не удалось подключиться к демону (127.0.0.1:19883): refused")));
    poll_daemon_state(app, link);
    EXPECT_FALSE(link.connected);
    EXPECT_FALSE(link.broker_running);
    EXPECT_EQ(app.status, "Не удалось подключиться к демону (127.0.0.1:19883): refused");
    poll_daemon_state(app, link);  // detached: nothing more goes out
    // One stop and two polls went out; the third poll added nothing.
    EXPECT_EQ(d.sent.size(), 3u);
}

TEST(DaemonLinkTest, StartRestartSaveAndShutdownOnAnAttachedDaemon) {
    ScriptedDaemon d;
    auto link = d.link(true);
    auto app = make_app();
    // Switched off first to show that starting the broker turns it on.
    app.settings.auto_start = false;
    app.dirty = true;

    // Answers are used up in order: the first goes to the settings push, the second to the start.
    // The push has to come first, or the broker would start on the daemon's older settings.
    d.answers = {resp::Ok{"applied"}, resp::Ok{"started"}};
    spawn_daemon(app, link);
    ASSERT_EQ(d.sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<req::SetSettings>(d.sent[0]));
    EXPECT_TRUE(std::holds_alternative<req::Start>(d.sent[1]));
    EXPECT_TRUE(app.settings.auto_start);
    EXPECT_EQ(app.status, app.lang.status_started);

    d.sent.clear();
    // This refusal meets the settings push that opens a restart. Going on would restart the broker
    // on settings the user did not choose.
    d.answers = {resp::Err{"bad settings"}};
    remote_restart(app, link);
    EXPECT_EQ(d.sent.size(), 1u);  // the Restart never went out
    EXPECT_EQ(app.status, "bad settings");

    d.sent.clear();
    // Saving takes two requests as well, and the status shows the answer to the second, with the
    // path the daemon wrote.
    d.answers = {resp::Ok{"applied"}, resp::Ok{"saved: /x/broker.json"}};
    remote_save(app, link);
    EXPECT_FALSE(app.dirty);
    EXPECT_EQ(app.status, "saved: /x/broker.json");

    d.sent.clear();
    // Any value but zero would do. The counter belongs to the daemon that is going away; if it
    // were kept, the first poll of the next one would ask for lines after number 40.
    app.log_seq = 40;
    d.answers = {resp::Ok{"bye"}};
    EXPECT_FALSE(remote_shutdown(app, link));
    EXPECT_TRUE(std::holds_alternative<req::Shutdown>(d.sent.at(0)));
    EXPECT_FALSE(link.connected);
    EXPECT_EQ(app.log_seq, 0u);
    EXPECT_EQ(app.status, app.lang.status_daemon_stopped);

    // A daemon that ends with retained messages it could not write says so.
    link = d.link(true);
    // The daemon's own word before the colon is replaced by the interface's phrase, and what
    // follows the colon is carried over. The plain "bye" above had nothing to carry over.
    d.answers = {resp::Ok{"shutting down: Снимок удерживаемых сообщений не записан: x"}};
    EXPECT_FALSE(remote_shutdown(app, link));
    EXPECT_FALSE(link.connected);
    EXPECT_EQ(app.status, app.lang.status_daemon_stopped + ": Снимок удерживаемых сообщений не записан: x");
}

// A stop or restart whose snapshot is still being written says so in the
// status line and the Console output; a plain one sets the status alone.
TEST(DaemonLinkTest, AStopOrRestartShowsWhatItsAnswerAddsToItsWord) {
    ScriptedDaemon d;
    auto link = d.link(true);
    auto app = make_app();
    const std::string note = "снимок удерживаемых сообщений ещё записывается (сообщений: 3)";
    // `said` is the daemon's whole answer, `status` the line expected from it, and `logged`
    // whether that line must also reach the console log.
    struct Case {
        const char* name;
        void (*act)(TuiApp&, DaemonLink&);
        std::string said;
        std::string status;
        bool logged;
    };
    const Case cases[] = {
        {"stop", remote_stop, "stopping", app.lang.status_stop, false},
        {"stop, still writing", remote_stop, "stopping: " + note, app.lang.status_stop + ": " + note, true},
        {"restart", remote_restart, "restarted", app.lang.status_started, false},
        {"restart, still writing", remote_restart, "restarted: " + note, app.lang.status_started + ": " + note, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so a line logged by the case before cannot satisfy this one.
        app.console_log.clear();
        d.answers = {resp::Ok{c.said}};
        c.act(app, link);
        EXPECT_EQ(app.status, c.status);
        // One comparison serves both outcomes. The emptiness test comes first because `back()` on
        // an empty log is undefined; a log that is empty or ends in another line counts as not
        // logged.
        EXPECT_EQ(!app.console_log.empty() && without_stamp(app.console_log.back()) == c.status, c.logged);
    }
}

TEST(DaemonLinkTest, StartingADaemonReportsWhyItDidNotCome) {
    const auto dir = std::filesystem::temp_directory_path() / ("vantrel_spawn_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // `exec` makes the sleep take over the shell's process id, so the kill further down hits the
    // sleep itself. Without it the shell would die and leave the sleep running as an orphan.
    const auto silent = dir / "silent.sh";
    {
        // The stream is a temporary, closed at the end of the statement. A file still open for
        // writing cannot be executed on Linux.
        std::ofstream(silent) << "#!/bin/sh\nexec sleep 30\n";
        std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
    }
    struct Case {
        const char* name;
        std::filesystem::path exe;
        std::string status_prefix;
    };
    // The three ways a start can fail: the program does not exist, it ends before it answers, or
    // it runs on without answering. `/bin/false` ends with status 1, hence the code in its
    // message.
    const Case cases[] = {
        {"cannot start", dir / "absent-program", "Не удалось запустить демон: "},
        {"ends at once", "/bin/false", "Демон завершился до запуска сокета (код exit code: 1)"},
        {"never answers", silent, "Таймаут ожидания запуска фонового демона"},
    };
    for (const auto& c : cases) {
        ScriptedDaemon d;
        auto link = d.link(false);
        // Replaces the lookup of the daemon's executable, so that the real start path runs the
        // program of the case.
        link.exe_path = [&]() -> std::expected<std::filesystem::path, std::string> { return c.exe; };
        auto app = make_app(dir / "broker.json");
        // Off in memory, so the true value read back from the file below can only come from the
        // start.
        app.settings.auto_start = false;
        spawn_daemon(app, link);
        EXPECT_TRUE(app.status.starts_with(c.status_prefix)) << c.name << ": " << app.status;
        EXPECT_EQ(without_stamp(app.console_log.back()), app.status) << c.name;
        EXPECT_FALSE(link.connected) << c.name;
        // The settings file keeps the auto start written before the spawn.
        auto saved = config::load_config(dir / "broker.json");
        ASSERT_TRUE(saved.has_value()) << c.name;
        EXPECT_TRUE(std::get<config::LoadedStandalone>(*saved).settings.auto_start) << c.name;
        // A child still held here would outlive the test, so it is killed and then collected.
        // `reap_daemon` does not wait, hence the loop until it clears `child`.
        if (link.child) {
            ::kill(*link.child, SIGKILL);
            while (link.child) reap_daemon(link);
        }
    }
    std::filesystem::remove_all(dir);
}

// Settings the check refuses are said at once: no daemon is spawned that would
// only exit, and the settings file is not written.
TEST(DaemonLinkTest, SettingsTheCheckRefusesStartNoDaemonAndWriteNothing) {
    const auto dir = std::filesystem::temp_directory_path() / ("vantrel_refused_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Two users share a name. Loading accepts that, as the assertion below confirms, so the
    // refusal has to come from the check made when starting.
    const std::string written = R"({"users": [{"username": "bob", "password": "AdminPw1"},
        {"username": "bob", "password": "GuestPw2", "can_write": false}]})";
    std::ofstream(dir / "broker.json") << written;
    auto loaded = config::load_config(dir / "broker.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();

    ScriptedDaemon d;
    auto link = d.link(false);
    // Raised by the executable lookup, which a start cannot do without, so it stands for an
    // attempt to spawn.
    bool spawned = false;
    link.exe_path = [&]() -> std::expected<std::filesystem::path, std::string> {
        spawned = true;
        return std::unexpected(std::string("not to be started"));
    };
    auto app = make_app(dir / "broker.json");
    app.settings = std::get<config::LoadedStandalone>(*loaded).settings;
    spawn_daemon(app, link);
    EXPECT_EQ(app.status, "Пользователь 'bob' указан в users более одного раза");
    EXPECT_EQ(without_stamp(app.console_log.back()), app.status);
    EXPECT_FALSE(spawned);
    EXPECT_FALSE(link.connected);
    std::ifstream in(dir / "broker.json");
    // Compared byte for byte: even a rewrite with the same meaning but another layout would show.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), written);
    std::filesystem::remove_all(dir);
}

TEST(DaemonLinkTest, ExitStatusText) {
    // The top bit decides the form. It is clear in 1, which stays decimal; it is set in
    // 0xC0000005, which would read 3221225477 in decimal.
    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xC0000005");
}

}  // namespace
}  // namespace vantrel::tui
