#include "runner/daemon_state.hpp"

#include "config/settings_file.hpp"
#include "config/translate.hpp"

namespace vantrel::runner {

std::expected<void, std::string> controller_start(DaemonState& state) {
    auto config = config::prepare_broker_config(state.settings, state.runtime_dir, state.state_dir);
    if (!config) return std::unexpected(std::move(config.error()));
    if (auto started = state.broker->start(std::move(*config)); !started) return started;
    if (!state.settings.auto_start) {
        state.settings.auto_start = true;
        ++state.settings_rev;
        // A file that cannot be written now is out of date until the next save;
        // the broker runs all the same.
        (void)config::save_config(state.config_path, state.settings);
    }
    return {};
}

void controller_stop(DaemonState& state) {
    state.broker->request_stop();
    if (state.settings.auto_start) {
        state.settings.auto_start = false;
        ++state.settings_rev;
        (void)config::save_config(state.config_path, state.settings);
    }
}

}  // namespace vantrel::runner
