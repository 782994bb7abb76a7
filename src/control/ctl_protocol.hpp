#pragma once
// The control protocol between the daemon and the programs that steer it: one
// request line from the client, one response line back, one TCP connection
// each, on 127.0.0.1.
//
//   request   ["kvh_...","Ping"]\n
//             ["kvh_...",{"GetState":{"since_log_seq":42,"known_settings_rev":3}}]\n
//             ["kvh_...",{"Exec":"status"}]\n
//   response  "Pong"\n   {"Ok":"started"}\n   {"Err":"invalid control token"}\n
//             {"Exec":{"ok":true,"lines":["OK: started"]}}\n
//             {"State":{"running":true,"settings":null,"settings_rev":3,"telemetry":{...},
//                       "new_logs":["..."],"total_logs":57,"last_error":null,"served":{...}}}\n
//
// A variant without data is its name as a string; one with data an object with
// one member named after it. Lines are compact JSON, UTF-8, escaped only where
// JSON must escape. Decoding follows the strict JSON reader's rules and messages
// ("unknown variant `X`, expected one of `Ping`, ...", "missing field `...`",
// "invalid length 1, expected a tuple of size 2", each " at line L column C").
//
// The settings travel in the settings file's compact form; users' plain
// passwords never do (the writer leaves them out).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/settings.hpp"
#include "telemetry/telemetry_snapshot.hpp"

namespace vantrel::control {

namespace request {
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct GetState {
    std::uint64_t since_log_seq = 0;       // first log line the client has not seen
    std::uint64_t known_settings_rev = 0;  // 0: the client holds no settings
    bool operator==(const GetState&) const = default;
};
struct Start {
    bool operator==(const Start&) const = default;
};
struct Stop {
    bool operator==(const Stop&) const = default;
};
struct Restart {
    bool operator==(const Restart&) const = default;
};
struct Save {
    bool operator==(const Save&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
struct SetSettings {
    config::StandaloneBrokerConfig settings;
    bool operator==(const SetSettings&) const = default;
};
struct Exec {
    std::string line;  // one console command line
    bool operator==(const Exec&) const = default;
};
}  // namespace request

using CtlRequest = std::variant<request::Ping, request::GetState, request::Start, request::Stop, request::Restart,
                                request::Save, request::Shutdown, request::SetSettings, request::Exec>;

namespace response {
struct Pong {
    bool operator==(const Pong&) const = default;
};
struct State {
    bool running = false;
    std::optional<config::StandaloneBrokerConfig> settings;  // only when the client's revision is stale
    std::uint64_t settings_rev = 0;
    telemetry::TelemetrySnapshot telemetry;
    std::vector<std::string> new_logs;
    std::uint64_t total_logs = 0;
    std::optional<std::string> last_error;
    // While a broker runs: the settings it was started with (no accounts),
    // which may differ from `settings` until the next restart.
    std::optional<config::StandaloneBrokerConfig> served;
    bool operator==(const State&) const = default;
};
struct Ok {
    std::string text;
    bool operator==(const Ok&) const = default;
};
struct Err {
    std::string text;
    bool operator==(const Err&) const = default;
};
struct Exec {
    bool ok = false;
    std::vector<std::string> lines;
    bool operator==(const Exec&) const = default;
};
}  // namespace response

using CtlResponse = std::variant<response::Pong, response::State, response::Ok, response::Err, response::Exec>;

struct DecodedRequest {
    std::string token;
    CtlRequest request;
};

// The request line, ending with "\n".
std::string encode_request(std::string_view token, const CtlRequest& request);
// The response line, ending with "\n".
std::string encode_response(const CtlResponse& response);

// A line as read (surrounding white space allowed). Errors are the reader's
// message with its position: "missing field `known_settings_rev` at line 1 column 52".
std::expected<DecodedRequest, std::string> decode_request(std::string_view line);
std::expected<CtlResponse, std::string> decode_response(std::string_view line);

}  // namespace vantrel::control
