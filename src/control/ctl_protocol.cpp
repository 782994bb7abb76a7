/*
 * Turns control requests and responses into single JSON text lines and back. Writing appends
 * directly to one string: a visitor picks the branch for the variant's alternative and the helpers
 * add the pieces. Reading is driven by tables: record and enum specs name the accepted variants
 * and fields, and the JSON layer follows them and produces the error texts. Both directions spell
 * the same names separately, so a renamed or added variant or field has to be changed in the
 * writer and in its spec together. The specs are built on first use and then shared by later
 * decodes.
 */
#include "control/ctl_protocol.hpp"

#include "broker/config/json_text.hpp"
#include "config/text.hpp"
#include "json/enumeration.hpp"
#include "json/record.hpp"

namespace vantrel::control {
namespace {

namespace json = quenlo::json;
namespace kind = quenlo::json::kind;
using quenlo::broker::config::append_json_string;
using config::StandaloneBrokerConfig;

// ---- writing

void append_strings(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    // The comma goes before each item but the first, so an empty list gives [] and {"a","b"} gives
    // ["a","b"].
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        append_json_string(out, items[i]);
    }
    out += ']';
}

// {"Name":
void open_variant(std::string& out, std::string_view name) {
    // Leaves the object open, so the caller must append the closing brace after the value. The
    // name is written without escaping, which holds because the callers pass plain literal names.
    out += "{\"";
    out += name;
    out += "\":";
}

void append_request(std::string& out, const CtlRequest& req) {
    std::visit(
        [&out]<class T>(const T& r) {
            if constexpr (std::is_same_v<T, request::Ping>) {
                out += "\"Ping\"";
            } else if constexpr (std::is_same_v<T, request::GetState>) {
                open_variant(out, "GetState");
                // The first closing brace ends the fields and the second ends the object begun by
                // open_variant. Both counters are written as decimal integers, so the full 64-bit
                // range survives.
                out += "{\"since_log_seq\":" + std::to_string(r.since_log_seq) +
                       ",\"known_settings_rev\":" + std::to_string(r.known_settings_rev) + "}}";
            } else if constexpr (std::is_same_v<T, request::Start>) {
                out += "\"Start\"";
            } else if constexpr (std::is_same_v<T, request::Stop>) {
                out += "\"Stop\"";
            } else if constexpr (std::is_same_v<T, request::Restart>) {
                out += "\"Restart\"";
            } else if constexpr (std::is_same_v<T, request::Save>) {
                out += "\"Save\"";
            } else if constexpr (std::is_same_v<T, request::Shutdown>) {
                out += "\"Shutdown\"";
            } else if constexpr (std::is_same_v<T, request::SetSettings>) {
                open_variant(out, "SetSettings");
                r.settings.serialize(out);
                out += '}';
            } else {
                // The last branch takes whatever the tests above did not name, today just Exec. A
                // new request type needs its own branch before it.
                open_variant(out, "Exec");
                append_json_string(out, r.line);
                out += '}';
            }
        },
        req);
}

void append_state(std::string& out, const response::State& s) {
    open_variant(out, "State");
    out += "{\"running\":";
    out += s.running ? "true" : "false";
    out += ",\"settings\":";
    // An absent value is written as an explicit null, not left out, so the line carries the same
    // members whatever the state holds. The reader turns null back into an empty optional, here
    // and for last_error and served.
    if (s.settings) {
        s.settings->serialize(out);
    } else {
        out += "null";
    }
    out += ",\"settings_rev\":" + std::to_string(s.settings_rev);
    out += ",\"telemetry\":";
    telemetry::write_json(s.telemetry, out);
    out += ",\"new_logs\":";
    append_strings(out, s.new_logs);
    out += ",\"total_logs\":" + std::to_string(s.total_logs);
    out += ",\"last_error\":";
    if (s.last_error) {
        append_json_string(out, *s.last_error);
    } else {
        out += "null";
    }
    out += ",\"served\":";
    if (s.served) {
        s.served->serialize(out);
    } else {
        out += "null";
    }
    // One brace closes the State fields, the other the variant object around them.
    out += "}}";
}

// ---- reading

// The settings record as a value kind of the JSON layer.
struct SettingsKind {
    using value_type = StandaloneBrokerConfig;
    // Reads the settings straight from the text being parsed; the overload below takes a value
    // that is already parsed and consumes it. Both hand over to the settings type, so its own
    // rules and messages apply inside a control line.
    json::ReadResult<StandaloneBrokerConfig> read(json::JsonTextReader& r) const {
        return StandaloneBrokerConfig::deserialize(r);
    }
    json::ReadResult<StandaloneBrokerConfig> read(json::Value&& v) const {
        return StandaloneBrokerConfig::from_json_value(std::move(v));
    }
};

const json::RecordSpec<request::GetState>& get_state_spec() {
    using G = request::GetState;
    // The field order matters beyond the messages: a request may give the fields as an array, and
    // then they are matched by position, so {"GetState":[5,2]} means since_log_seq 5 and
    // known_settings_rev 2.
    static const auto spec = json::RecordSpec<G>::struct_variant(
        "CtlRequest", "GetState",
        {json::field("since_log_seq", &G::since_log_seq, kind::u64),
         json::field("known_settings_rev", &G::known_settings_rev, kind::u64)});
    return spec;
}

const json::EnumSpec<CtlRequest>& request_spec() {
    // The names appear in the "expected one of" part of an unknown-variant error in the order
    // listed here, so reordering them changes that text. Each entry carries either a ready value
    // or a function that wraps the decoded payload in a CtlRequest.
    static const json::EnumSpec<CtlRequest> spec({
        json::unit_variant<CtlRequest>("Ping", request::Ping{}),
        json::struct_variant<CtlRequest>("GetState", get_state_spec(), [](request::GetState g) { return CtlRequest(g); }),
        json::unit_variant<CtlRequest>("Start", request::Start{}),
        json::unit_variant<CtlRequest>("Stop", request::Stop{}),
        json::unit_variant<CtlRequest>("Restart", request::Restart{}),
        json::unit_variant<CtlRequest>("Save", request::Save{}),
        json::unit_variant<CtlRequest>("Shutdown", request::Shutdown{}),
        json::newtype_variant<CtlRequest>("SetSettings", SettingsKind{},
                                          [](StandaloneBrokerConfig s) {
                                              return CtlRequest(request::SetSettings{std::move(s)});
                                          }),
        json::newtype_variant<CtlRequest>("Exec", kind::string,
                                          [](std::string line) { return CtlRequest(request::Exec{std::move(line)}); }),
    });
    return spec;
}

const json::RecordSpec<response::State>& state_spec() {
    using S = response::State;
    // Eight fields, in the order append_state writes them, which is also the order for the array
    // form. Those marked none_if_missing may be absent and then stay empty; leaving out one of the
    // others is an error.
    static const auto spec = json::RecordSpec<S>::struct_variant(
        "CtlResponse", "State",
        {
            json::field("running", &S::running, kind::boolean),
            json::field("settings", &S::settings, kind::optional(SettingsKind{}), json::none_if_missing),
            json::field("settings_rev", &S::settings_rev, kind::u64),
            json::field("telemetry", &S::telemetry, kind::record(telemetry::telemetry_snapshot_spec())),
            json::field("new_logs", &S::new_logs, kind::list(kind::string)),
            json::field("total_logs", &S::total_logs, kind::u64),
            json::field("last_error", &S::last_error, kind::optional(kind::string), json::none_if_missing),
            json::field("served", &S::served, kind::optional(SettingsKind{}), json::none_if_missing),
        });
    return spec;
}

const json::RecordSpec<response::Exec>& exec_spec() {
    using E = response::Exec;
    static const auto spec = json::RecordSpec<E>::struct_variant(
        "CtlResponse", "Exec",
        {json::field("ok", &E::ok, kind::boolean), json::field("lines", &E::lines, kind::list(kind::string))});
    return spec;
}

const json::EnumSpec<CtlResponse>& response_spec() {
    static const json::EnumSpec<CtlResponse> spec({
        json::unit_variant<CtlResponse>("Pong", response::Pong{}),
        json::struct_variant<CtlResponse>("State", state_spec(),
                                          [](response::State s) { return CtlResponse(std::move(s)); }),
        json::newtype_variant<CtlResponse>("Ok", kind::string,
                                           [](std::string t) { return CtlResponse(response::Ok{std::move(t)}); }),
        json::newtype_variant<CtlResponse>("Err", kind::string,
                                           [](std::string t) { return CtlResponse(response::Err{std::move(t)}); }),
        json::struct_variant<CtlResponse>("Exec", exec_spec(),
                                          [](response::Exec e) { return CtlResponse(std::move(e)); }),
    });
    return spec;
}

template <class K>
std::expected<typename K::value_type, std::string> read_line(std::string_view line, const K& k) {
    // The white space goes before parsing, so the columns in error messages count from the first
    // character of the trimmed text, not of the line as received.
    auto v = json::read_whole_text(config::trim(line), k);
    if (!v) return std::unexpected(v.error().to_string());
    return std::move(*v);
}

}  // namespace

