/*
 * Derives the engine configuration, then has the remaining start files read through a reduced copy
 * of it. Each step's error keeps its own type in StartCheckError, which start_check_text turns
 * into text.
 */
#include "config/start_check.hpp"

#include "broker/server/start_files.hpp"
#include "config/translate.hpp"

namespace vantrel::config {

std::expected<quenlo::broker::config::BrokerConfig, StartCheckError> checked_broker_config(
    const StandaloneBrokerConfig& settings, const std::filesystem::path& runtime_dir,
    const std::filesystem::path& state_dir) {
    auto config = prepare_broker_config(settings, runtime_dir, state_dir);
    if (!config) return std::unexpected(StartCheckError(std::move(config.error())));
    // The password and ACL files are the ones just written from the settings.
    auto files = *config;
    // Cleared only in the copy: the returned configuration still names both files, so a start from
    // it uses them.
    files.auth_config.password_file.reset();
    files.auth_config.acl_file.reset();
    if (auto read = quenlo::broker::server::check_start_files(files); !read)
        return std::unexpected(StartCheckError(std::move(read.error())));
    return config;
}

std::string start_check_text(const StartCheckError& error) {
    if (const auto* text = std::get_if<std::string>(&error)) return *text;
    return std::get<quenlo::MqttError>(error).to_string();
}

}  // namespace vantrel::config
