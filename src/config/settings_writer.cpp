// The two text forms of the settings. One writer serves both: the compact form
// is the pretty form without line breaks, indentation and the blank after ":".
//
//   {                              {"language":"en","auto_start":true,...,"users":[]}
//     "language": "en",
//     ...
//     "tls": {
//       "enabled": false,
//       ...
//     },
//     "users": []
//   }
//
// Strings use the configuration's JSON string escapes (json_text.hpp):
// quotation mark, reverse solidus and control characters only; "/" and
// non-ASCII bytes are copied.

#include <cstdint>
#include <string>
#include <string_view>

#include "broker/config/json_text.hpp"
#include "broker/config/variant_names.hpp"
#include "config/settings.hpp"
#include "config/text.hpp"

namespace vantrel::config {
namespace {

using quenlo::broker::config::append_json_string;
using quenlo::broker::config::variant_name;

class Writer {
public:
    Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    void begin_object() {
        out_ += '{';
        ++level_;
        first_ = true;
    }
    void end_object() {
        --level_;
        if (!first_) newline();
        out_ += '}';
        first_ = false;
    }
    void key(std::string_view name) {
        separator();
        append_json_string(out_, name);
        out_ += pretty_ ? ": " : ":";
    }

    void member(std::string_view name, std::string_view text) {
        key(name);
        append_json_string(out_, text);
    }
    void member(std::string_view name, bool value) {
        key(name);
        out_ += value ? "true" : "false";
    }
    void member(std::string_view name, std::uint16_t value) {
        key(name);
        out_ += std::to_string(value);
    }
    void optional_member(std::string_view name, const std::optional<std::string>& text) {
        key(name);
        if (text) {
            append_json_string(out_, *text);
        } else {
            out_ += "null";
        }
    }

    // A list of objects; `write_element` writes one element's members.
    template <class T, class Fn>
    void array_member(std::string_view name, const std::vector<T>& items, Fn write_element) {
        key(name);
        out_ += '[';
        if (items.empty()) {
            out_ += ']';
            return;
        }
        ++level_;
        first_ = true;
        for (const auto& item : items) {
            separator();
            begin_object();
            write_element(item);
            end_object();
        }
        --level_;
        newline();
        out_ += ']';
    }

private:
    // Before a member or element: "," unless it is the first, then the line break
    // and the indentation of the current level.
    void separator() {
        if (!first_) out_ += ',';
        first_ = false;
        newline();
    }
    void newline() {
        if (!pretty_) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    }

    std::string& out_;
    bool pretty_;
    int level_ = 0;
    bool first_ = true;
};

void write_tls(Writer& w, const BrokerTlsSettings& tls) {
    w.member("enabled", tls.enabled);
    w.member("port", tls.port);
    w.member("certfile", tls.certfile);
    w.member("keyfile", tls.keyfile);
    w.member("cacertfile", tls.cacertfile);
    w.member("verify_peer", tls.verify_peer);
    w.member("fail_if_no_peer_cert", tls.fail_if_no_peer_cert);
}

void write_bridge(Writer& w, const BrokerBridgeSettings& b) {
    w.member("enabled", b.enabled);
    w.member("use_tls", b.use_tls);
    w.member("ca_certfile", b.ca_certfile);
    w.member("host", b.host);
    w.member("port", b.port);
    w.member("proto", variant_name(b.proto));
    w.member("client_id", b.client_id);
    w.member("username", b.username);
    w.member("password", b.password);
    w.member("forward_topic", b.forward_topic);
    w.member("subscription_topic", b.subscription_topic);
}

// A plain `password` is written only where there is no hash to keep instead:
// an account the loader refused to hash (settings_file.hpp) keeps what the file
// held rather than losing its credential.
void write_user(Writer& w, const BrokerUser& u) {
    w.member("username", u.username);
    if (keeps_plain_password(u)) w.member("password", u.password);
    w.member("password_hash", u.password_hash);
    w.member("enabled", u.enabled);
    w.member("can_read", u.can_read);
    w.member("can_write", u.can_write);
}

void write_settings(Writer& w, const StandaloneBrokerConfig& s) {
    w.begin_object();
    w.member("language", s.language);
    w.member("auto_start", s.auto_start);
    w.member("bind_mode", variant_name(s.bind_mode));
    w.member("mqtt_port", s.mqtt_port);
    w.member("websocket_enabled", s.websocket_enabled);
    w.member("websocket_port", s.websocket_port);
    w.member("websocket_tls_enabled", s.websocket_tls_enabled);
    w.member("websocket_tls_port", s.websocket_tls_port);
    w.member("require_auth", s.require_auth);
    w.member("persist_retained", s.persist_retained);
    w.optional_member("storage_dir", s.storage_dir);
    w.key("tls");
    w.begin_object();
    write_tls(w, s.tls);
    w.end_object();
    w.key("bridge");
    w.begin_object();
    write_bridge(w, s.bridge);
    w.end_object();
    w.array_member("users", s.users, [&w](const BrokerUser& u) { write_user(w, u); });
    w.end_object();
}

}  // namespace

std::string StandaloneBrokerConfig::serialize_pretty() const {
    std::string out;
    Writer w(out, true);
    write_settings(w, *this);
    return out;
}

void StandaloneBrokerConfig::serialize(std::string& out) const {
    Writer w(out, false);
    write_settings(w, *this);
}

bool keeps_plain_password(const BrokerUser& user) { return !user.password.empty() && trim(user.password_hash).empty(); }

StandaloneBrokerConfig StandaloneBrokerConfig::redacted() const {
    StandaloneBrokerConfig copy = *this;
    if (!copy.bridge.password.empty()) copy.bridge.password = std::string(kRedactedSecret);
    for (auto& user : copy.users) {
        if (keeps_plain_password(user)) user.password = std::string(kRedactedSecret);
    }
    return copy;
}

}  // namespace vantrel::config
