#pragma once
// The support dialog: a thank-you, the address to give to, and two buttons
// (copy the address to the clipboard, close). Opened by a click on the cat's
// badge.

#include <string_view>

#include "term/cell_buffer.hpp"
#include "term/term_names.hpp"
#include "tui/app_state.hpp"

namespace vantrel::tui {

// A neutral placeholder on the reserved example domain, like the About page's
// links; a build for real supporters puts its own page here.
inline constexpr std::string_view kDonationAddress = "https://example.org/vantrel/support";

// Drawn centred on `area` (at most 60 x 11); nothing on a screen under 34 x 13.
void draw_donate_dialog(Buffer& buf, TuiApp& app, Rect area);

// Puts the address on the clipboard and says so in the status line.
void copy_donation_address(TuiApp& app);

}  // namespace vantrel::tui
