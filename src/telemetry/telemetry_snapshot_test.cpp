// The snapshot's JSON form: written text, round trip, and the reader's refusals.
#include "telemetry/telemetry_snapshot.hpp"

#include <gtest/gtest.h>

#include "json/testing.hpp"

namespace vantrel::telemetry {
namespace {

namespace json = quenlo::json;

// Gives either the snapshot or an error whose text ends in a line and column; the tests below
// check it as a boolean before using either side.
json::ReadResult<TelemetrySnapshot> read(std::string_view text) {
    return json::read_whole_text(text, json::kind::record(telemetry_snapshot_spec()));
}

// Starts from an empty string because write_json appends.
std::string written(const TelemetrySnapshot& s) {
    std::string out;
    write_json(s, out);
    return out;
}

TEST(TelemetrySnapshotJson, WritesEveryKeyInOrderCompactly) {
    TelemetrySnapshot s;
    // Only five members differ from their defaults, so the expected text also shows the empty
    // forms: 0, 0.0 and [].
    s.clients_now = 2;
    s.in_per_sec = 400;
    s.out_per_sec = 0.1;
    s.msg_rate_history = {0, 3};
    s.bridges_configured = 1;
    EXPECT_EQ(written(s),
              "{\"clients_now\":2,\"clients_max\":0,\"clients_total\":0,\"msgs_in\":0,\"msgs_out\":0,"
              "\"publish_in\":0,\"publish_out\":0,\"bytes_in\":0,\"bytes_out\":0,\"broker_uptime_secs\":0,"
              "\"process_uptime_secs\":0,\"os_uptime_secs\":0,\"in_per_sec\":400.0,\"out_per_sec\":0.1,"
              "\"bytes_in_per_sec\":0.0,\"bytes_out_per_sec\":0.0,\"sys_cpu_pct\":0.0,\"proc_cpu_pct\":0.0,"
              "\"ram_used_mb\":0,\"ram_total_mb\":0,\"proc_ram_mb\":0,\"cpu_history\":[],\"ram_history\":[],"
              "\"msg_rate_history\":[0,3],\"net_rate_history\":[],\"bridges_configured\":1,\"bridges_connected\":0}");
}

TEST(TelemetrySnapshotJson, RoundTripsExtremeValues) {
    TelemetrySnapshot s;
    // Above 2^53 a double cannot hold every integer, so this value would change if the counters
    // passed through floating point on the way.
    s.bytes_out = UINT64_MAX;
    // The doubles cover a fraction without a finite binary form, a very small value and one above
    // 2^53. Each must come back bit for bit, since the comparison below is exact.
    s.bytes_in_per_sec = 1.0 / 3.0;
    s.sys_cpu_pct = 1e-7;
    s.proc_cpu_pct = 12345678901234567.0;
    s.net_rate_history = std::vector<std::uint64_t>(60, 7);
    auto back = read(written(s));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, s);
}

TEST(TelemetrySnapshotJson, ReaderAcceptsOtherOrdersExtraKeysIntegersAsFloatsAndTheArrayForm) {
    std::string text = written(TelemetrySnapshot{});
    // Put in_per_sec first as an integer and add an unknown key.
    text.replace(text.find("\"in_per_sec\":0.0,"), 17, "");
    // Index 1 is just behind the opening brace, and the inserted text ends in a comma so that
    // clients_now can follow. The old in_per_sec had to be cut out before, because a key given
    // twice is refused. The unknown value is nested, so skipping it means stepping over a whole
    // array and object.
    text.insert(1, "\"extra\":[1,{}],\"in_per_sec\":5,");
    auto r = read(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->in_per_sec, 5.0);

    // Values mostly equal their position, so a shifted field would show: the 2nd is clients_max,
    // the 13th in_per_sec, the 25th net_rate_history. Integers also fill the rates after 1.5.
    auto arr = read("[1,2,3,4,5,6,7,8,9,10,11,12,1.5,2,3,4,5,6,19,20,21,[1],[2],[3],[4],1,1]");
    ASSERT_TRUE(arr) << arr.error().to_string();
    EXPECT_EQ(arr->clients_max, 2u);
    EXPECT_EQ(arr->in_per_sec, 1.5);
    EXPECT_EQ(arr->net_rate_history, std::vector<std::uint64_t>{4});
    EXPECT_EQ(arr->bridges_connected, 1u);
}

TEST(TelemetrySnapshotJson, ReaderRefusals) {
    const std::string full = written(TelemetrySnapshot{});
    // Cuts from the key's opening quote through the next comma. This suits a plain number that is
    // not the last member; a series value with commas of its own would be cut in the middle.
    auto without = [&](std::string_view key) {
        std::string t = full;
        auto at = t.find("\"" + std::string(key) + "\"");
        auto comma = t.find(',', at);
        t.erase(at, comma - at + 1);
        return t;
    };
    // The 3 added to the key's length covers its two quotes and the colon. The old value ends at
    // the next comma or closing brace, so only plain numbers can be replaced.
    auto with_value = [&](std::string_view key, std::string_view value) {
        std::string t = full;
        auto at = t.find("\"" + std::string(key) + "\":") + key.size() + 3;
        t.replace(at, t.find_first_of(",}", at) - at, value);
        return t;
    };
    struct Case {
        std::string text;
        std::string message;  // before " at line ..."
    };
    // The duplicate case also lacks 26 keys, yet the duplicate is what gets reported, as it is met
    // while the keys are still being read. A float is refused for an unsigned field even when it
    // is whole, as with 5.0.
    const std::vector<Case> cases = {
        {without("proc_ram_mb"), "missing field `proc_ram_mb`"},
        {"{\"clients_now\":1,\"clients_now\":2}", "duplicate field `clients_now`"},
        {with_value("clients_now", "5.0"), "invalid type: floating point `5.0`, expected u64"},
        {with_value("clients_now", "-1"), "invalid value: integer `-1`, expected u64"},
        {with_value("in_per_sec", "null"), "invalid type: null, expected f64"},
        {"[1,2,3]", "invalid length 3, expected struct TelemetrySnapshot with 27 elements"},
        {"7", "invalid type: integer `7`, expected struct TelemetrySnapshot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read(c.text);
        ASSERT_FALSE(r);
        // Compares the message and the line but leaves the column open. Every text here is a
        // single line.
        EXPECT_TRUE(r.error().to_string().starts_with(c.message + " at line 1 column ")) << r.error().to_string();
    }
}

}  // namespace
}  // namespace vantrel::telemetry
