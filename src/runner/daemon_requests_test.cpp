// Requests carried out on a daemon state with a scripted broker: answers, and
// the settings, revision, settings file and broker before and after.
#include "runner/daemon_requests.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "config/settings_file.hpp"
#include "config/test_hashes.hpp"
#include "runner/fake_broker_for_tests.hpp"

namespace vantrel::runner {
namespace {

namespace request = control::request;
namespace response = control::response;
using control::CtlRequest;
using control::CtlResponse;
using testing::DaemonFixture;

// Reads the settings file back through the real loader, so a test compares what the next daemon
// would load and not the bytes written. The caller must know the file exists. std::get throws if
// the file loads as something other than standalone settings, which fails the test.
config::StandaloneBrokerConfig saved(const DaemonFixture& f) {
    auto loaded = config::load_config(f.state.config_path);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return std::get<config::LoadedStandalone>(*loaded).settings;
}

// Each row gives the state before a request and the whole effect expected of it. A start or stop
// changes the settings only when auto_start really flips: a stop with auto_start already off still
// stops the broker, but leaves the revision and the file alone.
TEST(DaemonRequests, StartStopAndRestartFollowAutoStartInTheSettingsFile) {
    struct Case {
        const char* name;
        bool auto_start_before;
        bool running_before;
        CtlRequest request;
        CtlResponse response;
        bool auto_start_after;
        bool running_after;
        // Stands for two effects that go together here: the revision grows from 1 to 2 and the
        // settings file appears.
        bool file_written;
    };
    const std::vector<Case> cases = {
        {"start turns auto_start on", false, false, request::Start{}, response::Ok{"started"}, true, true, true},
        {"start with auto_start on", true, false, request::Start{}, response::Ok{"started"}, true, true, false},
        {"start while running", true, true, request::Start{}, response::Ok{"started"}, true, true, false},
        {"stop turns auto_start off", true, true, request::Stop{}, response::Ok{"stopping"}, false, false, true},
        {"stop with nothing running", true, false, request::Stop{}, response::Ok{"stopping"}, false, false, true},
        {"stop with auto_start off", false, true, request::Stop{}, response::Ok{"stopping"}, false, false, false},
        {"restart", true, true, request::Restart{}, response::Ok{"restarted"}, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each row, because the checks below count from zero: revision 1, no
        // settings file, no starts and no stops.
        DaemonFixture f;
        f.state.settings.auto_start = c.auto_start_before;
        // Set directly on the fake broker and not by a Start, which would count in `starts` and
        // could write the settings file before the request under test.
        f.broker->running = c.running_before;
        EXPECT_EQ(handle_request(f.state, c.request), c.response);
        EXPECT_EQ(f.state.settings.auto_start, c.auto_start_after);
        EXPECT_EQ(f.broker->running, c.running_after);
        // One change of the settings is one step of the revision, so a row that writes the file
        // expects exactly 2 and the others the initial 1.
        EXPECT_EQ(f.state.settings_rev, c.file_written ? 2u : 1u);
        EXPECT_EQ(std::filesystem::exists(f.state.config_path), c.file_written);
        if (c.file_written) {
            EXPECT_EQ(saved(f).auto_start, c.auto_start_after);
        }
        const bool restart = std::holds_alternative<request::Restart>(c.request);
        // A stop waits for the broker, so that its reply can tell whether the
        // broker's retained messages were written.
        const bool stop = std::holds_alternative<request::Stop>(c.request);
        // Counts calls, not brokers that were running: the row "stop with nothing running" also
        // expects one waited stop.
        EXPECT_EQ(f.broker->stops_waited, restart || stop ? 1 : 0);
        // The conditional applies to the whole `||` expression. A restart needs its own term
        // because its row has the broker running before and after, so the first term is false
        // although one start happened. "start while running" gives 0: the answer is "started"
        // without a second start.
        EXPECT_EQ(f.broker->starts, (c.running_after && !c.running_before) || restart ? 1 : 0);
    }
}

// Covers the two places a start can fail: while the settings are translated (port 0), and in the
// broker's own start. Both must leave auto_start, the revision and the file as they were, because
// auto_start is turned on only after a start has succeeded.
TEST(DaemonRequests, FailedStartsChangeNothing) {
    DaemonFixture f;
    f.state.settings.auto_start = false;
    f.state.settings.mqtt_port = 0;
    EXPECT_EQ(handle_request(f.state, request::Start{}), CtlResponse(response::Err{"Порт MQTT не может быть 0"}));
    EXPECT_FALSE(f.state.settings.auto_start);
    EXPECT_EQ(f.state.settings_rev, 1u);
    EXPECT_FALSE(std::filesystem::exists(f.state.config_path));

    // A valid port again, so that the next failure comes from the broker's start and not from the
    // settings.
    f.state.settings.mqtt_port = 1883;
    f.broker->start_error = "Ошибка запуска брокера: bind failed";
    // No broker was started before, so there are no earlier settings to return to and the reply is
    // the bare start error, with nothing appended.
    EXPECT_EQ(handle_request(f.state, request::Restart{}),
              CtlResponse(response::Err{"Ошибка запуска брокера: bind failed"}));
    EXPECT_FALSE(f.state.settings.auto_start);
    EXPECT_EQ(f.state.settings_rev, 1u);
}

// A restart checks the new settings before it stops anything, and a new
// broker that still does not start gives way to one on the settings the
// broker ran with. Without a broker that ran on other settings there is
// nothing to come back to, and the start's error is all.
TEST(DaemonRequests, ARestartThatFailsLeavesTheBrokerOnTheSettingsItRanWith) {
    using Settings = config::StandaloneBrokerConfig;
    // Being constexpr and read only as values, these can be used in the captureless lambdas of the
    // table below.
    constexpr std::uint16_t kOld = 2883, kNew = 2884;
    struct Case {
        const char* name;
        bool ran_before;                        // a Start on kOld before the change
        // Changes the settings between the first start and the restart. The second argument is the
        // path of a FIFO made for the row; lambdas that do not need it take it as an unnamed
        // `auto&`.
        std::function<void(Settings&, const std::string& fifo)> change;
        // Ports on which the fake broker refuses to start. They take effect only after the first
        // start, otherwise a row that lists kOld could never get its broker running.
        std::set<std::uint16_t> taken;          // after the first start
        std::string error;                      // "{fifo}" stands for the FIFO's path
        bool running_after;
        // Holds only starts that succeeded. With the new port taken it is {kOld, kOld}: the first
        // start and the return to the old settings, while the failed try on kNew leaves no entry.
        std::vector<std::uint16_t> started_on;  // every start, the first included
        std::vector<std::string> log;           // the restart's lines in the log ring
    };
    // Carries its own "; " because it is appended directly to the error text of the check.
    const std::string cancelled = "; перезапуск отменён, брокер работает на прежних настройках";
    const std::string no_password = "При включённой авторизации нужен хотя бы один активный пользователь с паролем";
    const std::string new_taken = "Ошибка запуска брокера: port 2884 taken";
    const std::string old_taken = "Ошибка запуска брокера: port 2883 taken";
    // The rows follow the restart's decisions in order. A failed check leaves the running broker
    // untouched, so started_on stays {kOld}. A failed start leads to one try on the previous
    // settings. In "no change" those equal the current ones, so a second try would fail alike and
    // is not made: one error and no log lines.
    const Case cases[] = {
        {"auth on without an account holding a password", true, [](Settings& s, auto&) { s.require_auth = true; }, {},
         no_password + cancelled, true, {kOld},
         {"Перезапуск отменён, новые настройки не прошли проверку: " + no_password}},
        {"a FIFO as TLS certificate", true,
         [](Settings& s, const std::string& fifo) {
             // Opening a FIFO for reading normally blocks until someone opens it for writing. The
             // check therefore has to refuse it by its file type; reading it like a certificate
             // could hang the restart while the state's lock is held.
             s.tls.enabled = true;
             s.tls.certfile = s.tls.keyfile = fifo;
         },
         {}, "IO error: {fifo}: not a regular file" + cancelled, true, {kOld},
         {"Перезапуск отменён, новые настройки не прошли проверку: IO error: {fifo}: not a regular file"}},
        {"the new port taken", true, [](Settings& s, auto&) { s.mqtt_port = kNew; }, {kNew},
         new_taken + "; брокер снова запущен на прежних настройках", true, {kOld, kOld},
         {"Брокер не запустился на новых настройках: " + new_taken, "Брокер снова запущен на прежних настройках"}},
        {"the old port taken too", true, [](Settings& s, auto&) { s.mqtt_port = kNew; }, {kOld, kNew},
         new_taken + "; прежние настройки тоже не запустились: " + old_taken, false, {kOld},
         {"Брокер не запустился на новых настройках: " + new_taken,
          "Прежние настройки тоже не запустились: " + old_taken}},
        {"no change", true, [](Settings&, auto&) {}, {kOld}, old_taken, false, {kOld}, {}},
        {"no broker ran", false, [](Settings& s, auto&) { s.mqtt_port = kNew; }, {kNew}, new_taken, false, {}, {}},
        {"no broker ran, check fails", false, [](Settings& s, auto&) { s.require_auth = true; }, {}, no_password,
         false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonFixture f;
        const std::string fifo = (f.dir.path() / "fifo").string();
        // The fixture has its own directory, so the FIFO must be made anew for each row, and it
        // must exist before c.change puts its path into the settings.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Puts the real path into an expected text, which is known only at run time. The search
        // begins again from the front after each replacement; this ends because the path holds
        // "fifo" without the braces.
        const auto fill = [&fifo](std::string text) {
            for (auto at = text.find("{fifo}"); at != std::string::npos; at = text.find("{fifo}"))
                text.replace(at, 6, fifo);
            return text;
        };
        f.state.settings.mqtt_port = kOld;
        if (c.ran_before) {
            ASSERT_EQ(handle_request(f.state, request::Start{}), CtlResponse(response::Ok{"started"}));
        }
        // Taken after the first start, so that only lines pushed by the restart are compared
        // below.
        const std::uint64_t lines_before = f.state.log_ring->total();
        c.change(f.state.settings, fifo);
        // A copy from before the restart: falling back to the previous settings must happen on the
        // broker alone and must not overwrite what the operator had set.
        const Settings changed = f.state.settings;
        f.broker->ports_taken = c.taken;

        EXPECT_EQ(handle_request(f.state, request::Restart{}), CtlResponse(response::Err{fill(c.error)}));
        EXPECT_EQ(f.broker->running, c.running_after);
        EXPECT_EQ(f.broker->started_on, c.started_on);
        std::vector<std::string> log;
        for (const auto& line : c.log) log.push_back(fill(line));
        EXPECT_EQ(f.state.log_ring->since(lines_before).lines, log);
        EXPECT_EQ(f.state.settings, changed) << "the operator's settings stay as they were set";
    }
}

// The settings a restart brings up are the ones the next failing restart
// comes back to.
TEST(DaemonRequests, ARestartComesBackToTheSettingsOfTheLastStart) {
    // Starts on 2883, restarts on 2884, then fails on 2885. Port 2883 is free as well, so the
    // running broker alone would not show which settings were used; the third entry of started_on,
    // 2884, does.
    DaemonFixture f;
    f.state.settings.mqtt_port = 2883;
    ASSERT_EQ(handle_request(f.state, request::Start{}), CtlResponse(response::Ok{"started"}));
    f.state.settings.mqtt_port = 2884;
    ASSERT_EQ(handle_request(f.state, request::Restart{}), CtlResponse(response::Ok{"restarted"}));
    f.state.settings.mqtt_port = 2885;
    f.broker->ports_taken = {2885};
    auto e = std::get<response::Exec>(handle_request(f.state, request::Exec{"restart"}));
    EXPECT_FALSE(e.ok);
    // The word "Ошибка" appears twice on purpose of the format: the first is the prefix of a
    // failed console line, the second belongs to the broker's own error text.
    EXPECT_EQ(e.lines, std::vector<std::string>{"Ошибка: Ошибка запуска брокера: port 2885 taken; брокер снова "
                                                "запущен на прежних настройках"});
    EXPECT_EQ(f.broker->started_on, (std::vector<std::uint16_t>{2883, 2884, 2884}));
    EXPECT_TRUE(f.broker->running);
}

// A broker whose retained snapshot cannot be written at its stop: the daemon
// holds its retained messages for the next broker, and the reply says so
// instead of a plain OK; at the daemon's end it says what the disk keeps.
TEST(DaemonRequests, RetainedMessagesABrokerCouldNotWriteGoToTheNextOne) {
    // Three messages in memory and two in the last snapshot on disk. The numbers differ, so a
    // reply that mixed them up would not match: `lost` below has to name 2 for the disk and 3 for
    // the memory.
    const UnsavedRetained full{3, "IO error: Failed to write retained snapshot: No space left on device", 2};
    const std::string not_written =
        "Снимок удерживаемых сообщений не записан: IO error: Failed to write retained snapshot: No space left on device; ";
    const std::string held = std::string(kHeldForNextStart) + " (сообщений: 3)";
    const std::string taken = std::string(kTakenByNewBroker) + " (сообщений: 3)";
    const std::string lost = "демон завершается: на диске остаётся последний записанный снимок (сообщений: 2), с него "
                             "начнёт следующий запуск; изменения после него потеряны (сообщений в памяти: 3)";
    struct Case {
        const char* name;
        CtlRequest request;
        std::set<std::uint16_t> taken;  // ports the new start finds taken
        CtlResponse reply;
        bool running_after;
        // Expected as exactly one entry in `handed`. In "restart back on the previous port" the
        // try on 2884 fails and the one on 2883 succeeds, and still only the broker that started
        // counts as having received the messages.
        bool handed_over;  // a broker started after the stop took the messages
        bool shutdown;
    };
    // A failed console reply with a single line, which is the form each Exec row of this table
    // expects.
    const auto exec = [](std::string line) { return response::Exec{false, {"Ошибка: " + std::move(line)}}; };
    // The same lost write is reported in different forms. Stop and restart answer Err, although
    // the broker did stop or start again. Shutdown answers Ok with the text after its word, since
    // the daemon ends in either case, while the console form of shutdown is still marked as
    // failed. When a restart also has a start error, that comes first, separated by ". ".
    const Case cases[] = {
        {"console stop", request::Exec{"stop"}, {}, exec(not_written + held), false, false, false},
        {"stop", request::Stop{}, {}, response::Err{not_written + held}, false, false, false},
        {"console restart", request::Exec{"restart"}, {}, exec(not_written + taken), true, true, false},
        {"restart", request::Restart{}, {}, response::Err{not_written + taken}, true, true, false},
        {"restart back on the previous port", request::Restart{}, {2884},
         response::Err{"Ошибка запуска брокера: port 2884 taken; брокер снова запущен на прежних настройках. " +
                       not_written + taken},
         true, true, false},
        {"restart with no port free", request::Restart{}, {2883, 2884},
         response::Err{"Ошибка запуска брокера: port 2884 taken; прежние настройки тоже не запустились: Ошибка "
                       "запуска брокера: port 2883 taken. " +
                       not_written + held},
         false, false, false},
        {"console shutdown", request::Exec{"shutdown"}, {}, exec(not_written + lost), false, false, true},
        {"shutdown", request::Shutdown{}, {}, response::Ok{"shutting down: " + not_written + lost}, false, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonFixture f;
        f.state.settings.mqtt_port = 2883;
        ASSERT_EQ(handle_request(f.state, request::Start{}), CtlResponse(response::Ok{"started"}));
        // Differs from the port the broker runs on, so that a restart which fails on 2884 has
        // other settings, those with 2883, to come back to.
        f.state.settings.mqtt_port = 2884;
        f.broker->unsaved_at_stop = full;
        f.broker->ports_taken = c.taken;

        EXPECT_EQ(handle_request(f.state, c.request), c.reply);
        EXPECT_EQ(f.broker->running, c.running_after);
        EXPECT_EQ(f.broker->handed.size(), c.handed_over ? 1u : 0u);
        EXPECT_EQ(f.state.shutdown.is_triggered(), c.shutdown);
        // What remains are the rows where the daemon lives on without a broker: the two stops and
        // the restart with no port free. Elsewhere the messages were already handed over or went
        // with the daemon.
        if (c.running_after || c.shutdown) continue;
        // The next start hands them over, and says nothing of them.
        f.broker->ports_taken.clear();
        EXPECT_EQ(handle_request(f.state, request::Start{}), CtlResponse(response::Ok{"started"}));
        // The whole record arrives, with its count, error text and number on disk, and only once.
        EXPECT_EQ(f.broker->handed, std::vector<UnsavedRetained>{full});
    }
}

// A shutdown on a full disk says what the disk keeps: the last snapshot
// written, which the next start reads (a message cleared since comes back),
// or nothing when no snapshot was ever written.
TEST(DaemonRequests, AShutdownOnAFullDiskSaysWhatTheDiskKeeps) {
    const std::string error = "IO error: Failed to write retained snapshot: No space left on device";
    struct Case {
        const char* name;
        // Zero and no value are different cases: 0 means that a snapshot was written and is empty,
        // so the next start reads it, while nullopt means that there is no file to start from. The
        // replies differ accordingly.
        std::optional<std::size_t> on_disk;
        std::string said;
    };
    const Case cases[] = {
        {"the last snapshot", 2,
         "Снимок удерживаемых сообщений не записан: " + error +
             "; демон завершается: на диске остаётся последний записанный снимок (сообщений: 2), с него начнёт "
             "следующий запуск; изменения после него потеряны (сообщений в памяти: 5)"},
        {"an empty snapshot", 0,
         "Снимок удерживаемых сообщений не записан: " + error +
             "; демон завершается: на диске остаётся последний записанный снимок (сообщений: 0), с него начнёт "
             "следующий запуск; изменения после него потеряны (сообщений в памяти: 5)"},
        {"no snapshot", std::nullopt,
         "Снимок удерживаемых сообщений не записан: " + error +
             "; демон завершается: записанного снимка на диске нет, удерживаемые сообщения потеряны (сообщений: 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool console : {false, true}) {
            // Made inside the inner loop because a shutdown leaves its signal triggered and the
            // broker stopped, so the console form cannot reuse the daemon of the plain one.
            DaemonFixture f;
            ASSERT_EQ(handle_request(f.state, request::Start{}), CtlResponse(response::Ok{"started"}));
            f.broker->unsaved_at_stop = UnsavedRetained{5, error, c.on_disk};
            // Both branches are wrapped in CtlResponse because Exec and Ok are separate types and
            // the conditional operator needs a common one. The request below is built the same
            // way.
            const CtlResponse reply = console ? CtlResponse(response::Exec{false, {"Ошибка: " + c.said}})
                                              : CtlResponse(response::Ok{"shutting down: " + c.said});
            EXPECT_EQ(handle_request(f.state, console ? CtlRequest(request::Exec{"shutdown"})
                                                      : CtlRequest(request::Shutdown{})),
                      reply);
        }
    }
}

// A stop, restart or shutdown whose broker still writes its retained
// snapshot when the reply is due says so after its word: no plain OK for a
// write that has not happened. A restart's new broker runs meanwhile, with the
// stopped one's set; a stop or shutdown lets that set go.
TEST(DaemonRequests, ASnapshotStillBeingWrittenIsNamedInTheReply) {
    struct Case {
        const char* name;
        CtlRequest request;
        CtlResponse reply;
        bool running_after;
    };
    const std::string writing = "снимок удерживаемых сообщений ещё записывается";
    // A write in progress is no failure, so each reply stays Ok, or an Exec with ok set, and the
    // note follows the word after ": ". Only the restart adds that the previous broker is writing,
    // since by then another one is running.
    const Case cases[] = {
        {"stop", request::Stop{}, response::Ok{"stopping: " + writing + " (сообщений: 160001)"}, false},
        {"console stop", request::Exec{"stop"},
         response::Exec{true, {"OK: stopping: " + writing + " (сообщений: 160001)"}}, false},
        {"restart", request::Restart{}, response::Ok{"restarted: " + writing + " прежним брокером (сообщений: 160001)"},
         true},
        {"console restart", request::Exec{"restart"},
         response::Exec{true, {"OK: restarted: " + writing + " прежним брокером (сообщений: 160001)"}}, true},
        {"shutdown", request::Shutdown{},
         response::Ok{"shutting down: " + writing + ", демон завершится, когда запишет его (сообщений: 160001)"},
         false},
        {"console shutdown", request::Exec{"shutdown"},
         response::Exec{true,
                        {"OK: shutting down: " + writing + ", демон завершится, когда запишет его (сообщений: 160001)"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonFixture f;
        ASSERT_EQ(handle_request(f.state, request::Start{}), CtlResponse(response::Ok{"started"}));
        f.broker->writing_at_stop = 160'001;
        EXPECT_EQ(handle_request(f.state, c.request), c.reply);
        EXPECT_EQ(f.broker->running, c.running_after);
        // The stopped broker's set is let go unless a broker started with it.
        EXPECT_EQ(f.broker->releases, c.running_after ? 0 : 1);
        // Written: the next stop is a plain one again.
        f.broker->writing_at_stop.reset();
        f.broker->writing.reset();
        if (c.running_after) {
            // The note belongs to one stop and must not stick to the daemon: with the snapshot
            // written, the broker brought up by the restart stops with the bare word.
            EXPECT_EQ(handle_request(f.state, request::Stop{}), CtlResponse(response::Ok{"stopping"}));
        }
    }
}

TEST(DaemonRequests, SaveAndShutdown) {
    DaemonFixture f;
    f.state.settings.mqtt_port = 2883;
    EXPECT_EQ(handle_request(f.state, request::Save{}),
              CtlResponse(response::Ok{"saved: " + f.state.config_path.string()}));
    EXPECT_EQ(saved(f).mqtt_port, 2883);

    // Directories and files cannot be created under /proc, even by root, so the save fails
    // whatever user runs the test.
    f.state.config_path = "/proc/no-such/b.json";
    auto r = handle_request(f.state, request::Save{});
    ASSERT_TRUE(std::holds_alternative<response::Err>(r));
    // Only the beginning is compared, because the rest may depend on the system's error text.
    EXPECT_TRUE(std::get<response::Err>(r).text.starts_with("Не удалось")) << std::get<response::Err>(r).text;

    EXPECT_FALSE(f.state.shutdown.is_triggered());
    EXPECT_EQ(handle_request(f.state, request::Shutdown{}), CtlResponse(response::Ok{"shutting down"}));
    EXPECT_TRUE(f.state.shutdown.is_triggered());
    // The shutdown request only triggers a signal; the state stays usable, and requests that
    // arrive before the daemon has ended are still answered.
    EXPECT_EQ(handle_request(f.state, request::Ping{}), CtlResponse(response::Pong{}));
}

TEST(DaemonRequests, StateReportsLogsSettingsOnlyWhenStaleAndTheBroker) {
    DaemonFixture f;
    for (int i = 0; i < 350; ++i) f.state.log_ring->push("line " + std::to_string(i));
    f.state.settings.bridge.password = "hunter2";

    auto report = [&](std::uint64_t since, std::uint64_t rev) {
        return std::get<response::State>(handle_request(f.state, request::GetState{since, rev}));
    };
    // Revision 0 is older than any the daemon can have, so this report must carry the settings.
    auto s = report(0, 0);
    EXPECT_EQ(s.new_logs.size(), 300u);
    EXPECT_EQ(s.new_logs.front(), "line 50");
    EXPECT_EQ(s.total_logs, 350u);
    ASSERT_TRUE(s.settings);
    EXPECT_EQ(s.settings->bridge.password, "********") << "the password never leaves the daemon";
    EXPECT_EQ(s.settings_rev, 1u);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.last_error);
    // The first report itself takes a telemetry sample, even with no broker running.
    EXPECT_EQ(s.telemetry.msg_rate_history.size(), 1u);

    // 350 lines less the 340 already seen leaves 10, and revision 1 is current, so the settings
    // are left out.
    s = report(340, 1);
    EXPECT_EQ(s.new_logs.size(), 10u);
    EXPECT_FALSE(s.settings);
    EXPECT_TRUE(report(350, 1).new_logs.empty());
    // A count beyond the total, such as a client may hold from an earlier daemon, yields no lines;
    // an unsigned 350 - 999 would otherwise become a huge number.
    EXPECT_TRUE(report(999, 1).new_logs.empty());

    f.broker->running = true;
    f.broker->stats->clients_connected = 4;
    // The last error is kept apart from the broker's status, so a report can show a running broker
    // together with an error from before.
    f.state.last_error->set("Брокер остановлен с ошибкой: x");
    // The fixture's clock moves only by hand, so the next sample is a second later without any
    // real waiting.
    f.clock.advance(std::chrono::seconds(1));
    s = report(350, 1);
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.telemetry.clients_now, 4u);
    EXPECT_EQ(s.last_error, "Брокер остановлен с ошибкой: x");
}

TEST(DaemonRequests, SetSettingsReplacesTheSettingsAndLoadsAChangedLanguage) {
    DaemonFixture f;
    f.state.settings.bridge.password = "hunter2";
    f.state.settings.users = {{.username = "old"}};

    // Built from defaults and not from the held settings, which shows that the request replaces
    // everything: the account "old" is gone afterwards because `next` has no users.
    config::StandaloneBrokerConfig next;
    next.mqtt_port = 0;  // not checked here: it counts at the next start
    next.language = "de";
    next.bridge.password = "********";
    EXPECT_EQ(handle_request(f.state, request::SetSettings{next}), CtlResponse(response::Ok{"settings updated"}));
    EXPECT_EQ(f.state.settings_rev, 2u);
    EXPECT_EQ(f.state.settings.mqtt_port, 0);
    EXPECT_TRUE(f.state.settings.users.empty());
    EXPECT_EQ(f.state.settings.bridge.password, "hunter2") << "the mask means unchanged";
    EXPECT_EQ(f.state.lang, lang::LangPack::de());
    EXPECT_FALSE(std::filesystem::exists(f.state.config_path)) << "nothing saved";

    // A language pack that cannot be read does not fail the request. The name is stored and the
    // revision grows, while the texts in use stay those of the last pack that loaded.
    next.language = "/no/such/pack.json";
    next.bridge.password = "n3w";
    EXPECT_EQ(handle_request(f.state, request::SetSettings{next}), CtlResponse(response::Ok{"settings updated"}));
    EXPECT_EQ(f.state.settings.language, "/no/such/pack.json");
    EXPECT_EQ(f.state.settings.bridge.password, "n3w");
    EXPECT_EQ(f.state.lang, lang::LangPack::de()) << "a pack that fails keeps the old one";
    EXPECT_EQ(f.state.settings_rev, 3u);
}

// The control channel is a way in for accounts too: a new name that breaks the
// name rule, or one already taken, is refused and nothing changes.
TEST(DaemonRequests, SetSettingsRefusesBadAndTakenAccountNames) {
    DaemonFixture f;
    f.state.settings.users = {{.username = "carol"}};
    config::StandaloneBrokerConfig next = f.state.settings;
    // The name holds raw ESC and BEL bytes, which a terminal would act on. The refusal has to
    // quote them as the printable text \x1B and \x07, so that showing the reply does not change
    // the terminal.
    next.users.push_back({.username = "mallory\x1b]2;PWNED\x07\x1b[2J"});
    EXPECT_EQ(handle_request(f.state, request::SetSettings{next}),
              CtlResponse(response::Err{"Ошибка: Имя пользователя 'mallory\\x1B]2;PWNED\\x07\\x1B[2J' не должно "
                                        "содержать пробелы и управляющие символы"}));
    // Takes the place of the bad name and differs from the held carol in can_write, so it is the
    // name alone that makes an account a duplicate.
    next.users.back() = {.username = "carol", .can_write = false};
    EXPECT_EQ(handle_request(f.state, request::SetSettings{next}),
              CtlResponse(response::Err{"Пользователь 'carol' уже существует"}));
    EXPECT_EQ(f.state.settings.users.size(), 1u);
    EXPECT_EQ(f.state.settings_rev, 1u);
}

// Settings loaded with two accounts of one name (a daemon that does not start
// the broker by itself takes such a file): nothing that keeps both passes the
// control channel, and a start names the account; once one of them goes, the
// settings are taken.
TEST(DaemonRequests, TwoAccountsOfOneNameAreRefusedEvenWhenTheDaemonHeldThem) {
    DaemonFixture f;
    // With auto_start off, a successful start would turn it on and write the file, which gives the
    // check below that no file exists its meaning.
    f.state.settings.auto_start = false;
    f.state.settings.require_auth = true;
    f.state.settings.users = {{.username = "bob", .password_hash = config::testing::kHashA},
                              {.username = "bob", .password_hash = config::testing::kHashB, .can_write = false}};
    config::StandaloneBrokerConfig next = f.state.settings;
    // A harmless change in the same request: the port staying at 1883 shows that a refused request
    // is refused whole.
    next.mqtt_port = 1884;
    EXPECT_EQ(handle_request(f.state, request::SetSettings{next}),
              CtlResponse(response::Err{"Пользователь 'bob' уже существует"}));
    EXPECT_EQ(f.state.settings.mqtt_port, 1883);
    EXPECT_EQ(f.state.settings_rev, 1u);

    // The start finds the duplicate in the held settings by itself and words it differently from
    // SetSettings, which reports a name being added.
    EXPECT_EQ(handle_request(f.state, request::Start{}),
              CtlResponse(response::Err{"Пользователь 'bob' указан в users более одного раза"}));
    EXPECT_FALSE(f.broker->running);
    EXPECT_FALSE(std::filesystem::exists(f.state.config_path)) << "nothing saved";

    next.users.pop_back();
    EXPECT_EQ(handle_request(f.state, request::SetSettings{next}), CtlResponse(response::Ok{"settings updated"}));
    EXPECT_EQ(f.state.settings.users.size(), 1u);
}

// A plain password the settings keep (an account the loader would not hash)
// goes out masked, and the mask coming back keeps it, for that account only.
TEST(DaemonRequests, KeptPlainPasswordsLeaveMaskedAndTheMaskKeepsThem) {
    DaemonFixture f;
    // One name contains a space and one password has spaces around it; both are values the
    // settings keep as plain text.
    f.state.settings.users = {{.username = "bad name", .password = "secret-1"},
                              {.username = "padded", .password = " secret-2 "}};
    const auto state = std::get<response::State>(handle_request(f.state, request::GetState{0, 0}));
    ASSERT_TRUE(state.settings);
    // Edits the masked copy a client would get and sends it back, so the mask makes the full round
    // trip.
    config::StandaloneBrokerConfig next = *state.settings;
    EXPECT_EQ(next.users.at(0).password, "********");
    EXPECT_EQ(next.users.at(1).password, "********");

    next.users.at(1).username = "renamed";  // no held account of that name: no password to keep
    next.users.push_back({.username = "new", .password = "********"});
    // The mask is resolved by name, not by position. "bad name" keeps "secret-1"; "renamed" and
    // "new" match no held account and end with an empty password, never with the literal
    // asterisks. "bad name" also passes the name rule here, as it is not a new name.
    handle_request(f.state, request::SetSettings{next});
    ASSERT_EQ(f.state.settings.users.size(), 3u);
    EXPECT_EQ(f.state.settings.users[0].password, "secret-1");
    EXPECT_EQ(f.state.settings.users[1].password, "");
    EXPECT_EQ(f.state.settings.users[2].password, "");
}

TEST(DaemonRequests, ConsoleCommandsRunOnTheDaemonsSettings) {
    struct Case {
        std::string line;
        bool ok;
        // Only the tail is compared, so a command may print other lines before the one that
        // reports its result.
        std::vector<std::string> last_lines;  // the end of the reply
        std::uint64_t rev_after;
    };
    const std::string path_placeholder = "<PATH>";
    // All rows begin with auto_start off and revision 1. Hence "start" and "restart" reach
    // revision 2, as a successful start turns auto_start on, while "stop" finds it already off and
    // stays at 1. "set port 0" is refused before it changes anything.
    const std::vector<Case> cases = {
        {"status", true, {"STOPPED (up 00:00:00) | MQTT: 1883 | WS: false (9001) | TLS: false (8883) | auth: false | bridge: false"}, 1},
        {"set port 1884", true, {"OK: port = 1884 (для применения: restart / save)"}, 2},
        {"set port 0", false, {"Ошибка: Ожидается порт 1..65535"}, 1},
        {"lang de", true, {"OK: language = de"}, 2},
        {"reset", true, {"Broker settings reset to defaults"}, 2},
        {"save", true, {"OK: saved <PATH>"}, 1},
        {"start", true, {"OK: started"}, 2},  // auto_start was off
        {"stop", true, {"OK: stopping"}, 1},
        {"restart", true, {"OK: restarted"}, 2},
        {"shutdown", true, {"OK: shutting down"}, 1},
        {"exit", true, {"OK: shutting down"}, 1},
        {"nonsense", false, {"nonsense: Unknown command. Type 'help'."}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        DaemonFixture f;
        f.state.settings.auto_start = false;
        auto r = handle_request(f.state, request::Exec{c.line});
        ASSERT_TRUE(std::holds_alternative<response::Exec>(r));
        const auto& e = std::get<response::Exec>(r);
        EXPECT_EQ(e.ok, c.ok);
        std::vector<std::string> want = c.last_lines;
        for (auto& l : want)
            if (auto at = l.find(path_placeholder); at != std::string::npos)
                l.replace(at, path_placeholder.size(), f.state.config_path.string());
        // Must stop the test when the reply is too short: stepping back more than e.lines.size()
        // from the end would be undefined behaviour.
        ASSERT_GE(e.lines.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(e.lines.end() - static_cast<std::ptrdiff_t>(want.size()), e.lines.end()),
                  want);
        EXPECT_EQ(f.state.settings_rev, c.rev_after);
        EXPECT_EQ(f.state.shutdown.is_triggered(), c.line == "shutdown" || c.line == "exit");
    }
}

TEST(DaemonRequests, ConsoleLanguageAndFailingActions) {
    DaemonFixture f;
    auto exec = [&](const std::string& line) {
        return std::get<response::Exec>(handle_request(f.state, request::Exec{line}));
    };
    auto e = exec("lang EN");
    EXPECT_EQ(f.state.settings.language, "EN") << "stored as typed";
    EXPECT_EQ(f.state.lang, lang::LangPack::en());
    // Back to Russian, since the next line checks a text that comes from the loaded pack.
    exec("lang ru");
    EXPECT_TRUE(exec("stats").lines[0].starts_with("Клиенты: 0"));

    // The command itself succeeds; its action fails.
    f.state.config_path = "/proc/no-such/b.json";
    e = exec("save");
    EXPECT_FALSE(e.ok);
    // When the action fails, its error is the only line; no success line of the command is left
    // beside it.
    ASSERT_EQ(e.lines.size(), 1u);
    EXPECT_TRUE(e.lines[0].starts_with("Ошибка: Не удалось")) << e.lines[0];

    // Written into the state directly, because the console's own "set port 0" would be refused.
    // The unwritable config_path does not matter here: the start fails before it comes to saving.
    f.state.settings.mqtt_port = 0;
    e = exec("start");
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.lines, std::vector<std::string>{"Ошибка: Порт MQTT не может быть 0"});
}

TEST(DaemonRequests, UserCommandsChangeTheRevisionAndNeverEchoPasswords) {
    DaemonFixture f;
    auto e = std::get<response::Exec>(handle_request(f.state, request::Exec{"user add bob pw-xyz"}));
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(f.state.settings_rev, 2u);
    ASSERT_EQ(f.state.settings.users.size(), 1u);
    // An account's password is hashed when the account is added, so the plain field is empty,
    // unlike the bridge password, which is held as typed.
    EXPECT_TRUE(f.state.settings.users[0].password.empty());
    e = std::get<response::Exec>(handle_request(f.state, request::Exec{"set bridge_pass pw-abc"}));
    auto s = std::get<response::State>(handle_request(f.state, request::GetState{0, 0}));
    // Searches the encoded form, the one that is sent to a client, so a password in any field of
    // these replies would be found.
    std::string all = control::encode_response(e) + control::encode_response(s);
    EXPECT_EQ(all.find("pw-xyz"), std::string::npos);
    EXPECT_EQ(all.find("pw-abc"), std::string::npos);
    // The password really is held, so its absence from the encoded state comes from the mask and
    // not from a command that did nothing.
    EXPECT_EQ(f.state.settings.bridge.password, "pw-abc");
}

}  // namespace
}  // namespace vantrel::runner
