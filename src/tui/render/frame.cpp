/*
 * Redraws the whole terminal screen from the application state and, in the same pass, rebuilds the
 * list of clickable rectangles. draw_frame clears the old areas, checks the size, splits the
 * screen into four rows and hands each to a helper or to the shown tab's own drawing function. At
 * most one overlay then goes on top. Both the buffer and app.hit_areas are filled in drawing
 * order, so later symbols overwrite earlier ones and the overlay's areas come after those of the
 * tab bar. Text is measured in display columns, not bytes, throughout.
 */
#include "tui/render/frame.hpp"

#include <cmath>
#include <fmt/format.h>

#include "config/text.hpp"
#include "telemetry/format_bytes.hpp"
#include "term/term_names.hpp"
#include "term/text.hpp"
#include "term/widgets.hpp"
#include "tui/render/cat_draw.hpp"
#include "tui/render/dialog.hpp"
#include "tui/render/donate_dialog.hpp"
#include "tui/render/file_picker_view.hpp"
#include "tui/render/palette.hpp"
#include "tui/tabs/tab_bodies.hpp"

namespace vantrel::tui {
namespace {

using telemetry::format_bytes;

// Positions are worked out as int and then cast to uint16_t. Without this floor, a button that
// does not fit would turn -1 into column 65535.
int clamp0(int v) { return v < 0 ? 0 : v; }

// Strips the outer square brackets and blanks from the text and pads it with one blank each side,
// so "[ Exit ]" and "Exit" both give " Exit ".
std::string exit_label(std::string_view text) {
    std::string_view t = config::trim(text);
    while (t.starts_with('[')) t.remove_prefix(1);
    while (t.ends_with(']')) t.remove_suffix(1);
    return fmt::format(" {} ", config::trim(t));
}

// A three-row box around `label` at (x, y): the tab bar's construction.
void draw_tab_box(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view label, Style label_style,
                  bool open_below) {
    const Style line = fg_on_bg(COLOR_BORDER);
    const auto w = static_cast<std::uint16_t>(display_width(label));
    buf.set_symbol(x, y, "╭", line);
    buf.set_symbol(x, y + 1, "│", line);
    // The bottom row lies on the tab bar's rule. An open box ends in corners with blanks between
    // them, so it runs into the body below; a closed one joins the rule with "┴". The box is two
    // columns wider than its label, which is the width the callers use for spacing and hit areas.
    buf.set_symbol(x, y + 2, open_below ? "╯" : "┴", line);
    for (std::uint16_t i = 0; i < w; ++i) {
        buf.set_symbol(x + 1 + i, y, "─", line);
        buf.set_symbol(x + 1 + i, y + 2, open_below ? " " : "─", line);
    }
    buf.set_string(x + 1, y + 1, label, label_style, w);
    buf.set_symbol(x + 1 + w, y, "╮", line);
    buf.set_symbol(x + 1 + w, y + 1, "│", line);
    buf.set_symbol(x + 1 + w, y + 2, open_below ? "╰" : "┴", line);
}

void push_hit(TuiApp& app, HitKind kind, Rect r, std::uint8_t tab = 0) {
    app.hit_areas.push_back(HitArea{kind, tab, 0, clamp_hit_rect(r)});
}

// Lays out from the right edge inwards: Exit, the daemon button, then the status text. The tabs
// come from the left and take what remains.
void draw_tab_bar(Buffer& buf, Rect bar, TuiApp& app, bool connected, bool running) {
    const auto& lang = app.lang;
    const int x = bar.x;
    const int y = bar.y;
    const int right = bar.right();

    const std::string exit_text = exit_label(lang.btn_exit);
    const int we = static_cast<int>(display_width(exit_text));
    // The box needs we + 2 columns and the third extra one stays free at the right edge. The
    // daemon button below uses the same sum to keep one column between the two boxes.
    const int exit_x = clamp0(right - (we + 3));
    const std::string& daemon_text = connected ? lang.btn_kill_daemon : lang.btn_start_daemon;
    const int wd = static_cast<int>(display_width(daemon_text));
    const int daemon_x = clamp0(exit_x - (wd + 3));

    const std::string* labels[6] = {&lang.tab_sysinfo, &lang.tab_console, &lang.tab_users,
                                    &lang.tab_settings, &lang.tab_about, &lang.tab_help};
    int label_sum = 0;
    for (const auto* l : labels) label_sum += static_cast<int>(display_width(*l));
    // The 14 is two border columns for each of the six tabs, one column of left margin and one
    // spare. A longer status is chosen only if t plus its width stays below daemon_x, which is the
    // same test as the last tab passing the check in the loop below. So the status shrinks before
    // a tab is dropped.
    const int t = x + label_sum + 14;

    const std::string& word = running ? lang.status_running : lang.status_stopped;
    const std::string prefix = connected ? "[DAEMON] " : "";
    const std::string mark = app.dirty ? "*" : "";
    const std::string medium = fmt::format(" {}● {}{} ", prefix, word, mark);
    std::string status_text = fmt::format(" ● {}{} ", word, mark);
    // The uptime is offered only while running; a stopped broker chooses between the medium and
    // the short text.
    if (running) {
        const std::string longer = fmt::format(" {}● {} | {} {}{} ", prefix, word, lang.status_up,
                                               format_duration(app.telemetry.broker_uptime_secs), mark);
        if (t + static_cast<int>(display_width(longer)) < daemon_x) {
            status_text = longer;
        } else if (t + static_cast<int>(display_width(medium)) < daemon_x) {
            status_text = medium;
        }
    } else if (t + static_cast<int>(display_width(medium)) < daemon_x) {
        status_text = medium;
    }
    const int status_x = clamp0(daemon_x - (static_cast<int>(display_width(status_text)) + 1));

    const Style line = fg_on_bg(COLOR_BORDER);
    // The rule has to come before the boxes, whose feet overwrite it. Drawn afterwards, it would
    // close the shown tab's opening and erase the joints.
    for (int cx = x; cx < right; ++cx) buf.set_symbol(static_cast<std::uint16_t>(cx), y + 2, "─", line);

    int tx = x + 1;
    for (std::uint8_t i = 0; i < 6; ++i) {
        const int w = static_cast<int>(display_width(*labels[i]));
        // Stops at the first tab that would touch the status text, so tabs disappear from the
        // right, even when the shown tab is among them.
        if (tx + w + 2 >= status_x) break;
        const bool shown = app.tab == i;
        draw_tab_box(buf, static_cast<std::uint16_t>(tx), static_cast<std::uint16_t>(y), *labels[i],
                     fg_on_bg(shown ? COLOR_BRIGHT : COLOR_LABEL), shown);
        push_hit(app, HitKind::Tab,
                 {static_cast<std::uint16_t>(tx), static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(w + 2), 3}, i);
        tx += w + 2;
    }

    buf.set_string(static_cast<std::uint16_t>(status_x), y + 1, status_text,
                   fg_on_bg(running ? COLOR_BRIGHT : COLOR_ALERT));

    draw_tab_box(buf, static_cast<std::uint16_t>(daemon_x), static_cast<std::uint16_t>(y), daemon_text,
                 fg_on_bg(connected ? COLOR_ALERT : COLOR_BRIGHT), false);
    draw_tab_box(buf, static_cast<std::uint16_t>(exit_x), static_cast<std::uint16_t>(y), exit_text,
                 fg_on_bg(COLOR_TEXT, COLOR_SELECT_BG), false);
    // These two follow the tabs, in the order daemon then Exit; the frame tests look them up by
    // that position.
    push_hit(app, connected ? HitKind::KillDaemon : HitKind::StartDaemon,
             {static_cast<std::uint16_t>(daemon_x), static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(wd + 2), 3});
    push_hit(app, HitKind::Exit,
             {static_cast<std::uint16_t>(exit_x), static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(we + 2), 3});
}

void draw_status_box(Buffer& buf, Rect area, const TuiApp& app, bool running) {
    const Rect inner = Block{.border_style = fg_on_bg(COLOR_BORDER), .bg = COLOR_BG}.render(buf, area);
    const auto& t = app.telemetry;
    const auto& listening = app.listening(running);
    const Line line({
        {fmt::format(" Bind: {}:{} ", config::bind_address(listening.bind_mode), listening.mqtt_port),
         fg_only(COLOR_TEXT)},
        {fmt::format("| {}: ", app.lang.clients_label), fg_only(COLOR_DIM)},
        {fmt::format("{} (max {}, total {}) ", t.clients_now, t.clients_max, t.clients_total), fg_only(COLOR_BRIGHT)},
        {fmt::format("| {}: ", app.lang.speed_label), fg_only(COLOR_DIM)},
        {fmt::format("↓{:.0f}/s ({}) ↑{:.0f}/s ({}) ", t.in_per_sec, t.msgs_in, t.out_per_sec, t.msgs_out),
         fg_only(COLOR_LABEL)},
        {fmt::format("| {}: ", app.lang.traffic_label), fg_only(COLOR_DIM)},
        {fmt::format("↓{} ↑{}", format_bytes(t.bytes_in), format_bytes(t.bytes_out)), fg_only(COLOR_TEXT)},
    });
    // On a narrow screen the line is cut at the box's inner width, so the traffic figures at its
    // end are lost first.
    if (!inner.empty()) buf.set_line(inner.x, inner.y, line, inner.width);
}

// Returns a reference into app.lang, valid only as long as that pack is unchanged. An unlisted tab
// value falls back to the system info hint, matching the default branch in draw_frame.
const std::string& tab_hint(const TuiApp& app) {
    switch (app.tab) {
        case kTabConsole: return app.lang.hint_console;
        case kTabUsers: return app.lang.hint_users;
        case kTabSettings: return app.lang.hint_server;
        case kTabAbout: return app.lang.hint_about;
        case kTabHelp: return app.lang.hint_help;
        default: return app.lang.hint_sysinfo;
    }
}

void draw_too_small(Buffer& buf, Rect area) {
    buf.set_style(area, fg_on_bg(COLOR_TEXT));
    const std::string notice =
        fmt::format("{}×{} < {}×{}", area.width, area.height, kMinFrameWidth, kMinFrameHeight);
    const auto w = static_cast<std::uint16_t>(display_width(notice));
    // Centres the notice when it fits: at 39 columns the 13-column "39×30 < 40×16" starts at (39 -
    // 13) / 2 = 13. Otherwise it starts at the left edge and is clipped, which also keeps the
    // difference from going negative.
    const std::uint16_t x = area.width > w ? area.x + (area.width - w) / 2 : area.x;
    buf.set_string(x, area.y + area.height / 2, notice, fg_on_bg(COLOR_ALERT), area.width);
}

}  // namespace

std::string fit_status(std::string_view status, std::size_t width) {
    std::string line;
    bool blank = false;
    for (const char c : status) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            // A blank is only remembered here and written before the next visible character.
            // Leading blanks are dropped because the line is still empty, and trailing ones
            // because nothing follows. Going byte by byte is fine for UTF-8, as these ASCII values
            // do not occur inside a multibyte character.
            blank = !line.empty();
            continue;
        }
        if (blank) line += ' ';
        blank = false;
        line += c;
    }
    if (display_width(line) <= width) return line;

    const std::string_view gap = " … ";
    // For 21 columns of text in a width of 20, the gap takes 3 and leaves 17: 8 for the head and 9
    // for the tail.
    const std::size_t room = width > display_width(gap) ? width - display_width(gap) : 0;
    const auto parts = graphemes(line);
    // The end gets the larger half: it says what became of the broker.
    std::size_t head_room = room / 2, tail_room = room - head_room;
    std::string head, tail;
    for (const auto& g : parts) {
        // Cuts between graphemes, so a wide character that would only half fit is left out whole.
        if (g.width > head_room) break;
        head_room -= g.width;
        head += g.text;
    }
    // The tail is gathered from the last grapheme backwards and then reversed. The pointers refer
    // into parts, which must not change until the tail is built.
    std::vector<const Grapheme*> end;
    for (auto it = parts.rbegin(); it != parts.rend() && it->width <= tail_room; ++it) {
        tail_room -= it->width;
        end.push_back(&*it);
    }
    for (auto it = end.rbegin(); it != end.rend(); ++it) tail += (*it)->text;
    return head + std::string(gap) + tail;
}

