/*
 * Feeds single events into the dispatcher and checks the state they leave, without a terminal or
 * the timed loop. The fixture starts attached, so requests land in the scripted daemon and can be
 * counted. Flags such as `quit` and `kill_confirm` only change state here and end nothing, so
 * tests raise or lower them by hand between steps.
 */
#include "tui/event_loop.hpp"

#include <gtest/gtest.h>

#include "tui/render/frame.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

namespace req = control::request;
namespace resp = control::response;
using testing::make_app;
using testing::ScriptedDaemon;

struct Loop : ::testing::Test {
    ScriptedDaemon daemon;
    // Built from `daemon`, and therefore declared after it: members are initialised in the order
    // of declaration.
    DaemonLink link = daemon.link(true);
    TuiApp app = make_app();

    // Passes no screen size, so the cat is left out and mouse events go straight to the wheel and
    // the clicked areas.
    bool send(const Event& e) { return dispatch_event(e, app, link); }
    MouseEvent left_click(std::uint16_t col, std::uint16_t row) {
        return {MouseKind::Press, MouseButton::Left, col, row, 0};
    }
};

TEST_F(Loop, CtrlCQuitsInEveryStateButNotWithUpperCaseC) {
    // With the question open, the capital C is swallowed as an unknown answer, while Ctrl+c must
    // still get past it.
    app.kill_confirm = true;
    send(key_char('C', kCtrl));
    EXPECT_FALSE(app.quit);
    send(key_char('c', kCtrl));
    EXPECT_TRUE(app.quit);
}

TEST_F(Loop, KeysByTab) {
    send(key_f(2));
    EXPECT_EQ(app.tab, kTabConsole);
    // On other tabs these two keys quit and ask to stop the daemon; here they must arrive as text.
    send(key_char('q'));
    send(key_char(U'Л'));
    EXPECT_EQ(app.console_input, "qЛ");
    EXPECT_FALSE(app.quit);
    send(key_f(1));
    EXPECT_EQ(app.tab, kTabInfo);
    send(key_char('j'));
    send(key(KeyCode::Down));
    send(key_char('k'));
    // Two steps down and one up.
    EXPECT_EQ(app.info_scroll, 1u);
    // The small letter is not a shortcut; only the capital one is.
    send(key_char(U'л'));
    EXPECT_FALSE(app.kill_confirm);
    send(key_char('K'));
    EXPECT_TRUE(app.kill_confirm);
    // Asking sends nothing; the request waits for the answer.
    EXPECT_TRUE(daemon.sent.empty());
    send(key_f(7));  // swallowed by the open confirmation
    EXPECT_EQ(app.tab, kTabInfo);
}

// As the hints say: Tab and 1..6 switch tabs outside the Console and outside
// an edit; on the Console and in an edit they are typed.
TEST_F(Loop, TabAndDigitsSwitchTabsOutsideTheConsoleAndEdits) {
    send(key(KeyCode::Tab));
    EXPECT_EQ(app.tab, kTabConsole);
    send(key(KeyCode::Tab));
    send(key_char('3'));
    EXPECT_EQ(app.tab, kTabConsole);
    EXPECT_EQ(app.console_input, "3");
    // Goes to tab 5, the last one, from which Tab has to wrap to 0.
    send(key_f(6));
    send(key(KeyCode::Tab));
    EXPECT_EQ(app.tab, kTabInfo);  // round again
    send(key_char('3'));
    EXPECT_EQ(app.tab, kTabUsers);
    send(key(KeyCode::Tab));
    EXPECT_EQ(app.tab, kTabSettings);
    send(key_char('6'));
    EXPECT_EQ(app.tab, kTabHelp);
    // Neither may switch: 7 lies past the sixth tab, and a digit with Alt is not a plain digit.
    send(key_char('7'));
    send(key_char('1', kAlt));
    EXPECT_EQ(app.tab, kTabHelp);
    send(key_char('1'));
    EXPECT_EQ(app.tab, kTabInfo);
    app.tab = kTabUsers;
    app.edit = EditState{.field = EditField::NewUser};
    send(key_char('5'));
    send(key(KeyCode::Tab));
    EXPECT_EQ(app.tab, kTabUsers);
    // The digit was typed and Tab ignored, so the editor's text holds just the 5.
    EXPECT_EQ(app.edit->text, "5");
}

