#pragma once
// The settings file ("broker.json" unless the command line names another).
// It holds either the application's settings or, recognised by a top-level
// "bind_addresses" key, a complete engine configuration that is used as it is.
//
//   auto loaded = load_config("broker.json");
//   if (!loaded) { /* loaded.error() */ }
//   else if (auto* s = std::get_if<LoadedStandalone>(&*loaded)) { /* s->settings, s->warnings */ }
//   else { /* std::get<LoadedFull>(*loaded).config: validate, then run */ }
//
// Loading hashes the plain passwords of a hand-written file, on every core
// (users.hpp: set_passwords), and reports every account the broker will not
// get (accounts.hpp) in `warnings`; such an account stays in the settings as it
// was, so that saving loses nothing, and its plain password is not hashed.
// Loading never writes the file: a start calls keep_hashes, which writes the
// hashes made back (never the plain passwords), so that each plain password
// is hashed once and not again at every start; a file the start refuses is
// left as it is.
//
// Saving writes the pretty form atomically with mode 0600 (atomic_file.hpp):
// the file holds password hashes and the bridge password. When the path is a
// symbolic link (a chain of them too) the link stays and its final target is
// replaced, in the target's directory.
//
// Error texts (Russian, for the operator):
//   "Не удалось прочитать конфиг {path}: {system error}"
//   "Ошибка разбора JSON в {path}: {message at line L column C}"
//   "Ошибка разбора BrokerConfig: {message}" / "Ошибка разбора StandaloneBrokerConfig: {message}"
//   "Не удалось создать каталог {dir}: {system error}" / "Не удалось записать {path}: {system error}"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "broker/config/broker_config.hpp"
#include "config/settings.hpp"

namespace vantrel::config {

struct LoadedFull {
    quenlo::broker::config::BrokerConfig config;
};

struct LoadedStandalone {
    StandaloneBrokerConfig settings;
    std::filesystem::path path;         // as the caller gave it
    std::vector<std::string> warnings;  // accounts the broker will not get
    std::size_t hashed = 0;             // plain passwords this load hashed
};

using LoadedConfig = std::variant<LoadedFull, LoadedStandalone>;

std::expected<LoadedConfig, std::string> load_config(const std::filesystem::path& path);

std::expected<void, std::string> save_config(const std::filesystem::path& path, const StandaloneBrokerConfig& settings);

// Saves the settings when the load hashed plain passwords; a file that cannot
// be written is logged at WARN and left as it was, and a file whose settings
// the check refuses (settings_check.hpp) is not written at all.
void keep_hashes(const LoadedStandalone& loaded);

}  // namespace vantrel::config
