/*
 * Maps an editor field to the place in the settings record that holds its value. Two switches do
 * the mapping, one for ports and one for texts, and return null for a field they don't hold. The
 * commit code writes through the returned pointers, which point into the caller's record and last
 * no longer than it does, while field_text reads through the same switches.
 */
#include "tui/tabs/settings_tab_fields.hpp"

namespace vantrel::tui {
namespace {

// One lookup for the const and the mutable record.
template <class S>
auto port_of(S& s, EditField field) -> decltype(&s.mqtt_port) {
    // With a const record the deduced return type is a pointer to const, so field_text cannot
    // write through it.
    switch (field) {
        case EditField::MqttPort: return &s.mqtt_port;
        case EditField::WsPort: return &s.websocket_port;
        case EditField::WssPort: return &s.websocket_tls_port;
        case EditField::TlsPort: return &s.tls.port;
        case EditField::BridgePort: return &s.bridge.port;
        default: return nullptr;
    }
}

template <class S>
auto text_of(S& s, EditField field) -> decltype(&s.tls.certfile) {
    switch (field) {
        case EditField::TlsCert: return &s.tls.certfile;
        case EditField::TlsKey: return &s.tls.keyfile;
        case EditField::TlsCa: return &s.tls.cacertfile;
        case EditField::BridgeHost: return &s.bridge.host;
        case EditField::BridgeCa: return &s.bridge.ca_certfile;
        case EditField::BridgeClientId: return &s.bridge.client_id;
        case EditField::BridgeUsername: return &s.bridge.username;
        case EditField::BridgePassword: return &s.bridge.password;
        case EditField::BridgeForwardTopic: return &s.bridge.forward_topic;
        case EditField::BridgeSubscriptionTopic: return &s.bridge.subscription_topic;
        default: return nullptr;
    }
}

}  // namespace

std::uint16_t* port_field(config::StandaloneBrokerConfig& s, EditField field) { return port_of(s, field); }

std::string* text_field(config::StandaloneBrokerConfig& s, EditField field) { return text_of(s, field); }

// The storage folder and the language file are handled apart: the first is optional, and the
// second must be loaded before it is stored, so text_field offers neither.
std::string field_text(const config::StandaloneBrokerConfig& s, EditField field) {
    if (const auto* port = port_of(s, field)) return std::to_string(*port);
    if (const auto* text = text_of(s, field)) return *text;
    if (field == EditField::StorageDir) return s.storage_dir.value_or("");
    if (field == EditField::LanguageFile) return s.language;
    return {};
}

}  // namespace vantrel::tui
