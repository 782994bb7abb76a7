// The real program's terminal interface in a tmux pane: it starts a daemon and
// attaches, switches tabs, shows a client's traffic, runs console commands,
// quits leaving the terminal as it found it, also when SIGHUP, SIGINT or SIGTERM
// ends it, and a second start attaches to the daemon the first one started. On
// the Settings tab it moves the broker to another port and picks a certificate
// file. Accounts made on the Users tab log real clients in, the cat can be
// carried with the mouse, and K then y stops the daemon, which the interface
// then reaps. Control keys the Console does not bind type nothing.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "control/ctl_client.hpp"
#include "control/loopback.hpp"
#include "testing/child_process.hpp"

namespace vantrel::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a command and returns its standard output.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Screen columns of captured text: one per code point, as every symbol the
// frame draws on the rows read here is one column wide.
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    for (const unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// `line` from screen column `col` on.
std::string from_column(const std::string& line, std::size_t col) {
    std::size_t i = 0;
    for (; i < line.size() && col > 0; ++i)
        if (i + 1 >= line.size() || (static_cast<unsigned char>(line[i + 1]) & 0xC0) != 0x80) --col;
    return line.substr(i);
}

std::vector<std::string> lines_of(const std::string& screen) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < screen.size()) {
        const std::size_t end = std::min(screen.find('\n', start), screen.size());
        out.push_back(screen.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The rows inside the Info tab's traffic chart: from its box's left corner
// rightwards, below its title, down to its bottom edge. The CPU and RAM
// charts on the same rows are left out. Empty when the chart is not shown.
std::vector<std::string> traffic_chart(const std::string& screen) {
    const auto lines = lines_of(screen);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t corner = std::string::npos;
        for (const char* c : {"╭", "┌"})
            if (corner == std::string::npos) corner = lines[i].find(std::string(c) + " Traffic: ");
        if (corner == std::string::npos) continue;
        const std::size_t col = columns(std::string_view(lines[i]).substr(0, corner));
        std::vector<std::string> rows;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            std::string row = from_column(lines[j], col);
            if (row.starts_with("╰") || row.starts_with("└")) break;
            rows.push_back(std::move(row));
        }
        return rows;
    }
    return {};
}

bool has_bar(const std::vector<std::string>& rows) {
    static const RE2 bar("[▁▂▃▄▅▆▇█]");
    for (const auto& r : rows)
        if (RE2::PartialMatch(r, bar)) return true;
    return false;
}

