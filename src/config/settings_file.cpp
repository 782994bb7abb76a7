/*
 * Reads the settings text, lets one top-level key decide which of two record types it holds, and
 * for the standalone form turns plain passwords into hashes in memory. The result carries the path
 * and the number of hashes made; keep_hashes needs both to decide whether to rewrite the file
 * through save_config.
 */
#include "config/settings_file.hpp"

#include <algorithm>
#include <system_error>

#include "broker/auth/text_file.hpp"
#include "broker/config/json_reader/broker_config.hpp"
#include "config/accounts.hpp"
#include "config/atomic_file.hpp"
#include "config/log_target.hpp"
#include "config/settings_check.hpp"
#include "config/text.hpp"
#include "config/users.hpp"
#include "files/bounded_file.hpp"
#include "json/text_reader.hpp"
#include "log/log.hpp"

namespace vantrel::config {

std::expected<LoadedConfig, std::string> load_config(const std::filesystem::path& path) {
    const std::string shown = path.string();
    auto read = quenlo::broker::auth::read_utf8_file(path, quenlo::files::kMaxConfigFileBytes);
    if (!read.ok) return std::unexpected("Не удалось прочитать конфиг " + shown + ": " + read.error);

    auto document = quenlo::json::parse_document(read.text);
    if (!document) return std::unexpected("Ошибка разбора JSON в " + shown + ": " + document.error().to_string());

    // Only the presence of the key counts, not its value: `"bind_addresses": null` still picks the
    // full form and fails in its reader. Values that are not objects, such as `[]` or `42`, go on
    // to the standalone reader.
    if (document->is_object() && document->find("bind_addresses") != nullptr) {
        auto full = quenlo::broker::config::json_reader::read_broker_config_json_value(std::move(*document));
        if (!full) return std::unexpected("Ошибка разбора BrokerConfig: " + full.error().to_string());
        return LoadedFull{std::move(*full)};
    }

    auto settings = StandaloneBrokerConfig::from_json_value(std::move(*document));
    if (!settings) return std::unexpected("Ошибка разбора StandaloneBrokerConfig: " + settings.error().to_string());

    LoadedStandalone loaded{std::move(*settings), path, {}};
    std::vector<PasswordJob> plain;
    // The loop is by reference because each job holds the address of its account, so the users
    // list must not grow or move until set_passwords has returned.
    for (auto& user : loaded.settings.users) {
        if (auto problem = account_problem(user, loaded.settings.bridge.client_id)) {
            loaded.warnings.push_back(*problem + "; учётная запись не будет передана брокеру");
            continue;
        }
        // A hand-written account with a plain password: keep only its hash.
        if (trim(user.password_hash).empty() && !trim(user.password).empty()) plain.push_back({&user, user.password});
    }
    // The first error fails the whole load, so no caller gets settings in which just some of the
    // jobs went through.
    for (const auto& err : set_passwords(plain)) {
        if (err) return std::unexpected(*err);
    }
    loaded.hashed = plain.size();
    return loaded;
}

void keep_hashes(const LoadedStandalone& loaded) {
    if (loaded.hashed == 0) return;
    // A file the start refuses stays as the operator wrote it, to be mended
    // by hand: its plain passwords still tell which account had which.
    if (first_error(check_settings(loaded.settings))) return;
    if (auto saved = save_config(loaded.path, loaded.settings); !saved)
        QLOG_WARN(kConfigTarget, "Password hashes could not be written to the settings file; the next start hashes again",
                  {{"error", saved.error()}});
}

std::expected<void, std::string> save_config(const std::filesystem::path& path, const StandaloneBrokerConfig& settings) {
    if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        // The call returns false also when the directory exists already, so failure is judged by
        // `ec` alone.
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected("Не удалось создать каталог " + parent.string() + ": " + ec.message());
    }
    // A settings file linked elsewhere keeps its link: the target is replaced.
    auto target = final_link_target(path);
    if (!target) return std::unexpected("Не удалось записать " + path.string() + ": " + target.error());
    // Both messages name the path the caller gave, even when a link leads the write to another
    // file.
    if (auto ok = write_file_atomically(*target, settings.serialize_pretty()); !ok)
        return std::unexpected("Не удалось записать " + path.string() + ": " + ok.error());
    return {};
}

}  // namespace vantrel::config
