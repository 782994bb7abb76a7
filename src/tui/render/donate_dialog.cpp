/*
 * Draws the support dialog and carries out its copy action. The drawing clears a centred box,
 * stacks the prompt, the address and a row of two buttons in it, and records both buttons in
 * app.hit_areas. Copying goes through the clipboard callback held by the app and reports in
 * app.status.
 */
#include "tui/render/donate_dialog.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "console_cmd/console_outcome.hpp"
#include "term/term_names.hpp"
#include "term/widgets.hpp"
#include "tui/render/dialog.hpp"
#include "tui/render/palette.hpp"

namespace vantrel::tui {

void draw_donate_dialog(Buffer& buf, TuiApp& app, Rect area) {
    // Signed arithmetic lets a tiny area go negative and fail the size test; a width of 3 gives -1
    // where an unsigned value would wrap to a huge one.
    const int wa = static_cast<int>(area.width) - 4;
    const int ha = static_cast<int>(area.height) - 4;
    if (wa < 30 || ha < 9) return;
    const auto w = static_cast<std::uint16_t>(std::min(wa, 60));
    // The smallest box of 9 rows has 7 inside its border, exactly the 2 + 2 + 3 rows laid out
    // below; at 11 rows two are left over.
    const auto h = static_cast<std::uint16_t>(std::min(ha, 11));
    const Rect box{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                   static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
    for (std::uint16_t y = box.y; y < box.bottom(); ++y) buf.set_string(box.x, y, std::string(w, ' '), {});
    const auto& l = app.lang;
    Block{.border = BorderSet::Rounded, .title = l.donate_title, .border_style = fg_on_bg(COLOR_BRIGHT),
          .title_style = fg_on_bg(COLOR_BRIGHT), .bg = COLOR_BG}
        .render(buf, box);
    const auto parts = split(box.inner(1), Direction::Vertical, {Length(2), Length(2), Length(3), Min(0)});
    std::vector<Line> prompt;
    for (const auto& line : console_cmd::split_lines(l.donate_prompt)) prompt.push_back(Line(line, fg_only(COLOR_TEXT)));
    Paragraph{.lines = std::move(prompt)}.render(buf, parts[0]);
    Paragraph{.lines = {Line(fmt::format(" {}", kDonationAddress), fg_only(COLOR_BRIGHT))}}.render(buf, parts[1]);
    const auto buttons = split(parts[2], Direction::Horizontal, {Percentage(55), Length(2), Percentage(43)});
    draw_button(buf, buttons[0], l.donate_copy_btn, true);
    draw_button(buf, buttons[2], l.donate_close_btn, false);
    app.hit_areas.push_back(HitArea{.kind = HitKind::DonateCopy, .rect = clamp_hit_rect(buttons[0])});
    // Close is recorded last, and the tests find it as the final hit area.
    app.hit_areas.push_back(HitArea{.kind = HitKind::DonateClose, .rect = clamp_hit_rect(buttons[2])});
}

void copy_donation_address(TuiApp& app) {
    app.copy_to_clipboard(kDonationAddress);
    app.status = fmt::format("{}: {}", app.lang.donate_copied_prefix, kDonationAddress);
}

}  // namespace vantrel::tui