std::string encode_request(std::string_view token, const CtlRequest& req) {
    std::string out = "[";
    append_json_string(out, token);
    out += ',';
    append_request(out, req);
    // The newline ends the request for the receiver. Line breaks inside the token or the payload
    // are escaped by the JSON string writer, so this is the sole raw one.
    out += "]\n";
    return out;
}

std::string encode_response(const CtlResponse& resp) {
    std::string out;
    std::visit(
        [&out]<class T>(const T& r) {
            if constexpr (std::is_same_v<T, response::Pong>) {
                out += "\"Pong\"";
            } else if constexpr (std::is_same_v<T, response::State>) {
                append_state(out, r);
            } else if constexpr (std::is_same_v<T, response::Ok>) {
                open_variant(out, "Ok");
                append_json_string(out, r.text);
                out += '}';
            } else if constexpr (std::is_same_v<T, response::Err>) {
                open_variant(out, "Err");
                append_json_string(out, r.text);
                out += '}';
            } else {
                open_variant(out, "Exec");
                // The opening text covers both fields up to the list; with ok true and one line
                // "OK: started" the result is {"Exec":{"ok":true,"lines":["OK: started"]}}.
                out += r.ok ? "{\"ok\":true,\"lines\":" : "{\"ok\":false,\"lines\":";
                append_strings(out, r.lines);
                out += "}}";
            }
        },
        resp);
    out += '\n';
    return out;
}

std::expected<DecodedRequest, std::string> decode_request(std::string_view line) {
    // A request is an array of exactly two elements, token first. The token is just decoded here;
    // comparing it with the expected one is left to the caller.
    static const auto line_kind = kind::pair(kind::string, kind::enumeration(request_spec()));
    auto pair = read_line(line, line_kind);
    if (!pair) return std::unexpected(std::move(pair.error()));
    return DecodedRequest{std::move(pair->first), std::move(pair->second)};
}

std::expected<CtlResponse, std::string> decode_response(std::string_view line) {
    return read_line(line, kind::enumeration(response_spec()));
}

}  // namespace vantrel::control
