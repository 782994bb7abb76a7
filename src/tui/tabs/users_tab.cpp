/*
 * Draws the Users tab as two boxes, the list on the left and the selected user's details on the
 * right. draw_users_tab first settles how many users fit and where the list starts, and only then
 * builds the lines and records the hit areas, so all three agree. The selection in app.users_row
 * may point past the list, in which case the details show a hint instead. Drawing leaves the users
 * alone; in the app it changes the scroll offset users_first and the hit areas.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "config/accounts.hpp"
#include "config/text.hpp"
#include "term/term_names.hpp"
#include "term/text.hpp"
#include "term/widgets.hpp"
#include "tui/render/palette.hpp"
#include "tui/tabs/tab_bodies.hpp"

namespace vantrel::tui {
namespace {

// The editor line under the list while a user is added, renamed or given a
// password; a password shows one "*" a byte and never itself.
std::optional<Line> editor_item(const TuiApp& app) {
    if (!app.edit) return std::nullopt;
    const auto& l = app.lang;
    std::string prompt;
    std::string text = app.edit->text;
    switch (app.edit->field) {
        case EditField::NewUser: prompt = l.users_prompt_new; break;
        case EditField::RenameUser: prompt = l.users_prompt_rename; break;
        case EditField::UserPassword:
            prompt = l.users_prompt_password;
            // `text` is a copy, so masking it leaves the typed password in app.edit ready for the
            // commit.
            text.assign(text.size(), '*');
            break;
        // An editor open on another field has no line in this list.
        default: return std::nullopt;
    }
    return Line(fmt::format("{}: [{}_]", prompt, text), fg_on_bg(COLOR_BRIGHT, COLOR_EDIT_BG));
}

// The users from `first` on, as many as `rows` hold, then the editor line.
std::vector<Line> list_items(const TuiApp& app, std::size_t first, std::size_t rows) {
    const auto& users = app.settings.users;
    std::vector<Line> items;
    for (std::size_t i = first; i < users.size() && i < first + rows; ++i) {
        const auto& u = users[i];
        // `i` counts from the start of the whole list, as users_row does, so the mark stays on its
        // user while the list scrolls.
        const bool selected = i == app.users_row;
        const bool has_password = config::has_password(u, app.settings.bridge.client_id);
        // An enabled user who may only read shows "[ON ] [R-]". The space after ON makes it as
        // wide as OFF, which keeps the columns in line.
        items.push_back(Line(
            {
                {fmt::format("{}{} ", selected ? "▸ " : "  ", pad_chars(u.username, 20)),
                 fg_only(selected ? COLOR_BRIGHT : COLOR_TEXT)},
                {fmt::format("[{}] [{}{}] ", u.enabled ? "ON " : "OFF", u.can_read ? "R" : "-", u.can_write ? "W" : "-"),
                 fg_only(COLOR_LABEL)},
                {has_password ? app.lang.users_has_password : app.lang.users_no_password, fg_only(COLOR_DIM)},
            },
            Style{.bg = selected ? COLOR_SELECT_BG : COLOR_BG}));
    }
    if (users.empty()) items.push_back(Line(app.lang.users_empty, fg_only(COLOR_DIM)));
    if (auto editor = editor_item(app)) items.push_back(std::move(*editor));
    return items;
}

// "alice smith" -> "alice_smith", as the ACL file names the user.
std::string acl_name(std::string_view name) {
    // Reading by words treats a run of whitespace as one gap and drops it at both ends, so " a  b
    // " becomes "a_b".
    std::istringstream words{std::string(name)};
    std::string word;
    std::string out;
    while (words >> word) out += (out.empty() ? "" : "_") + word;
    return out;
}

// Cuts the two translated key lines into single hints. Text up to the first colon is a heading and
// is dropped, so "Keys: a add | d delete" gives "a add" and "d delete". A line without a colon is
// used whole.
std::vector<std::string> key_hints(const TuiApp& app) {
    std::vector<std::string> pieces;
    for (const std::string* text : {&app.lang.users_keys_1, &app.lang.users_keys_2}) {
        std::string_view rest = *text;
        if (const auto colon = rest.find(':'); colon != std::string_view::npos) rest.remove_prefix(colon + 1);
        while (true) {
            const auto bar = rest.find('|');
            // After the last bar `bar` is npos and substr takes all that remains, so the final
            // piece is stored before the loop ends.
            const std::string_view piece = config::trim(rest.substr(0, bar));
            // Doubled or trailing bars leave blank pieces, which would otherwise take up a cell in
            // the hint table.
            if (!piece.empty()) pieces.emplace_back(piece);
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
    }
    return pieces;
}

std::vector<Line> detail_lines(const TuiApp& app) {
    const auto& l = app.lang;
    std::vector<Line> lines;
    lines.push_back(Line(
        fmt::format("{}: {}", l.users_auth_mode, app.settings.require_auth ? l.users_auth_req : l.users_auth_anon),
        fg_only(COLOR_TEXT)));
    lines.emplace_back();
    const auto field = [&](const std::string& label, std::string_view value, Rgb colour) {
        lines.push_back(Line(fmt::format("{}: {}", pad_chars(label, 14), value), fg_only(colour)));
    };
    // The check guards the index below: users_row can lie past the end when the list is empty or
    // has shrunk.
    if (app.users_row < app.settings.users.size()) {
        const auto& u = app.settings.users[app.users_row];
        field(l.users_field_login, u.username, COLOR_BRIGHT);
        field(l.users_field_status, u.enabled ? l.users_active : l.users_disabled, COLOR_TEXT);
        field(l.users_field_read, u.can_read ? l.users_allowed : l.users_denied, COLOR_LABEL);
        field(l.users_field_write, u.can_write ? l.users_allowed : l.users_denied, COLOR_LABEL);
        const bool has_password = config::has_password(u, app.settings.bridge.client_id);
        field(l.users_field_password, has_password ? l.users_pwd_argon2 : l.users_pwd_missing, COLOR_TEXT);
        lines.emplace_back();
        lines.push_back(Line(l.users_acl_rules, fg_only(COLOR_DIM)));
        if (u.enabled) {
            const std::string name = acl_name(u.username);
            // Both rights are tested first, because a user holding both would otherwise match the
            // read branch. A user with neither still gets a line, saying "deny".
            const char* rights = u.can_read && u.can_write ? "readwrite"
                                 : u.can_read              ? "read"
                                 : u.can_write             ? "write"
                                                           : "deny";
            lines.push_back(Line(fmt::format("   user {} topic # permission {}", name, rights), fg_only(COLOR_TEXT)));
            // In MQTT the filter # does not match topics that begin with $, so reading $SYS takes
            // a rule of its own. A user who may only write gets none.
            if (u.can_read) {
                lines.push_back(Line(fmt::format("   user {} topic $SYS/# permission read", name), fg_only(COLOR_TEXT)));
            }
        } else {
            lines.push_back(Line(l.users_acl_disabled, fg_only(COLOR_DIM)));
        }
    } else {
        lines.push_back(Line(l.users_select_hint, fg_only(COLOR_DIM)));
    }
    lines.emplace_back();
    const auto hints = key_hints(app);
    // Hints go two to a line. With five of them the third line has just its left half, which is
    // why the right one is checked for.
    for (std::size_t i = 0; i < hints.size(); i += 2) {
        std::vector<Span> spans{{fmt::format(" {}", pad_chars(hints[i], 18)), fg_only(COLOR_LABEL)}};
        if (i + 1 < hints.size()) spans.push_back({fmt::format("│ {}", hints[i + 1]), fg_only(COLOR_DIM)});
        lines.push_back(Line(std::move(spans)));
    }
    lines.emplace_back();
    for (const std::string* hint : {&l.users_hint_import, &l.users_hint_merge, &l.users_hint_clipboard}) {
        lines.push_back(Line(*hint, fg_only(COLOR_DIM)));
    }
    return lines;
}

}  // namespace

void draw_users_tab(Buffer& buf, Rect area, TuiApp& app) {
    const auto halves = split(area, Direction::Horizontal, {Percentage(55), Percentage(45)});
    const Rect box = halves[0];
    const std::size_t count = app.settings.users.size();
    const Rect list = Block{.title = fmt::format("{}({}) ", app.lang.users_title, count),
                            .border_style = fg_on_bg(COLOR_BRIGHT), .bg = COLOR_BG}
                          .render(buf, box);
    // The list scrolls just far enough to keep the selection on screen, with a
    // row kept for the editor while it is open.
    const std::size_t rows = list.height > (app.edit ? 1u : 0u) ? list.height - (app.edit ? 1u : 0u) : 0;
    // A reference into the app, so the offset carries over from one frame to the next.
    std::size_t& first = app.users_first;
    // Pulls the offset back when the list got shorter or the box taller, so no blank lines appear
    // while users are hidden above. With 12 users and 5 rows it is at most 7.
    first = std::min(first, count > rows ? count - rows : 0);
    // With no rows the step below would put `first` one past the selection, and a selection
    // outside the list has nothing to scroll to.
    if (rows > 0 && app.users_row < count) {
        // With 5 rows, `first` at 2 and user 9 selected, this gives 9 + 1 - 5 = 5, so users 5 to 9
        // are shown.
        if (app.users_row >= first + rows) first = app.users_row + 1 - rows;
        if (app.users_row < first) first = app.users_row;
    }
    render_list(buf, list, list_items(app, first, rows));
    // Covers the same users that list_items drew, so a click lands on the user seen there. The
    // editor line gets no area.
    for (std::size_t i = 0; i < rows && first + i < count; ++i) {
        // The width is tested before subtracting, as a negative result would wrap to a huge value
        // in the cast.
        app.hit_areas.push_back(HitArea{
            .kind = HitKind::UserRow,
            .value = first + i,
            .rect = clamp_hit_rect({static_cast<std::uint16_t>(box.x + 1), static_cast<std::uint16_t>(box.y + 1 + i),
                                    static_cast<std::uint16_t>(box.width > 2 ? box.width - 2 : 0), 1})});
    }

    const Rect details = Block{.title = app.lang.user_details_title, .border_style = fg_on_bg(COLOR_BORDER),
                               .bg = COLOR_BG}
                             .render(buf, halves[1]);
    Paragraph{.lines = detail_lines(app), .wrap = true}.render(buf, details);
}

}  // namespace vantrel::tui