// The state letter of process `pid` ('Z' for a zombie), or 0 once it is gone.
char process_state(pid_t pid) {
    const std::string stat = vantrel::testing::read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

class TuiInTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        dir_ = vantrel::testing::scratch_dir("tui");
        ctl_port_ = vantrel::testing::free_port();
        mqtt_port_ = vantrel::testing::free_port();
        ctl_port_env_.emplace(control::kControlPortVar, std::to_string(ctl_port_));
        // The daemon writes the derived password and rules files there at each
        // start: a folder shared with other tests' brokers could hand this one
        // their accounts instead of the ones made here.
        runtime_env_.emplace("XDG_RUNTIME_DIR", runtime_dir().string());
        config::StandaloneBrokerConfig settings;
        settings.mqtt_port = mqtt_port_;
        settings.bind_mode = config::BindMode::LocalOnly;
        settings.persist_retained = false;
        settings.storage_dir = (dir_ / "data").string();
        vantrel::testing::write_text_file(dir_ / "broker.json", settings.serialize_pretty());
        // A server of its own per test: the previous test's server may still be
        // going down after kill-server, and a session started in it dies with it.
        server_ = "vantrel-tui-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::ranges::replace(server_, '/', '-');  // a parameterised test's name holds one
    }

    void TearDown() override {
        if (server_.empty()) return;
        // The daemon outlives the interface by design: stop it here.
        (void)control::ctl_request(token(), control::request::Shutdown{});
        run("tmux -L " + server_ + " kill-server 2>/dev/null");
        // The daemon deletes its token file as it goes; it may still be doing
        // so while the folder is removed.
        std::error_code ec;
        for (int i = 0; i < 20 && fs::remove_all(dir_, ec) == static_cast<std::uintmax_t>(-1); ++i)
            std::this_thread::sleep_for(50ms);
    }

    // Settings that start no broker with the daemon: the status line says "Ready".
    void settings_without_auto_start() {
        config::StandaloneBrokerConfig settings;
        settings.auto_start = false;
        settings.mqtt_port = mqtt_port_;
        vantrel::testing::write_text_file(dir_ / "broker.json", settings.serialize_pretty());
    }

    fs::path token() const { return dir_ / "v.ctl"; }
    fs::path runtime_dir() const { return dir_ / "runtime"; }
    std::string tmux(const std::string& args) { return run("tmux -L " + server_ + " " + args + " 2>&1"); }

    // The interface as the pane's shell runs it; without `cat` the cat stays
    // away, so that it covers no text a test looks for.
    std::string interface_command(const std::string& window, bool cat) const {
        return "VANTREL_CTL_PORT=" + std::to_string(ctl_port_) + " XDG_RUNTIME_DIR=" + quote(runtime_dir().string()) +
               (cat ? " " : " VANTREL_TUI_NO_CAT=1 ") + quote(vantrel::testing::program_path()) +
               " -c broker.json --socket v.ctl 2> err_" + window;
    }

    void open_pane(const std::string& window, const std::string& shell_command) {
        const std::string cmd = window == "first" ? "new-session -d -x 120 -y 32 -s t -n " + window
                                                  : "new-window -t t -n " + window;
        tmux(cmd + " " + quote(shell_command));
    }

    // A pane running the interface between two `stty -a` snapshots.
    void start(const std::string& window, bool cat = false) {
        const std::string script = "cd " + quote(dir_.string()) + " && stty -a > stty_before_" + window + " && " +
                                   interface_command(window, cat) + "; echo $? > rc_" + window +
                                   "; stty -a > stty_after_" + window + "; sleep 60";
        open_pane(window, "sh -c " + quote(script));
    }

    // As start(), in a shell with job control: once the interface stops, the
    // shell notes its status and the terminal's settings in stopped_<window> and
    // stty_stopped_<window>, waits for the file go_<window>, then brings it back
    // with fg.
    void start_in_job_shell(const std::string& window) {
        const std::string script = "cd " + quote(dir_.string()) + " && stty -a > stty_before_" + window + " && " +
                                   interface_command(window, false) + "; echo $? > stopped_" + window +
                                   "; stty -a > stty_stopped_" + window + "; while [ ! -e go_" + window +
                                   " ]; do sleep 0.1; done; fg; echo $? > rc_" + window + "; stty -a > stty_after_" +
                                   window + "; sleep 60";
        open_pane(window, "bash -m -c " + quote(script));
    }

    std::string screen(const std::string& window) { return tmux("capture-pane -p -t t:" + window); }

    // Waits until a capture of the pane passes `shows`; returns the last capture.
    std::string wait_until(const std::string& window, const std::function<bool(const std::string&)>& shows,
                           const std::string& what, std::chrono::seconds within = 15s) {
        std::string s;
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            s = screen(window);
            if (shows(s)) return s;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no " << what << " on the screen:\n" << s;
        return s;
    }

    // Waits until the pane shows `pattern`; returns the last capture.
    std::string wait_for(const std::string& window, const std::string& pattern, std::chrono::seconds within = 15s) {
        const RE2 re(pattern);
        return wait_until(
            window, [&](const std::string& s) { return RE2::PartialMatch(s, re); }, "/" + pattern + "/", within);
    }

    // The process running in the pane: the pane's shell has one child while the interface runs.
    pid_t interface_pid(const std::string& window) {
        const std::string shell = tmux("display -p -t t:" + window + " '#{pane_pid}'");
        const std::string pid = run("pgrep -P " + std::to_string(std::stoi(shell)));
        return pid.empty() ? -1 : static_cast<pid_t>(std::stoi(pid));
    }

    void keys(const std::string& window, const std::string& k) { tmux("send-keys -t t:" + window + " " + k); }

    // Waits until the settings file holds `text`.
    bool saved_with(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (vantrel::testing::read_text_file(dir_ / "broker.json").find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "broker.json never held " << text << ":\n" << vantrel::testing::read_text_file(dir_ / "broker.json");
        return false;
    }

    std::string finished(const std::string& window) {
        const auto rc = dir_ / ("rc_" + window);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!fs::exists(rc) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(200ms);
        return vantrel::testing::read_text_file(rc);
    }

    fs::path dir_;
    unsigned short ctl_port_ = 0;
    unsigned short mqtt_port_ = 0;
    std::optional<vantrel::testing::ScopedEnvVar> ctl_port_env_;
    std::optional<vantrel::testing::ScopedEnvVar> runtime_env_;
    std::string server_;
};

