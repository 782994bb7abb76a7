#include "cli/steps.hpp"

#include "broker/server/start_files.hpp"
#include "cli/paths.hpp"
#include "config/settings_file.hpp"
#include "config/start_check.hpp"

namespace vantrel::cli {

error::AppResult<void> init_step(const CommandLine& cl, const Host& host) {
    const std::filesystem::path path = config_path(cl);
    if (auto saved = config::save_config(path, config::StandaloneBrokerConfig{}); !saved) {
        return std::unexpected(error::AppError(std::move(saved.error())));
    }
    host.out << "Создан конфиг брокера: " << path.string() << '\n' << std::flush;
    return {};
}

error::AppResult<void> check_step(const CommandLine& cl, const Host& host) {
    const std::filesystem::path path = config_path(cl);
    auto loaded = config::load_config(path);
    if (!loaded) return std::unexpected(error::AppError(std::move(loaded.error())));
    if (auto* settings = std::get_if<config::LoadedStandalone>(&*loaded)) {
        // The same translation a start makes, derived files included, and the files
        // it reads, so that a file that passes here also starts.
        auto checked = config::checked_broker_config(settings->settings, host.runtime_dir, host.state_dir);
        if (!checked)
            return std::unexpected(std::visit([](auto& e) { return error::AppError(std::move(e)); }, checked.error()));
    } else {
        auto& engine = std::get<config::LoadedFull>(*loaded).config;
        if (auto valid = engine.validate(); !valid) return std::unexpected(error::AppError(std::move(valid.error())));
        // The certificate, key, CA, password and ACL files, read as a start reads them.
        if (auto files = quenlo::broker::server::check_start_files(engine); !files)
            return std::unexpected(error::AppError(std::move(files.error())));
    }
    host.out << "Конфиг валиден: " << path.string() << '\n' << std::flush;
    return {};
}

}  // namespace vantrel::cli
