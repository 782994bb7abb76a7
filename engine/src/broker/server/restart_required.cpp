/*
 * Compares two configurations setting by setting and logs a warning for each that differs.
 * Settings that name files are first copied and their paths brought to one spelling, so both sides
 * of a comparison go through the same normalised() overloads and the caller's configurations stay
 * unchanged.
 */
#include "broker/server/restart_required.hpp"

#include "broker/config/broker_config.hpp"
#include "broker/server/log_target.hpp"
#include "log/log.hpp"

#include <filesystem>
#include <optional>

namespace quenlo::broker::server {
namespace {

// The path rebuilt from its components: empty ones (a trailing separator) and
// "." after the first are dropped; repeated separators already make one.
std::filesystem::path components_of(const std::filesystem::path& path) {
    // Works on the text alone and never looks at the disk. "data/" has the parts "data" and "",
    // and gives "data"; "/./data" gives "/data". A leading "." is kept, so "./data" and "data"
    // still differ, and ".." is not resolved.
    std::filesystem::path out;
    bool first = true;
    for (const std::filesystem::path& part : path) {
        if (part.empty() || (!first && part == ".")) continue;
        out /= part;
        first = false;
    }
    return out;
}

void normalise(std::filesystem::path& path) { path = components_of(path); }
void normalise(std::optional<std::filesystem::path>& path) {
    if (path) normalise(*path);
}

// TLS, QUIC and cluster listeners: the files of their certificates.
template <class Listener>
    requires requires(Listener& l) { l.cert_file, l.key_file, l.ca_file; }
// Takes its argument by value and edits that copy.
Listener normalised(Listener c) {
    normalise(c.cert_file);
    normalise(c.key_file);
    normalise(c.ca_file);
    return c;
}
config::StorageConfig normalised(config::StorageConfig c) {
    normalise(c.base_dir);
    return c;
}
// The overloads for the contained types must be declared above this one: those types live in
// another namespace, so argument-dependent lookup would not find them here. An empty optional
// stays empty, so adding or removing a whole section counts as a change.
template <typename T>
std::optional<T> normalised(const std::optional<T>& c) {
    return c ? std::optional<T>(normalised(*c)) : std::nullopt;
}

}  // namespace

void warn_restart_required(const config::BrokerConfig& old_config, const config::BrokerConfig& new_config) {
    const config::BrokerConfig& a = old_config;
    const config::BrokerConfig& b = new_config;
    // The order of the rows is the order of the warnings.
    const struct {
        bool changed;
        const char* message;
    } settings[] = {
        {a.bind_addresses != b.bind_addresses, "bind_addresses changed but requires restart to take effect"},
        {normalised(a.tls_config) != normalised(b.tls_config), "tls_config changed but requires restart to take effect"},
        {a.websocket_config != b.websocket_config, "websocket_config changed but requires restart to take effect"},
        {a.websocket_tls_config != b.websocket_tls_config,
         "websocket_tls_config changed but requires restart to take effect"},
        {normalised(a.quic_config) != normalised(b.quic_config), "quic_config changed but requires restart to take effect"},
        {normalised(a.cluster_listener_config) != normalised(b.cluster_listener_config),
         "cluster_listener_config changed but requires restart to take effect"},
        {normalised(a.storage_config) != normalised(b.storage_config),
         "storage_config changed but requires restart to take effect"},
    };
    for (const auto& setting : settings) {
        if (setting.changed) QLOG_WARN(kTarget, setting.message);
    }
}

}  // namespace quenlo::broker::server
