// Control-protocol lines to values, values to lines, and the exact refusals.
#include "control/ctl_protocol.hpp"

#include <gtest/gtest.h>

namespace vantrel::control {
namespace {

using config::StandaloneBrokerConfig;

const std::string kToken = "kvh_ABCDEFGHJKLMNPQRSTUVWX";

// The second element is inserted as raw JSON, so a string must bring its own quotes. No newline is
// added; tests that compare with encoded lines append it.
std::string with_token(std::string_view second) { return "[\"" + kToken + "\"," + std::string(second) + "]"; }

StandaloneBrokerConfig sample_settings() {
    StandaloneBrokerConfig s;
    s.language = "de";
    s.mqtt_port = 2883;
    s.storage_dir = "/var/lib/брокер";
    s.bridge.host = "up.example";
    // The plain password stays empty because the writer leaves passwords out; with one set, the
    // decoded settings would not equal the original in the round-trip tests.
    s.users.push_back({.username = "bob", .password = "", .password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA",
                       .enabled = false, .can_read = true, .can_write = false});
    return s;
}

TEST(CtlProtocol, RequestLinesDecodeToRequests) {
    struct Case {
        std::string second;
        CtlRequest expected;
    };
    const std::vector<Case> cases = {
        {"\"Ping\"", request::Ping{}},
        {"{\"Ping\":null}", request::Ping{}},
        {"\"Shutdown\"", request::Shutdown{}},
        {"{\"GetState\":{\"since_log_seq\":42,\"known_settings_rev\":3}}", request::GetState{42, 3}},
        {"{\"GetState\":[5,2]}", request::GetState{5, 2}},
        {"{\"GetState\":{\"known_settings_rev\":2,\"extra\":true,\"since_log_seq\":18446744073709551615}}",
         request::GetState{UINT64_MAX, 2}},
        {"{\"Exec\":\"user add bob \\u0070w\"}", request::Exec{"user add bob pw"}},
        {"{\"Exec\":\"lang Русский\"}", request::Exec{"lang Русский"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        // The blanks in front and the CR LF behind check that surrounding white space does not
        // disturb decoding.
        auto d = decode_request(" \t" + with_token(c.second) + "\r\n");
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->token, kToken);
        EXPECT_EQ(d->request, c.expected);
    }
}

// The texts are compared whole, positions included. Columns count from 1 and mark the last
// character read or the offending one: in ["t","Ping",3] the 3 is character 13, and in the
// GetState case with one field the error sits at the inner closing brace, character 36. Column 0
// means the refusal came before anything was consumed, as for an empty line or a leading brace.
TEST(CtlProtocol, RequestLineRefusals) {
    struct Case {
        std::string line;
        std::string error;
    };
    // Shared by the string form and the object form, which differ just in the column: the object's
    // brace moves the closing quote of the name from 13 to 14.
    const std::string unknown = "unknown variant `Reboot`, expected one of `Ping`, `GetState`, `Start`, `Stop`, "
                                "`Restart`, `Save`, `Shutdown`, `SetSettings`, `Exec`";
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":1}", "invalid type: map, expected a tuple of size 2 at line 1 column 0"},
        {"\"Ping\"", "invalid type: string \"Ping\", expected a tuple of size 2 at line 1 column 6"},
        {"[\"t\"]", "invalid length 1, expected a tuple of size 2 at line 1 column 5"},
        {"[\"t\",\"Ping\",3]", "trailing characters at line 1 column 13"},
        {"[\"t\",\"Ping\"] x", "trailing characters at line 1 column 14"},
        {"[7,\"Ping\"]", "invalid type: integer `7`, expected a string at line 1 column 2"},
        {"[\"t\",\"Reboot\"]", unknown + " at line 1 column 13"},
        {"[\"t\",{\"Reboot\":1}]", unknown + " at line 1 column 14"},
        {"[\"t\",\"GetState\"]", "invalid type: unit variant, expected struct variant at line 1 column 15"},
        {"[\"t\",\"Exec\"]", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
        {"[\"t\",\"SetSettings\"]", "invalid type: unit variant, expected newtype variant at line 1 column 18"},
        {"[\"t\",{\"GetState\":5}]",
         "invalid type: integer `5`, expected struct variant CtlRequest::GetState at line 1 column 18"},
        {"[\"t\",{\"GetState\":{\"since_log_seq\":5}}]", "missing field `known_settings_rev` at line 1 column 36"},
        {"[\"t\",{\"GetState\":{\"since_log_seq\":5,\"since_log_seq\":6}}]",
         "duplicate field `since_log_seq` at line 1 column 51"},
        {"[\"t\",{\"GetState\":[5]}]",
         "invalid length 1, expected struct variant CtlRequest::GetState with 2 elements at line 1 column 20"},
        {"[\"t\",{\"GetState\":[-1,2]}]", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {"[\"t\",{\"Exec\":5}]", "invalid type: integer `5`, expected a string at line 1 column 14"},
        {"[\"t\",{\"Ping\":1}]", "invalid type: integer `1`, expected unit at line 1 column 14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto d = decode_request(c.line);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.error);
    }
}

TEST(CtlProtocol, DeepNestingIsRefusedByTheReader) {
    // Inside a member that is skipped, so only the nesting limit can refuse it.
    std::string deep = "[\"t\",{\"GetState\":{\"x\":" + std::string(200, '[') + std::string(200, ']') +
                       ",\"since_log_seq\":1,\"known_settings_rev\":1}}]";
    // The brackets balance and both required fields are present, so without the nesting limit this
    // line would decode.
    auto d = decode_request(deep);
    ASSERT_FALSE(d);
    // Compares the start of the message alone, which leaves the position open.
    EXPECT_TRUE(d.error().starts_with("recursion limit exceeded")) << d.error();
}

TEST(CtlProtocol, RequestsRoundTripThroughTheirLines) {
    // One request for each alternative of CtlRequest; an added alternative belongs here too. The
    // Exec text holds quotes, a backslash and a newline, the characters that would break the line
    // if they were not escaped.
    const std::vector<CtlRequest> requests = {
        request::Ping{},          request::GetState{42, 3}, request::Start{},    request::Stop{},
        request::Restart{},       request::Save{},          request::Shutdown{}, request::SetSettings{sample_settings()},
        request::Exec{"set tls_cert /a b/\"c\"\\d\n"},
    };
    for (const auto& r : requests) {
        // The quote inside the token checks that the token is escaped like any other string.
        std::string line = encode_request("tok\"en", r);
        SCOPED_TRACE(line);
        ASSERT_TRUE(line.ends_with("\n"));
        // The first newline found must be the last character, which proves that the one in the
        // Exec text was written as an escape.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
        auto d = decode_request(line);
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(d->token, "tok\"en");
        EXPECT_EQ(d->request, r);
    }
    // A round trip would still pass if writer and reader changed in the same way, so the exact
    // bytes are pinned here as well.
    EXPECT_EQ(encode_request(kToken, request::Ping{}), with_token("\"Ping\"") + "\n");
    EXPECT_EQ(encode_request("k", request::GetState{42, 3}),
              "[\"k\",{\"GetState\":{\"since_log_seq\":42,\"known_settings_rev\":3}}]\n");
    EXPECT_EQ(encode_request("k", request::Exec{"status"}), "[\"k\",{\"Exec\":\"status\"}]\n");
}

TEST(CtlProtocol, SettingsTravelWithoutPlainPasswords) {
    auto s = sample_settings();
    // Set on the copy after sample_settings has left it empty, so the search below has something
    // to find if the writer ever emitted it.
    s.users[0].password = "secret-pw";
    std::string line = encode_request("k", request::SetSettings{s});
    EXPECT_EQ(line.find("secret-pw"), std::string::npos);
    // Pins that the settings object sits directly under the variant name in compact form. The
    // sample does not set auto_start, so the true comes from the default.
    EXPECT_TRUE(line.starts_with("[\"k\",{\"SetSettings\":{\"language\":\"de\",\"auto_start\":true,"));
}

TEST(CtlProtocol, ResponsesRoundTripAndLookAsDocumented) {
    response::State state;
    state.running = true;
    state.settings_rev = 3;
    // 2.5 has an exact binary form, so comparing the decoded value with == is fair.
    state.telemetry.in_per_sec = 2.5;
    state.new_logs = {"Брокер остановлен", "tab\tline"};
    state.total_logs = 57;
    // Two states are tested: this copy gets the optional members filled, while the first keeps
    // them empty and so exercises null.
    response::State with_settings = state;
    with_settings.settings = sample_settings();
    with_settings.last_error = "Брокер остановлен с ошибкой: x";
    with_settings.served = sample_settings();
    // A served configuration carries no accounts, so the sample is brought into the form a daemon
    // would send.
    with_settings.served->users.clear();

    const std::vector<CtlResponse> responses = {
        response::Pong{}, state, with_settings, response::Ok{"started"}, response::Err{"invalid control token"},
        response::Exec{true, {"OK: started"}}, response::Exec{false, {}},
    };
    for (const auto& r : responses) {
        std::string line = encode_response(r);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        auto d = decode_response(line);
        ASSERT_TRUE(d) << d.error();
        EXPECT_EQ(*d, r);
    }
    EXPECT_EQ(encode_response(response::Pong{}), "\"Pong\"\n");
    EXPECT_EQ(encode_response(response::Ok{"started"}), "{\"Ok\":\"started\"}\n");
    EXPECT_EQ(encode_response(response::Exec{true, {"OK: started"}}),
              "{\"Exec\":{\"ok\":true,\"lines\":[\"OK: started\"]}}\n");
    // The state line is checked at its two ends, leaving most of the telemetry between them to its
    // own writer. The tab must come out as \t while the Cyrillic text stays as it is.
    const std::string state_line = encode_response(state);
    EXPECT_TRUE(state_line.starts_with("{\"State\":{\"running\":true,\"settings\":null,\"settings_rev\":3,"
                                       "\"telemetry\":{\"clients_now\":0,"))
        << state_line;
    EXPECT_TRUE(state_line.ends_with(",\"new_logs\":[\"Брокер остановлен\",\"tab\\tline\"],\"total_logs\":57,"
                                     "\"last_error\":null,\"served\":null}}\n"))
        << state_line;
}

TEST(CtlProtocol, ResponseLineReadingRules) {
    std::string telemetry;
    // Telemetry is a required member, so a default snapshot is written by the real writer instead
    // of being spelled out here.
    telemetry::write_json({}, telemetry);
    // Leaves out settings, last_error and served, which must then read as empty, and adds an
    // unknown member that must be skipped.
    const std::string no_settings = "{\"State\":{\"running\":false,\"settings_rev\":1,\"telemetry\":" + telemetry +
                                    ",\"new_logs\":[],\"total_logs\":0,\"other\":[1]}}";
    auto d = decode_response(no_settings);
    ASSERT_TRUE(d) << d.error();
    // Stops the test if another alternative was decoded, since std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<response::State>(*d));
    EXPECT_FALSE(std::get<response::State>(*d).settings);
    EXPECT_FALSE(std::get<response::State>(*d).last_error);
    EXPECT_FALSE(std::get<response::State>(*d).served);

    // The array form assigns by position: false goes to ok, the inner list to lines.
    auto arr = decode_response("{\"Exec\":[false,[\"a\"]]}");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(*arr, CtlResponse(response::Exec{false, {"a"}}));

    struct Case {
        std::string line;
        std::string error;
    };
    // With just "running" given, the missing field reported is settings_rev and not settings,
    // because settings may be absent. In the array form a short list is refused even so: three of
    // eight elements give "invalid length 3", reported at the closing bracket, character 22.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\"Hello\"", "unknown variant `Hello`, expected one of `Pong`, `State`, `Ok`, `Err`, `Exec` at line 1 column 7"},
        {"{\"State\":{\"running\":true}}", "missing field `settings_rev` at line 1 column 25"},
        {"{\"State\":[true,null,1]}",
         "invalid length 3, expected struct variant CtlResponse::State with 8 elements at line 1 column 22"},
        {"{\"State\":\"x\"}", "invalid type: string \"x\", expected struct variant CtlResponse::State at line 1 column 12"},
        {"{\"Exec\":{\"ok\":true}}", "missing field `lines` at line 1 column 19"},
        {"{\"Exec\":[true]}",
         "invalid length 1, expected struct variant CtlResponse::Exec with 2 elements at line 1 column 14"},
        {"{\"Exec\":1}", "invalid type: integer `1`, expected struct variant CtlResponse::Exec at line 1 column 9"},
        {"\"Ok\"", "invalid type: unit variant, expected newtype variant at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = decode_response(c.line);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace vantrel::control
