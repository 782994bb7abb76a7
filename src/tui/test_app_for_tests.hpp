#pragma once
// A TuiApp and a DaemonLink for tests: English texts, fixed paths and host
// facts, and a daemon that answers from a script instead of the network.

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "control/ctl_protocol.hpp"
#include "tui/app_state.hpp"
#include "tui/daemon_link.hpp"
#include "tui/render/frame.hpp"

namespace vantrel::tui::testing {

inline TuiApp make_app(std::filesystem::path config = "/etc/vantrel/broker.json") {
    TuiApp app(config::StandaloneBrokerConfig{}, lang::LangPack::en(), std::move(config), "/run/vantrel",
               "/run/vantrel/vantrel.ctl");
    app.host = {4242, 8, "linux/x86_64"};
    return app;
}

// The whole screen drawn into a w x h buffer: by default with the daemon
// connected and the broker running.
inline Buffer frame(TuiApp& app, std::uint16_t w, std::uint16_t h, bool connected = true, bool running = true) {
    Buffer buf({0, 0, w, h});
    draw_frame(buf, buf.area(), app, connected, running);
    return buf;
}

// A console log line without its "[hh:mm:ss] " stamp.
inline std::string without_stamp(const std::string& line) { return line.size() > 11 ? line.substr(11) : line; }

// Answers each request with the next scripted outcome and records the requests.
struct ScriptedDaemon {
    std::deque<std::expected<control::CtlResponse, std::string>> answers;
    std::vector<control::CtlRequest> sent;

    DaemonLink link(bool connected) {
        DaemonLink l("/run/vantrel/vantrel.ctl", connected);
        l.request = [this](const std::filesystem::path&, const control::CtlRequest& r)
            -> std::expected<control::CtlResponse, std::string> {
            sent.push_back(r);
            if (answers.empty()) return std::unexpected(std::string("no answer scripted"));
            auto a = std::move(answers.front());
            answers.pop_front();
            return a;
        };
        l.ping_pause = std::chrono::milliseconds(1);
        return l;
    }
};

}  // namespace vantrel::tui::testing
