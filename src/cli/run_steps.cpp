#include "cli/steps.hpp"

#include "cli/logger.hpp"
#include "cli/paths.hpp"
#include "cli/unavailable.hpp"
#include "config/settings_file.hpp"
#include "config/translate.hpp"
#include "lang/lang_select.hpp"
#include "runner/daemon.hpp"
#include "runner/foreground_run.hpp"
#include "tui/run_tui.hpp"

#include <system_error>

namespace vantrel::cli {

namespace {

// The settings a run starts from when the file may be missing: the defaults when
// nothing is at the path (a link to nothing included: a save creates its target),
// else what the file holds (an engine configuration included). A file that is
// there but cannot be examined or read (a loop of links, a folder on the way the
// user may not search, an I/O error) refuses the start with the error the check
// gives: the defaults would run an open broker in place of the operator's.
error::AppResult<config::LoadedConfig> settings_or_defaults(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (status.type() == std::filesystem::file_type::not_found && ec == std::errc::no_such_file_or_directory) {
        return config::LoadedConfig{config::LoadedStandalone{config::StandaloneBrokerConfig{}, path, {}}};
    }
    auto loaded = config::load_config(path);
    if (!loaded) return std::unexpected(error::AppError(std::move(loaded.error())));
    return std::move(*loaded);
}

}  // namespace

error::AppResult<void> interactive_step(const CommandLine& cl, const Host& host) {
    auto loaded = settings_or_defaults(config_path(cl));
    if (!loaded) return std::unexpected(std::move(loaded.error()));

    config::StandaloneBrokerConfig settings;
    if (auto* full = std::get_if<config::LoadedFull>(&*loaded)) {
        // The interface edits application settings only: an engine configuration runs
        // in the foreground, unless the interface merely attaches to a running daemon.
        if (!cl.attach) return runner::run_foreground(std::move(full->config), false);
    } else {
        settings = std::move(std::get<config::LoadedStandalone>(*loaded).settings);
    }

    auto pack = lang::load_lang_pack(cl.lang.value_or(settings.language));
    if (!pack) return std::unexpected(error::AppError(std::move(pack.error())));
    // Checked before anything is started: without a terminal the interface could
    // only spawn a daemon and then fail.
    if (!host.consoles) return std::unexpected(error::AppError(std::string(kTuiNeedsTerminal)));
    const bool auto_start = settings.auto_start;
    auto run = tui::run_tui(std::move(settings), config_path(cl), host.runtime_dir,
                            token_file_path(cl, host.temp_dir), std::move(*pack), auto_start, cl.attach);
    if (!run) return std::unexpected(error::AppError(std::move(run.error())));
    return {};
}

error::AppResult<void> headless_step(const CommandLine& cl, const Host& host) {
    install_logger();
    const std::filesystem::path path = config_path(cl);

    if (cl.mode == Mode::Managed) {
        // The host application names a file that must be there.
        auto loaded = config::load_config(path);
        if (!loaded) return std::unexpected(error::AppError(std::move(loaded.error())));
        if (auto* full = std::get_if<config::LoadedFull>(&*loaded)) {
            return runner::run_foreground(std::move(full->config), true);
        }
        const auto& standalone = std::get<config::LoadedStandalone>(*loaded);
        config::keep_hashes(standalone);
        auto prepared = config::prepare_broker_config(standalone.settings, host.runtime_dir, host.state_dir);
        if (!prepared) return std::unexpected(error::AppError(std::move(prepared.error())));
        return runner::run_foreground(std::move(*prepared), true);
    }

    auto loaded = settings_or_defaults(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (auto* full = std::get_if<config::LoadedFull>(&*loaded)) {
        return runner::run_foreground(std::move(full->config), false);
    }
    auto& standalone = std::get<config::LoadedStandalone>(*loaded);
    // Plain passwords are hashed once: the file keeps the hashes from this start on.
    config::keep_hashes(standalone);
    return runner::run_daemon(std::move(standalone.settings),
                              {.config_path = path,
                               .runtime_dir = host.runtime_dir,
                               .state_dir = host.state_dir,
                               .token_path = token_file_path(cl, host.temp_dir)}, runner::make_broker_control);
}

}  // namespace vantrel::cli