std::string format_duration(std::uint64_t secs) {
    // 90061 seconds gives 25:01:01. The hour field grows past two digits when needed.
    return fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
}

void draw_frame(Buffer& buf, Rect area, TuiApp& app, bool connected, bool broker_running) {
    // Cleared before the size check, so that a terminal shrunk below the minimum keeps no areas
    // from the previous frame.
    app.hit_areas.clear();
    area = area.intersect(buf.area());
    if (area.width < kMinFrameWidth || area.height < kMinFrameHeight) {
        draw_too_small(buf, area);
        return;
    }
    buf.set_style(area, Style{.fg = std::nullopt, .bg = COLOR_BG});
    // A broker counts as running only while the daemon is reachable. The info tab alone receives
    // the two flags separately.
    const bool running = connected && broker_running;
    // The fixed rows and the body's minimum add up to 3 + 3 + 8 + 2 = 16, which is
    // kMinFrameHeight; change them together.
    const auto rows = split(area, Direction::Vertical, {Length(3), Length(3), Min(8), Length(2)});
    draw_tab_bar(buf, rows[0], app, connected, running);
    draw_status_box(buf, rows[1], app, running);
    switch (app.tab) {
        case kTabConsole: draw_console_tab(buf, rows[2], app); break;
        case kTabSettings: draw_settings_tab(buf, rows[2], app, running); break;
        case kTabUsers: draw_users_tab(buf, rows[2], app); break;
        case kTabAbout: draw_about_tab(buf, rows[2], app); break;
        case kTabHelp: draw_help_tab(buf, rows[2], app); break;
        default: draw_info_tab(buf, rows[2], app, connected, broker_running); break;
    }
    const Rect footer = rows[3];
    // Two columns are kept for the blanks around the status, so a 40-column screen leaves 38 for
    // the text.
    const std::size_t room = footer.width > 2 ? footer.width - 2u : 0u;
    buf.set_string(footer.x, footer.y, fmt::format(" {} ", fit_status(app.status, room)), fg_on_bg(COLOR_BRIGHT),
                   footer.width);
    buf.set_string(footer.x, footer.y + 1, tab_hint(app), fg_on_bg(COLOR_DIM), footer.width);
    // Overlays are drawn last to cover the body. The order of the tests is their priority if
    // several flags are set, and the cat appears only when none is open.
    if (app.picker) {
        draw_file_picker(buf, app, area);
    } else if (app.kill_confirm) {
        draw_kill_confirm(buf, app, area, running);
    } else if (app.donate_open) {
        draw_donate_dialog(buf, app, area);
    } else {
        draw_cat(buf, area, app);
    }
}

}  // namespace vantrel::tui