TEST_F(TuiInTmux, StartsADaemonSteersItQuitsCleanlyAndASecondStartAttaches) {
    start("first");
    wait_for("first", "Background daemon started and connected");
    wait_for("first", "● RUNNING");

    keys("first", "F2");
    wait_for("first", "Console Output");
    keys("first", "statu Tab");
    wait_for("first", "> status _");
    keys("first", "Enter");
    wait_for("first", R"(\] RUNNING \(up \d\d:\d\d:\d\d\) \| MQTT: )" + std::to_string(mqtt_port_));
    keys("first", "st Tab");
    wait_for("first", "  start  stop  status  stats");
    keys("first", "BSpace BSpace");
    keys("first", "'user list' Enter");
    wait_for("first", "No users configured\\.");
    keys("first", "Up");
    wait_for("first", "> user list_");
    keys("first", "F1");
    wait_for("first", "Broker Configuration & Listeners");

    keys("first", "Escape");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
    EXPECT_EQ(vantrel::testing::read_text_file(dir_ / "stty_after_first"),
              vantrel::testing::read_text_file(dir_ / "stty_before_first"));

    // The daemon kept running; a second start attaches to it.
    auto pong = control::ctl_request(token(), control::request::Ping{});
    ASSERT_TRUE(pong && std::holds_alternative<control::response::Pong>(*pong));
    start("second");
    wait_for("second", "Connected to Vantrel background daemon");
    wait_for("second", "● RUNNING");
    keys("second", "q");
    EXPECT_EQ(finished("second"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_second");
    EXPECT_EQ(vantrel::testing::read_text_file(dir_ / "stty_after_second"),
              vantrel::testing::read_text_file(dir_ / "stty_before_second"));
}

// A client's traffic moves the Info tab's counters and its traffic chart: the
// chart itself, not the CPU and RAM charts beside it on the same rows.
TEST_F(TuiInTmux, ClientTrafficMovesTheCountersAndTheTrafficChart) {
    if (run("command -v mosquitto_pub").empty())
        GTEST_SKIP() << "mosquitto_pub is not installed: no client to make traffic";
    start("first");
    wait_for("first", "● RUNNING");
    const auto quiet = wait_until(
        "first", [](const std::string& s) { return !traffic_chart(s).empty(); }, "traffic chart");
    EXPECT_FALSE(has_bar(traffic_chart(quiet))) << "bars before any traffic:\n" << quiet;

    run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(mqtt_port_) +
        " -t demo/t -m hello --repeat 40 --repeat-delay 0.05 -q 1 2>&1");
    wait_for("first", R"(Messages received\s*: [1-9])");
    const auto busy = wait_until(
        "first", [](const std::string& s) { return has_bar(traffic_chart(s)); }, "bar in the traffic chart");
    EXPECT_NE(busy.find("Clients total"), std::string::npos);

    keys("first", "Escape");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
}

// (A short name: the scratch folder, named after the test, must fit on the certificate's row.)
TEST_F(TuiInTmux, SettingsPortAndCert) {
    if (run("command -v mosquitto_pub").empty()) GTEST_SKIP() << "mosquitto_pub is not installed";
    fs::create_directories(dir_ / "certs");
    vantrel::testing::write_text_file(dir_ / "certs" / "server.pem", "-----BEGIN CERTIFICATE-----\n");
    start("first");
    wait_for("first", "● RUNNING");
    const unsigned short new_port = vantrel::testing::free_port();
    const auto publish = [](unsigned short port) {
        return vantrel::testing::mosquitto("mosquitto_pub", port, {"-t", "moved/t", "-m", "here"}).code;
    };

    keys("first", "F4");
    wait_for("first", "Broker Settings");
    keys("first", "PageDown Down Down Enter");  // row 10, the MQTT port, into the line editor
    wait_for("first", R"(MQTT Port \(TCP\)\s+\[)" + std::to_string(mqtt_port_) + R"(_\])");
    keys("first", "BSpace BSpace BSpace BSpace BSpace " + std::to_string(new_port) + " Enter");
    wait_for("first", R"(MQTT Port \(TCP\)\s+)" + std::to_string(new_port) + R"(\s)");
    keys("first", "s");
    saved_with("\"mqtt_port\": " + std::to_string(new_port));
    keys("first", "PageUp Enter");  // row 3: restart
    bool moved = false;
    for (int i = 0; i < 50 && !moved; ++i) {
        moved = publish(new_port) == 0;
        if (!moved) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(moved) << "no broker on the new port " << new_port;
    EXPECT_NE(publish(mqtt_port_), 0) << "the old port still answers";

    keys("first", "PageDown PageDown Down Down Down Down Enter");  // row 22: the TLS certificate's picker
    wait_for("first", "File Browser");
    wait_for("first", "► 📁 \\.\\.");
    keys("first", "Down Enter");  // into "certs", the first folder
    wait_for("first", R"(📄 server\.pem)");
    keys("first", "Down Enter");
    const std::string chosen = (dir_ / "certs" / "server.pem").string();
    wait_for("first", R"(TLS: certfile\s+)" + RE2::QuoteMeta(chosen));
    keys("first", "s");
    saved_with("\"certfile\": \"" + chosen + "\"");

    keys("first", "Escape");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
}

// A signal that ends the interface gives the terminal back first, then takes
// its default course: the shell sees the signal's status.
class TuiInTmuxEndedBy : public TuiInTmux, public ::testing::WithParamInterface<int> {};

TEST_P(TuiInTmuxEndedBy, RestoresTheTerminal) {
    const int sig = GetParam();
    settings_without_auto_start();
    start("first");
    wait_for("first", "Ready");
    const pid_t pid = interface_pid("first");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(finished("first"), std::to_string(128 + sig) + "\n");
    EXPECT_EQ(vantrel::testing::read_text_file(dir_ / "stty_after_first"),
              vantrel::testing::read_text_file(dir_ / "stty_before_first"));
}

INSTANTIATE_TEST_SUITE_P(Signals, TuiInTmuxEndedBy, ::testing::Values(SIGHUP, SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// mosquitto_pub's exit code for one QoS 1 message as `user`.
int publish_as(unsigned short port, const std::string& user, const std::string& password) {
    const std::string out = run("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -t tui/login -m hi -u " +
                                quote(user) + " -P " + quote(password) + " >/dev/null 2>&1; echo $?");
    return out.empty() ? -1 : std::stoi(out);
}

// Bytes as tmux key codes in hex.
std::string hex_keys(std::string_view bytes) {
    std::string hex;
    for (const unsigned char c : bytes) hex += " 0x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    return hex;
}

// An SGR mouse report (columns and rows from 0) as tmux key codes in hex.
std::string sgr_mouse(int code, int col, int row, bool release = false) {
    return hex_keys("\x1b[<" + std::to_string(code) + ";" + std::to_string(col + 1) + ";" + std::to_string(row + 1) +
                    (release ? "m" : "M"));
}

// Where the cat's ears are on a captured screen: {column, row}, or {-1, -1}.
std::pair<int, int> find_ears(const std::string& screen) {
    static const RE2 ears(R"([/~]\\_/[\\~])");
    int row = 0;
    std::size_t start = 0;
    while (start <= screen.size()) {
        const std::size_t end = std::min(screen.find('\n', start), screen.size());
        const std::string line = screen.substr(start, end - start);
        re2::StringPiece input(line);
        re2::StringPiece found;
        if (RE2::PartialMatch(input, "(" + ears.pattern() + ")", &found)) {
            // Columns, not bytes: the frame draws box characters.
            const std::size_t col =
                columns(std::string_view(line.data(), static_cast<std::size_t>(found.data() - line.data())));
            return {static_cast<int>(col), row};
        }
        start = end + 1;
        ++row;
    }
    return {-1, -1};
}

TEST_F(TuiInTmux, UsersMadeHereLogInAndKThenYStopsTheDaemon) {
    if (run("command -v mosquitto_pub").empty()) GTEST_SKIP() << "mosquitto_pub is not installed";
    start("first");
    wait_for("first", "● RUNNING");

    keys("first", "F3");
    wait_for("first", R"( Users \(0\) )");
    keys("first", "a");
    keys("first", "dev Enter");
    wait_for("first", "▸ dev ");
    keys("first", "p");
    keys("first", "s3cret");
    wait_for("first", R"(New password: \[\*{6}_\])");  // masked while typed
    keys("first", "Enter");
    wait_for("first", "Password updated for dev");
    keys("first", "a");
    keys("first", "kid Enter");
    wait_for("first", "▸ kid ");
    keys("first", "g");
    const std::string shown = wait_for("first", R"(Key \(copied\) \[kid\]: kvh_\w{24})");
    std::string key;
    ASSERT_TRUE(RE2::PartialMatch(shown, R"(Key \(copied\) \[kid\]: (kvh_\w{24}))", &key));

    // Accounts reach the broker at its next start; logins are required from then on.
    keys("first", "F2");
    keys("first", "'set auth on' Enter");
    keys("first", "restart Enter");
    wait_for("first", "Broker started");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (publish_as(mqtt_port_, "dev", "s3cret") != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(publish_as(mqtt_port_, "dev", "s3cret"), 0);
    EXPECT_EQ(publish_as(mqtt_port_, "kid", key), 0);
    EXPECT_NE(publish_as(mqtt_port_, "kid", "s3cret"), 0);
    EXPECT_NE(publish_as(mqtt_port_, "nobody", "s3cret"), 0);

    // The daemon this interface started is its only child.
    const pid_t tui = interface_pid("first");
    ASSERT_GT(tui, 0);
    const std::string children = run("pgrep -P " + std::to_string(tui));
    ASSERT_EQ(std::count(children.begin(), children.end(), '\n'), 1) << children;
    const auto daemon = static_cast<pid_t>(std::stoi(children));

    keys("first", "F1");
    keys("first", "K");
    wait_for("first", "Stop broker and kill background daemon");
    keys("first", "y");
    wait_for("first", "Background daemon stopped");
    const auto gone = std::chrono::steady_clock::now() + 10s;
    while (control::ctl_request(token(), control::request::Ping{}) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(control::ctl_request(token(), control::request::Ping{}));
    // Once it has ended the interface reaps it, while it keeps running: no zombie.
    char state = process_state(daemon);
    const auto reaped = std::chrono::steady_clock::now() + 15s;
    while (state != 0 && std::chrono::steady_clock::now() < reaped) {
        std::this_thread::sleep_for(100ms);
        state = process_state(daemon);
    }
    EXPECT_EQ(state, 0) << "the daemon " << daemon << " is still there in state " << state;

    keys("first", "Escape");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
    EXPECT_EQ(vantrel::testing::read_text_file(dir_ / "stty_after_first"),
              vantrel::testing::read_text_file(dir_ / "stty_before_first"));
}

TEST_F(TuiInTmux, TheCatIsCarriedWithTheMouse) {
    start("first", /*cat=*/true);
    wait_for("first", "● RUNNING");
    // The cat: pressed on its ears it is held, dragged it follows, released it sits there.
    bool held = false;
    for (int attempt = 0; attempt < 20 && !held; ++attempt) {
        const auto [col, row] = find_ears(screen("first"));
        if (col < 0) {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        tmux("send-keys -t t:first -H" + sgr_mouse(0, col, row));
        std::this_thread::sleep_for(300ms);
        held = RE2::PartialMatch(screen("first"), R"(\)   \()");  // the upright, held drawing
        if (!held) tmux("send-keys -t t:first -H" + sgr_mouse(0, col, row, true));
    }
    ASSERT_TRUE(held) << screen("first");
    tmux("send-keys -t t:first -H" + sgr_mouse(32, 40, 20));
    tmux("send-keys -t t:first -H" + sgr_mouse(32, 60, 20));
    tmux("send-keys -t t:first -H" + sgr_mouse(0, 60, 20, true));
    std::pair<int, int> ears{-1, -1};
    for (int i = 0; i < 30 && ears.first != 60; ++i) {
        std::this_thread::sleep_for(100ms);
        ears = find_ears(screen("first"));
    }
    EXPECT_EQ(ears.first, 60) << screen("first");  // seated: the ears four columns right of the drag point

    keys("first", "Escape");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
}

// What a process has used so far, summed over its threads: time on a processor
// and the times it was put to sleep or taken off a processor.
struct ProcessUse {
    std::uint64_t cpu_ns = 0;
    std::uint64_t switches = 0;
};

ProcessUse process_use(pid_t pid) {
    ProcessUse use;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::uint64_t ns = 0;
        if (std::sscanf(vantrel::testing::read_text_file(task.path() / "schedstat").c_str(), "%lu", &ns) == 1)
            use.cpu_ns += ns;
        for (const auto& line : lines_of(vantrel::testing::read_text_file(task.path() / "status"))) {
            std::uint64_t n = 0;
            if (RE2::FullMatch(line, R"((?:non)?voluntary_ctxt_switches:\s*(\d+))", &n)) use.switches += n;
        }
    }
    return use;
}

// At idle, with no daemon to watch and the cat away, the interface sleeps in
// its wait: few wake-ups a second and next to no processor time.
TEST_F(TuiInTmux, AtIdleTheInterfaceSleeps) {
    settings_without_auto_start();
    start("first");
    wait_for("first", "Ready");
    const pid_t pid = interface_pid("first");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(1s);  // past the start's own work
    const auto t0 = std::chrono::steady_clock::now();
    const ProcessUse before = process_use(pid);
    std::this_thread::sleep_for(5s);
    const ProcessUse after = process_use(pid);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double wakeups = static_cast<double>(after.switches - before.switches) / seconds;
    const double cpu_pct = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e9 / seconds * 100;
    RecordProperty("wakeups_per_second", std::to_string(wakeups));
    RecordProperty("cpu_percent", std::to_string(cpu_pct));
    EXPECT_LT(wakeups, 30) << "CPU " << cpu_pct << " %";
    EXPECT_LT(cpu_pct, 0.3) << "wake-ups " << wakeups << " a second";

    keys("first", "Escape");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
}

// A pasted name with control characters, and a taken name, are refused on the
// Users tab as the console refuses them; the terminal keeps its title.
TEST_F(TuiInTmux, UsersTabRefusesBadAndTakenNames) {
    start("first");
    wait_for("first", "● RUNNING");
    keys("first", "F3");
    wait_for("first", R"( Users \(0\) )");
    keys("first", "a");
    wait_for("first", R"(New username: \[_\])");
    tmux("send-keys -t t:first -H" + hex_keys("\x1b[200~mallory\x1b]2;PWNED\x07\x1b[2J\x1b[201~"));
    keys("first", "Enter");
    wait_for("first", R"(Ошибка: Имя пользователя 'mallory\\x1B\]2;PWNED\\x07\\x1B\[2J' не должно)");
    EXPECT_NE(tmux("display -p -t t:first '#{pane_title}'"), "PWNED\n");

    keys("first", "a");
    keys("first", "carol Enter");
    wait_for("first", R"( Users \(1\) )");
    keys("first", "a");
    keys("first", "carol Enter");
    wait_for("first", "Пользователь 'carol' уже существует");
    const auto shown = screen("first");
    EXPECT_NE(shown.find(" Users (1) "), std::string::npos) << shown;

    keys("first", "Escape");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
}

// A paste that never ends swallows no key for good: Ctrl+C right after it
// still quits, and the terminal is given back.
TEST_F(TuiInTmux, CtrlCGetsThroughAnUnterminatedPaste) {
    start("first");
    wait_for("first", "● RUNNING");
    keys("first", "F2");
    wait_for("first", "Console Output");
    tmux("send-keys -t t:first -H" + hex_keys("\x1b[200~status"));
    keys("first", "C-c");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
    EXPECT_EQ(vantrel::testing::read_text_file(dir_ / "stty_after_first"),
              vantrel::testing::read_text_file(dir_ / "stty_before_first"));
}

// A paste that never ends is over after a short pause: keys count again.
TEST_F(TuiInTmux, AnUnterminatedPasteEndsAfterAPause) {
    start("first");
    wait_for("first", "● RUNNING");
    keys("first", "F2");
    wait_for("first", "Console Output");
    tmux("send-keys -t t:first -H" + hex_keys("\x1b[200~stat"));
    wait_for("first", "> stat_");
    keys("first", "us Enter");
    wait_for("first", R"(\] RUNNING \(up \d\d:\d\d:\d\d\))");
    keys("first", "Escape");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
}

// Control keys the Console does not bind (a shell's line-editing keys among
// them) type nothing into the command line.
TEST_F(TuiInTmux, UnboundControlKeysTypeNothingInTheConsole) {
    settings_without_auto_start();
    start("first");
    wait_for("first", "Ready");
    keys("first", "F2");
    wait_for("first", "Console Output");
    keys("first", "stat C-u C-w C-a C-k C-d us");
    wait_for("first", "> status_");
    keys("first", "Escape");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
}

// The vantrel process among the descendants of `pid`, or -1.
pid_t vantrel_below(pid_t pid) {
    for (const auto& line : lines_of(run("pgrep -P " + std::to_string(pid)))) {
        const auto child = static_cast<pid_t>(std::stoi(line));
        if (vantrel::testing::read_text_file("/proc/" + line + "/comm") == "vantrel\n") return child;
        if (const pid_t below = vantrel_below(child); below > 0) return below;
    }
    return -1;
}

// Stopped from outside, the interface gives the terminal back first; brought
// back with fg it is in raw mode again, repaints the whole screen and takes keys.
TEST_F(TuiInTmux, StoppedAndBroughtBackWithFg) {
    settings_without_auto_start();
    start_in_job_shell("first");
    wait_for("first", "Ready");
    const std::string shell = tmux("display -p -t t:first '#{pane_pid}'");
    const pid_t pid = vantrel_below(static_cast<pid_t>(std::stoi(shell)));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTSTP), 0);

    const auto stopped = dir_ / "stty_stopped_first";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(stopped) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(process_state(pid), 'T');
    EXPECT_EQ(vantrel::testing::read_text_file(dir_ / "stopped_first"), std::to_string(128 + SIGTSTP) + "\n");
    EXPECT_EQ(vantrel::testing::read_text_file(stopped),
              vantrel::testing::read_text_file(dir_ / "stty_before_first"));
    const std::string pane = screen("first");
    EXPECT_EQ(pane.find("F1 Info"), std::string::npos) << "the interface's screen is still up:\n" << pane;

    vantrel::testing::write_text_file(dir_ / "go_first", "");
    const auto whole = wait_for("first", "Ready");
    EXPECT_NE(whole.find("F1 Info"), std::string::npos) << whole;
    EXPECT_NE(whole.find("Exit"), std::string::npos) << whole;
    keys("first", "F3");
    wait_for("first", R"( Users \(0\) )");
    keys("first", "Escape");
    EXPECT_EQ(finished("first"), "0\n") << vantrel::testing::read_text_file(dir_ / "err_first");
    EXPECT_EQ(vantrel::testing::read_text_file(dir_ / "stty_after_first"),
              vantrel::testing::read_text_file(dir_ / "stty_before_first"));
}

}  // namespace
}  // namespace vantrel::tui
