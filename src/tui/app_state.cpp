/*
 * Builds the interface's starting state and adds time-stamped lines to its Console output.
 * push_log reads the clock and passes it to push_log_at, which takes the time as an argument so
 * that a fixed time gives a fixed stamp.
 */
#include "tui/app_state.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <thread>

#include "console_cmd/clipboard.hpp"
#include "platform/os_arch.hpp"

namespace vantrel::tui {

HostFacts HostFacts::current() {
    return {static_cast<std::uint64_t>(::getpid()), std::thread::hardware_concurrency(), platform::os_arch()};
}

TuiApp::TuiApp(config::StandaloneBrokerConfig s, lang::LangPack l, std::filesystem::path config,
               std::filesystem::path runtime, std::filesystem::path socket)
    : settings(std::move(s)),
      lang(std::move(l)),
      config_path(std::move(config)),
      runtime_dir(std::move(runtime)),
      socket_path(std::move(socket)),
      copy_to_clipboard([](std::string_view text) { console_cmd::copy_to_clipboard(text); }) {
    // Reads the member, as the parameter `l` was moved from. This first line carries no stamp.
    console_log.push_back(lang.console_ready);
    status = lang.status_ready;
}

void TuiApp::push_log(std::string_view text) { push_log_at(text, std::chrono::system_clock::now()); }

void TuiApp::push_log_at(std::string_view text, std::chrono::system_clock::time_point now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Times before the epoch count as midnight, since a negative remainder would print negative
    // fields. 86399 gives 23:59:59.
    const long long day = secs < 0 ? 0 : secs % 86400;
    console_log.push_back(fmt::format("[{:02}:{:02}:{:02}] {}", day / 3600, day / 60 % 60, day % 60, text));
    while (console_log.size() > kConsoleLogCap) console_log.pop_front();
}

}  // namespace vantrel::tui
