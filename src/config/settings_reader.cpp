// The two readers of the settings, one description of the record serving both
// the text path (control-channel messages, with positions) and the document
// path (the settings file, parsed first). Every key is optional: a missing one
// keeps the default of the record it belongs to, except `persist_retained`,
// which a file without the key gets as false. Unknown keys are skipped.
//
//   {"mqtt_port": 1884}            -> the defaults, port 1884, persist_retained false
//   ["ru", false]                  -> language "ru", auto_start off, the rest as above
//   {"bind_mode": {"LocalOnly": null}} -> LocalOnly (an enumeration may be a one-key map)

#include "broker/config/json_reader/value_kinds.hpp"
#include "config/settings.hpp"
#include "config/users_json.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"

namespace vantrel::config {
namespace {

namespace qj = quenlo::json;
namespace kind = qj::kind;
using qj::field;
using quenlo::broker::config::json_reader::unit_enum;

const qj::RecordSpec<BrokerTlsSettings>& tls_spec() {
    using T = BrokerTlsSettings;
    static const qj::RecordSpec<T> spec(
        "BrokerTlsSettings", {
                                 field("enabled", &T::enabled, kind::boolean, qj::keep_initial),
                                 field("port", &T::port, kind::u16, qj::keep_initial),
                                 field("certfile", &T::certfile, kind::string, qj::keep_initial),
                                 field("keyfile", &T::keyfile, kind::string, qj::keep_initial),
                                 field("cacertfile", &T::cacertfile, kind::string, qj::keep_initial),
                                 field("verify_peer", &T::verify_peer, kind::boolean, qj::keep_initial),
                                 field("fail_if_no_peer_cert", &T::fail_if_no_peer_cert, kind::boolean,
                                       qj::keep_initial),
                             });
    return spec;
}

const qj::RecordSpec<BrokerBridgeSettings>& bridge_spec() {
    using B = BrokerBridgeSettings;
    static const qj::RecordSpec<B> spec(
        "BrokerBridgeSettings", {
                                    field("enabled", &B::enabled, kind::boolean, qj::keep_initial),
                                    field("use_tls", &B::use_tls, kind::boolean, qj::keep_initial),
                                    field("ca_certfile", &B::ca_certfile, kind::string, qj::keep_initial),
                                    field("host", &B::host, kind::string, qj::keep_initial),
                                    field("port", &B::port, kind::u16, qj::keep_initial),
                                    field("proto", &B::proto, unit_enum<BridgeProto>(), qj::keep_initial),
                                    field("client_id", &B::client_id, kind::string, qj::keep_initial),
                                    field("username", &B::username, kind::string, qj::keep_initial),
                                    field("password", &B::password, kind::string, qj::keep_initial),
                                    field("forward_topic", &B::forward_topic, kind::string, qj::keep_initial),
                                    field("subscription_topic", &B::subscription_topic, kind::string,
                                          qj::keep_initial),
                                });
    return spec;
}

const qj::RecordSpec<StandaloneBrokerConfig>& settings_spec() {
    using S = StandaloneBrokerConfig;
    static const qj::RecordSpec<S> spec(
        "StandaloneBrokerConfig",
        {
            field("language", &S::language, kind::string, qj::keep_initial),
            field("auto_start", &S::auto_start, kind::boolean, qj::keep_initial),
            field("bind_mode", &S::bind_mode, unit_enum<BindMode>(), qj::keep_initial),
            field("mqtt_port", &S::mqtt_port, kind::u16, qj::keep_initial),
            field("websocket_enabled", &S::websocket_enabled, kind::boolean, qj::keep_initial),
            field("websocket_port", &S::websocket_port, kind::u16, qj::keep_initial),
            field("websocket_tls_enabled", &S::websocket_tls_enabled, kind::boolean, qj::keep_initial),
            field("websocket_tls_port", &S::websocket_tls_port, kind::u16, qj::keep_initial),
            field("require_auth", &S::require_auth, kind::boolean, qj::keep_initial),
            // A hand-written file without the key keeps nothing across restarts.
            field("persist_retained", &S::persist_retained, kind::boolean, qj::or_value(false)),
            field("storage_dir", &S::storage_dir, kind::optional(kind::string), qj::keep_initial),
            field("tls", &S::tls, kind::record(tls_spec()), qj::keep_initial),
            field("bridge", &S::bridge, kind::record(bridge_spec()), qj::keep_initial),
            field("users", &S::users, kind::list(kind::record(user_spec())), qj::keep_initial),
        });
    return spec;
}

}  // namespace

qj::ReadResult<StandaloneBrokerConfig> StandaloneBrokerConfig::deserialize(qj::JsonTextReader& reader) {
    return settings_spec().read(reader);
}

qj::ReadResult<StandaloneBrokerConfig> StandaloneBrokerConfig::from_json_value(qj::Value value) {
    return settings_spec().read(std::move(value));
}

}  // namespace vantrel::config
