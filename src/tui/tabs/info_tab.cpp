/*
 * Draws the Info tab: two text panels side by side over a row of three charts. The left panel
 * shows the broker's state, listeners, accounts and paths, the right one the traffic counters and
 * the host. Each panel is a list of label and value lines built from the app's telemetry, settings
 * and language pack, and both scroll by the same offset. The charts plot the histories kept in the
 * telemetry, each on a scale of its own. Nothing in the app is changed.
 */
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "config/text.hpp"
#include "telemetry/format_bytes.hpp"
#include "term/term_names.hpp"
#include "term/text.hpp"
#include "term/widgets.hpp"
#include "tui/render/frame.hpp"
#include "tui/render/palette.hpp"
#include "tui/tabs/tab_bodies.hpp"
#include "version/version.hpp"

namespace vantrel::tui {
namespace {

using telemetry::format_bytes;

// " {label:<22}: " in the label colour, then the value.
Line styled_span(std::string_view label, std::string value) {
    return Line({{" " + pad_chars(label, 22) + ": ", fg_only(COLOR_LABEL)}, {std::move(value), fg_only(COLOR_TEXT)}});
}

// Makes a rate fit for format_bytes, dropping the fraction: 1536.7 becomes 1536.
std::uint64_t rate_count(double v) {
    // Written as a negation so that NaN, for which every comparison is false, gives 0 along with
    // zero and negative rates.
    if (!(v > 0)) return 0;
    // The literal has no exact double and rounds up to 2^64. Converting a double that large to a
    // 64-bit integer is undefined, so it is replaced by the maximum first.
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// Builds the rows in the order they are shown. `running` picks the status word and also which
// settings the listener rows are taken from.
std::vector<Line> left_lines(const TuiApp& app, bool running) {
    // The listeners as the running broker has them; the accounts as edited.
    const auto& s = app.listening(running);
    const auto& t = app.telemetry;
    const auto& l = app.lang;
    // The TCP, WebSocket, TLS and WSS rows share this address and differ in the port; the bridge
    // row shows its own host instead.
    const auto addr = config::bind_address(s.bind_mode);
    std::size_t active = 0;
    // Counts the enabled accounts for the "active / total" row: three accounts with one disabled
    // give 2 and 3.
    for (const auto& u : app.settings.users) active += u.enabled ? 1 : 0;
    // Some rows need more than their own switch. WSS is shown as off unless TLS is enabled too,
    // and the bridge is shown as off when its host is empty after trimming, even if it is enabled.
    return {
        styled_span(l.sys_status, running ? l.status_running : l.status_stopped),
        styled_span(l.sys_uptime, fmt::format("{} {} | {} {} | {} {}", l.sys_uptime_broker,
                                              format_duration(t.broker_uptime_secs), l.sys_uptime_process,
                                              format_duration(t.process_uptime_secs), l.sys_uptime_os,
                                              format_duration(t.os_uptime_secs))),
        styled_span(l.sys_tcp, fmt::format("{}:{}", addr, s.mqtt_port)),
        styled_span(l.sys_ws, s.websocket_enabled ? fmt::format("{}:{}", addr, s.websocket_port) : l.off_label),
        styled_span(l.sys_tls, s.tls.enabled ? fmt::format("{}:{} (verify_peer={})", addr, s.tls.port,
                                                           s.tls.verify_peer ? "true" : "false")
                                             : l.off_label),
        styled_span(l.sys_wss, s.tls.enabled && s.websocket_tls_enabled
                                   ? fmt::format("{}:{}", addr, s.websocket_tls_port)
                                   : l.off_label),
        styled_span(l.sys_bridge, s.bridge.enabled && !config::trim(s.bridge.host).empty()
                                      ? fmt::format("{}:{} ({})", s.bridge.host, s.bridge.port,
                                                    s.bridge.proto == config::BridgeProto::Mqtt311 ? "Mqtt311" : "Mqtt5")
                                      : l.off_label),
        styled_span(l.sys_auth, s.require_auth ? l.auth_required_val : l.auth_anonymous_val),
        styled_span(l.sys_users, fmt::format("{} {} / {} {}", active, l.sys_users_fmt_active,
                                             app.settings.users.size(), l.sys_users_fmt_total)),
        styled_span(l.sys_retained, s.persist_retained ? l.sys_retained_on : l.off_label),
        styled_span(l.sys_config_file, app.config_path.string()),
        styled_span(l.sys_runtime_dir, app.runtime_dir.string()),
    };
}

// Takes the counters from the telemetry and the process id, platform and CPU count from app.host.
// Byte rates go through rate_count first because they are floating point; the byte totals are
// passed on directly.
std::vector<Line> right_lines(const TuiApp& app) {
    const auto& t = app.telemetry;
    const auto& l = app.lang;
    // A count of 0 stands for unknown and is shown as "?".
    const unsigned cpus = app.host.cpus;
    return {
        styled_span(l.sys_clients_now, std::to_string(t.clients_now)),
        styled_span(l.sys_clients_max, std::to_string(t.clients_max)),
        styled_span(l.sys_clients_total, std::to_string(t.clients_total)),
        styled_span(l.sys_msgs_rx, std::to_string(t.msgs_in)),
        styled_span(l.sys_msgs_tx, std::to_string(t.msgs_out)),
        styled_span(l.sys_pub_rx, std::to_string(t.publish_in)),
        styled_span(l.sys_pub_tx, std::to_string(t.publish_out)),
        styled_span(l.sys_msg_rate, fmt::format("↓ {:.1f} msg/s  |  ↑ {:.1f} msg/s", t.in_per_sec, t.out_per_sec)),
        styled_span(l.sys_traffic_rate, fmt::format("↓ {}/s  |  ↑ {}/s", format_bytes(rate_count(t.bytes_in_per_sec)),
                                                    format_bytes(rate_count(t.bytes_out_per_sec)))),
        styled_span(l.sys_traffic_total, fmt::format("↓ {}  |  ↑ {}", format_bytes(t.bytes_in), format_bytes(t.bytes_out))),
        styled_span(l.sys_pid, std::to_string(app.host.pid)),
        styled_span(l.sys_platform, fmt::format("{} ({} {})", app.host.platform,
                                                cpus == 0 ? std::string("?") : std::to_string(cpus), l.sys_threads)),
        styled_span(l.sys_version, fmt::format("Vantrel v{} (by Tolvane)", version())),
    };
}

// The scroll offset goes to the paragraph alone, so the border and title stay in place while the
// text moves.
void panel(Buffer& buf, Rect area, const std::string& title, Rgb border, std::vector<Line> lines, std::uint16_t scroll) {
    const Rect inner = Block{.title = title, .border_style = fg_on_bg(border), .bg = COLOR_BG}.render(buf, area);
    Paragraph{.lines = std::move(lines), .scroll = scroll}.render(buf, inner);
}

// `max` is the value that fills the chart's height, so the caller decides whether the bars show a
// share of a fixed limit or of the series' own peak.
void chart(Buffer& buf, Rect area, const std::string& title, const std::vector<std::uint64_t>& series,
           std::uint64_t max, Rgb bars) {
    const Rect inner = Block{.title = title, .border_style = fg_on_bg(COLOR_BORDER), .bg = COLOR_BG}.render(buf, area);
    Sparkline{.data = series, .max = max, .style = fg_only(bars)}.render(buf, inner);
}

}  // namespace

void draw_info_tab(Buffer& buf, Rect area, const TuiApp& app, bool connected, bool broker_running) {
    // The charts keep six rows, borders included, and the panels get the rest.
    const auto rows = split(area, Direction::Vertical, {Min(12), Length(6)});
    const auto panels = split(rows[0], Direction::Horizontal, {Percentage(50), Percentage(50)});
    // The last chart takes 34 so that the shares add up to 100.
    const auto charts = split(rows[1], Direction::Horizontal, {Percentage(33), Percentage(33), Percentage(34)});
    const auto scroll = static_cast<std::uint16_t>(app.info_scroll & 0xFFFF);

    // A broker counts as running only while the daemon is connected, so a flag left over from a
    // lost link does not show it as running.
    panel(buf, panels[0], app.lang.sysinfo_left_title, COLOR_BRIGHT, left_lines(app, connected && broker_running), scroll);
    panel(buf, panels[1], app.lang.sysinfo_right_title, COLOR_BORDER, right_lines(app), scroll);

    const auto& t = app.telemetry;
    // CPU history is in percent, so the fixed scale of 100 keeps the bar heights comparable from
    // one moment to the next.
    chart(buf, charts[0], fmt::format(" CPU: {:.1f}% (proc {:.1f}%) ", t.sys_cpu_pct, t.proc_cpu_pct), t.cpu_history,
          100, COLOR_BRIGHT);
    // Megabytes against the machine's total; while that is unknown, against the series' peak.
    std::uint64_t ram_max = t.ram_total_mb;
    if (ram_max == 0)
        for (auto v : t.ram_history) ram_max = std::max(ram_max, v);
    chart(buf, charts[1], fmt::format(" RAM: {}/{} MB (proc {} MB) ", t.ram_used_mb, t.ram_total_mb, t.proc_ram_mb),
          t.ram_history, ram_max, COLOR_LABEL);
    // Message rates have no natural limit, so the largest value in the history sets the scale:
    // with a peak of 40, a rate of 10 reaches a quarter of the height. An empty history leaves it
    // at 0.
    std::uint64_t msg_max = 0;
    for (auto v : t.msg_rate_history) msg_max = std::max(msg_max, v);
    // The title adds both directions together, unlike the rate rows in the right panel: 1024
    // bytes/s in and 512 out read as 1.5 KB/s.
    chart(buf, charts[2],
          fmt::format(" {}: {:.0f} msg/s | {:.1f} KB/s ", app.lang.chart_traffic_prefix, t.in_per_sec + t.out_per_sec,
                      (t.bytes_in_per_sec + t.bytes_out_per_sec) / 1024),
          t.msg_rate_history, msg_max, COLOR_BRIGHT);
}

}  // namespace vantrel::tui
