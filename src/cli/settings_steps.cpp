#include "cli/steps.hpp"

#include "cli/paths.hpp"
#include "config/settings_file.hpp"
#include "config/translate.hpp"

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
        // The same translation a start makes, derived files included, so that a file
        // that passes here also starts.
        auto prepared = config::prepare_broker_config(settings->settings, host.runtime_dir, host.state_dir);
        if (!prepared) return std::unexpected(error::AppError(std::move(prepared.error())));
    } else if (auto valid = std::get<config::LoadedFull>(*loaded).config.validate(); !valid) {
        return std::unexpected(error::AppError(std::move(valid.error())));
    }
    host.out << "Конфиг валиден: " << path.string() << '\n' << std::flush;
    return {};
}

}  // namespace vantrel::cli