TEST_F(Loop, EscQuitsOnTheConsoleAndQOnOtherTabs) {
    app.tab = kTabConsole;
    send(key(KeyCode::Esc));
    EXPECT_TRUE(app.quit);
    // Nothing lowers the flag by itself, so the second half needs it cleared.
    app.quit = false;
    app.tab = kTabAbout;
    send(key_char('q'));
    EXPECT_TRUE(app.quit);
}

TEST_F(Loop, TheStopConfirmation) {
    app.kill_confirm = true;
    EXPECT_TRUE(send(key_char('x')));  // swallowed, still redrawn
    EXPECT_TRUE(app.kill_confirm);
    send(key_char('q'));
    EXPECT_FALSE(app.kill_confirm);
    EXPECT_FALSE(app.quit);

    app.kill_confirm = true;
    daemon.answers = {resp::Ok{"bye"}};
    send(key_char('Y'));
    EXPECT_TRUE(std::holds_alternative<req::Shutdown>(daemon.sent.at(0)));
    EXPECT_FALSE(app.kill_confirm);
    EXPECT_FALSE(app.quit);
    EXPECT_FALSE(link.connected);

    // With no daemon attached the confirmation quits.
    app.kill_confirm = true;
    // The link was detached by the shutdown above, so this yes has no daemon to stop.
    send(key_char(U'д'));
    EXPECT_TRUE(app.quit);
}

TEST_F(Loop, PasteJoinsLinesIntoTheConsoleInputOnly) {
    // Sent on the Info tab with no editor open, where a paste has nowhere to go.
    send(PasteEvent{"ignored"});
    EXPECT_EQ(app.console_input, "");
    app.tab = kTabConsole;
    send(PasteEvent{"user add\r\nbob"});
    EXPECT_EQ(app.console_input, "user addbob");
}

TEST_F(Loop, WheelScrollsByTab) {
    app.tab = kTabAbout;
    EXPECT_FALSE(send(MouseEvent{MouseKind::WheelDown}));
    app.tab = kTabConsole;
    for (int i = 0; i < 4; ++i) app.push_log("x");
    send(MouseEvent{MouseKind::WheelDown});
    send(MouseEvent{MouseKind::WheelDown});
    // From 0 to 3, then to 6, which is cut to the 5 lines in the log; one notch up gives 2.
    EXPECT_EQ(app.console_scroll, 5u);  // at most the number of lines
    send(MouseEvent{MouseKind::WheelUp});
    EXPECT_EQ(app.console_scroll, 2u);
    app.tab = kTabInfo;
    send(MouseEvent{MouseKind::WheelUp});
    // Already at the top: the unsigned position must stay 0 and not wrap.
    EXPECT_EQ(app.info_scroll, 0u);
}

TEST_F(Loop, ClicksHitTheLastAreaThatHoldsThePointer) {
    // The areas cover columns 0 to 9 and 5 to 14. Column 6 lies in both and goes to the later one,
    // column 1 only in the first, column 15 in neither.
    app.hit_areas = {HitArea{HitKind::Tab, 2, 0, {0, 0, 10, 3}}, HitArea{HitKind::Tab, 5, 0, {5, 0, 10, 3}}};
    app.edit = EditState{};
    send(left_click(6, 1));
    EXPECT_EQ(app.tab, 5);
    EXPECT_FALSE(app.edit);
    send(left_click(15, 1));  // x + width is outside
    EXPECT_EQ(app.tab, 5);
    // Aimed at the first area, so a right press treated like a left one would change the tab to 2.
    send(MouseEvent{MouseKind::Press, MouseButton::Right, 1, 1, 0});
    EXPECT_EQ(app.tab, 5);
    send(left_click(1, 1));
    EXPECT_EQ(app.tab, 2);
}

TEST_F(Loop, ClicksOnTheDrawnFrame) {
    Buffer buf({0, 0, 120, 24});
    // Drawing is what fills `hit_areas`; without it the clicks below would hit nothing. Their
    // columns follow from the layout at a width of 120.
    draw_frame(buf, buf.area(), app, link.connected, link.broker_running);
    send(left_click(15, 1));  // the second tab
    EXPECT_EQ(app.tab, kTabConsole);
    send(left_click(100, 1));  // Kill daemon
    EXPECT_TRUE(app.kill_confirm);
    app.kill_confirm = false;
    send(left_click(113, 2));  // Exit
    EXPECT_TRUE(app.quit);
}

}  // namespace
}  // namespace vantrel::tui
