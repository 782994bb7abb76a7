/*
 * Tests the support and daemon-stop dialogs as drawn frames and the support dialog's keys and
 * buttons through the event loop. The drawing tests set the open flags on the app and compare
 * golden frames or look at the hit areas. The DonateLoop fixture sends events to dispatch_event
 * and catches clipboard text in a vector.
 */
#include "tui/render/donate_dialog.hpp"

#include <gtest/gtest.h>

#include "tui/event_loop.hpp"
#include "tui/render/frame.hpp"
#include "tui/render/render_golden_for_tests.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

using testing::expect_golden;
using testing::frame;
using testing::make_app;
using testing::ScriptedDaemon;

TEST(DialogsTest, GoldensAtTwoSizesInTwoLanguages) {
    TuiApp app = make_app();
    app.donate_open = true;
    expect_golden("donate_120x32", frame(app, 120, 32));
    // Each flag is cleared before the other dialog is drawn, because a frame shows one overlay at
    // a time.
    app.donate_open = false;
    app.kill_confirm = true;
    expect_golden("kill_120x32", frame(app, 120, 32));
    app.lang = lang::LangPack::zh();
    // At 64 columns both boxes are 64 - 4 = 60 wide, which cuts the stop dialog from its wanted
    // 66.
    expect_golden("kill_64x20_zh", frame(app, 64, 20));
    app.kill_confirm = false;
    app.donate_open = true;
    expect_golden("donate_64x20_zh", frame(app, 64, 20));
}

// With both flags set the stop confirmation wins, and the cat's badge is not recorded even though
// its time is set.
TEST(DialogsTest, OnlyOneOverlayAndNoCatBeneathIt) {
    TuiApp app = make_app();
    app.kill_confirm = true;
    app.donate_open = true;
    app.cat.badge_until = CatPet::Clock::now();
    auto b = frame(app, 120, 32);
    for (const auto& h : app.hit_areas) {
        EXPECT_NE(h.kind, HitKind::DonateCopy);
        EXPECT_NE(h.kind, HitKind::DonateBadge);
    }
    app.kill_confirm = false;
    b = frame(app, 120, 32);
    ASSERT_GE(app.hit_areas.size(), 2u);
    // The dialog's areas are expected at the very end of the list, where they win over those
    // recorded earlier.
    EXPECT_EQ(app.hit_areas[app.hit_areas.size() - 2].kind, HitKind::DonateCopy);
    EXPECT_EQ(app.hit_areas.back().kind, HitKind::DonateClose);
    bool address = false;
    for (std::uint16_t y = 0; y < 32; ++y) address |= b.row_text(y).find(kDonationAddress) != std::string::npos;
    EXPECT_TRUE(address);

    // Too small an area: nothing drawn, nothing to click.
    app.hit_areas.clear();
    // 33 - 4 = 29 is one short of the 30 columns needed, so the drawing returns before it touches
    // the buffer.
    Buffer narrow({0, 0, 33, 20});
    draw_donate_dialog(narrow, app, narrow.area());
    EXPECT_TRUE(app.hit_areas.empty());
    EXPECT_EQ(narrow.row_text(10), std::string(33, ' '));
}

// daemon is declared before link because members are built in declaration order and the link is
// made from it.
struct DonateLoop : ::testing::Test {
    ScriptedDaemon daemon;
    DaemonLink link = daemon.link(true);
    TuiApp app = make_app();
    std::vector<std::string> clipboard;
    DonateLoop() {
        // The lambda keeps this, so the fixture must outlive every copy made through the app.
        app.copy_to_clipboard = [this](std::string_view t) { clipboard.emplace_back(t); };
    }
    bool send(const Event& e) { return dispatch_event(e, app, link, {0, 0, 120, 32}); }
};

TEST_F(DonateLoop, TheBadgeOpensTheDialogWhoseKeysAndButtonsWork) {
    app.cat.badge_until = CatPet::Clock::now() + std::chrono::seconds(5);
    // A hand-placed area spares drawing a frame; the click at column 101 falls within its columns
    // 100 to 117.
    app.hit_areas = {HitArea{.kind = HitKind::DonateBadge, .rect = {100, 0, 18, 1}}};
    send(MouseEvent{MouseKind::Press, MouseButton::Left, 101, 0, 0});
    EXPECT_TRUE(app.donate_open);
    EXPECT_FALSE(app.cat.badge_until);

    send(key_f(3));  // swallowed while open
    // While the dialog is open, q closes it and does not quit the program.
    send(key_char('q'));
    EXPECT_EQ(app.tab, kTabInfo);
    EXPECT_FALSE(app.donate_open);
    EXPECT_FALSE(app.quit);

    app.donate_open = true;
    send(key_char('c'));
    EXPECT_EQ(clipboard, std::vector<std::string>{std::string(kDonationAddress)});
    EXPECT_EQ(app.status, "Wallet copied to clipboard: " + std::string(kDonationAddress));
    // Copying leaves the dialog open; Esc closes it.
    EXPECT_TRUE(app.donate_open);
    send(key(KeyCode::Esc));
    EXPECT_FALSE(app.donate_open);
    EXPECT_FALSE(app.quit);

    app.donate_open = true;
    Buffer buf({0, 0, 120, 32});
    // Drawing records the buttons' real rectangles, so the click below tests the layout and the
    // event handling together.
    draw_frame(buf, buf.area(), app, true, true);
    const Rect close = app.hit_areas.back().rect;
    send(MouseEvent{MouseKind::Press, MouseButton::Left, close.x, close.y, 0});
    EXPECT_FALSE(app.donate_open);
}

}  // namespace
}  // namespace vantrel::tui
