/*
 * Writes a snapshot as JSON text and holds the field table by which the JSON reader builds one
 * again. write_json appends to the caller's string through the `put` overloads, where the member's
 * C++ type selects the number or array form and `key` handles commas and quotes. The table ties
 * the same names to member pointers and value kinds. The writer's list and the table must both
 * follow the struct's declaration order: the array form has no names and goes by position alone. A
 * new member therefore needs an entry at the same place in both.
 */
#include "telemetry/telemetry_snapshot.hpp"

#include <cmath>
#include <string_view>

#include "broker/config/json_text.hpp"

namespace vantrel::telemetry {
namespace {

namespace json = quenlo::json;
namespace kind = quenlo::json::kind;

// The comma goes in front of each member but the first, so nothing has to be removed at the end.
// The name is copied without escaping and must therefore contain no quotes, backslashes or control
// characters.
void key(std::string& out, std::string_view name, bool first) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
}

// Only this overload takes `first`, because the object opens with an unsigned member.
void put(std::string& out, std::string_view name, std::uint64_t v, bool first = false) {
    key(out, name, first);
    out += std::to_string(v);
}

// Chosen for every double member, so a whole rate such as 400 is written as 400.0. The finite
// check comes before formatting because the formatter's text goes into the output unchanged.
void put(std::string& out, std::string_view name, double v) {
    key(out, name, false);
    out += quenlo::broker::config::format_json_f64(std::isfinite(v) ? v : 0.0);
}

// An empty series gives [] and {0, 3} gives [0,3], oldest point first as in the struct.
void put(std::string& out, std::string_view name, const std::vector<std::uint64_t>& series) {
    key(out, name, false);
    out += '[';
    for (std::size_t i = 0; i < series.size(); ++i) {
        if (i != 0) out += ',';
        out += std::to_string(series[i]);
    }
    out += ']';
}

}  // namespace

// The string is not cleared, so the object can be placed inside a larger text that the caller is
// building.
void write_json(const TelemetrySnapshot& s, std::string& out) {
    out += '{';
    // The one call that passes `first`. If another member is put ahead of this one the flag has to
    // move with it, or the object would begin with a comma.
    put(out, "clients_now", s.clients_now, true);
    put(out, "clients_max", s.clients_max);
    put(out, "clients_total", s.clients_total);
    put(out, "msgs_in", s.msgs_in);
    put(out, "msgs_out", s.msgs_out);
    put(out, "publish_in", s.publish_in);
    put(out, "publish_out", s.publish_out);
    put(out, "bytes_in", s.bytes_in);
    put(out, "bytes_out", s.bytes_out);
    put(out, "broker_uptime_secs", s.broker_uptime_secs);
    put(out, "process_uptime_secs", s.process_uptime_secs);
    put(out, "os_uptime_secs", s.os_uptime_secs);
    put(out, "in_per_sec", s.in_per_sec);
    put(out, "out_per_sec", s.out_per_sec);
    put(out, "bytes_in_per_sec", s.bytes_in_per_sec);
    put(out, "bytes_out_per_sec", s.bytes_out_per_sec);
    put(out, "sys_cpu_pct", s.sys_cpu_pct);
    put(out, "proc_cpu_pct", s.proc_cpu_pct);
    put(out, "ram_used_mb", s.ram_used_mb);
    put(out, "ram_total_mb", s.ram_total_mb);
    put(out, "proc_ram_mb", s.proc_ram_mb);
    put(out, "cpu_history", s.cpu_history);
    put(out, "ram_history", s.ram_history);
    put(out, "msg_rate_history", s.msg_rate_history);
    put(out, "net_rate_history", s.net_rate_history);
    put(out, "bridges_configured", s.bridges_configured);
    put(out, "bridges_connected", s.bridges_connected);
    out += '}';
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Initialisation of a local static is thread-safe.
const json::RecordSpec<TelemetrySnapshot>& telemetry_snapshot_spec() {
    using T = TelemetrySnapshot;
    // One list kind serves the four history fields. As a static declared before `spec` it is built
    // first and destroyed last, so it outlives the table made from it.
    static const auto series = kind::list(kind::u64);
    static const json::RecordSpec<T> spec(
        "TelemetrySnapshot",
        {
            json::field("clients_now", &T::clients_now, kind::u64),
            json::field("clients_max", &T::clients_max, kind::u64),
            json::field("clients_total", &T::clients_total, kind::u64),
            json::field("msgs_in", &T::msgs_in, kind::u64),
            json::field("msgs_out", &T::msgs_out, kind::u64),
            json::field("publish_in", &T::publish_in, kind::u64),
            json::field("publish_out", &T::publish_out, kind::u64),
            json::field("bytes_in", &T::bytes_in, kind::u64),
            json::field("bytes_out", &T::bytes_out, kind::u64),
            json::field("broker_uptime_secs", &T::broker_uptime_secs, kind::u64),
            json::field("process_uptime_secs", &T::process_uptime_secs, kind::u64),
            json::field("os_uptime_secs", &T::os_uptime_secs, kind::u64),
            json::field("in_per_sec", &T::in_per_sec, kind::f64),
            json::field("out_per_sec", &T::out_per_sec, kind::f64),
            json::field("bytes_in_per_sec", &T::bytes_in_per_sec, kind::f64),
            json::field("bytes_out_per_sec", &T::bytes_out_per_sec, kind::f64),
            json::field("sys_cpu_pct", &T::sys_cpu_pct, kind::f64),
            json::field("proc_cpu_pct", &T::proc_cpu_pct, kind::f64),
            json::field("ram_used_mb", &T::ram_used_mb, kind::u64),
            json::field("ram_total_mb", &T::ram_total_mb, kind::u64),
            json::field("proc_ram_mb", &T::proc_ram_mb, kind::u64),
            json::field("cpu_history", &T::cpu_history, series),
            json::field("ram_history", &T::ram_history, series),
            json::field("msg_rate_history", &T::msg_rate_history, series),
            json::field("net_rate_history", &T::net_rate_history, series),
            json::field("bridges_configured", &T::bridges_configured, kind::u64),
            json::field("bridges_connected", &T::bridges_connected, kind::u64),
        });
    return spec;
}

}  // namespace vantrel::telemetry
