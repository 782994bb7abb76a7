/*
 * Checks the drawn screen by rendering an application state into a buffer and reading back its
 * symbols, colours and hit areas. Most tests start from busy_app, whose fixed telemetry makes the
 * output repeatable, then change the few fields they are about. Whole screens are compared with
 * stored goldens, while layout rules such as shrinking, clipping and button order are checked
 * directly. Several tests find the buttons by their position at the end of app.hit_areas, so the
 * order in which areas are recorded is part of what is tested.
 */
#include "tui/render/frame.hpp"

#include <gtest/gtest.h>

#include "term/term_names.hpp"
#include "term/text.hpp"
#include "tui/render/palette.hpp"
#include "tui/render/render_golden_for_tests.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

using testing::expect_golden;
using testing::frame;
using testing::make_app;

// A daemon that has run a while and moved some traffic.
TuiApp busy_app() {
    TuiApp app = make_app();
    auto& t = app.telemetry;
    t.clients_now = 3;
    t.clients_max = 5;
    t.clients_total = 12;
    t.msgs_in = 1500;
    t.msgs_out = 2900;
    t.publish_in = 700;
    t.publish_out = 1400;
    t.bytes_in = 1536;
    t.bytes_out = 3 * 1048576;
    // 90061 seconds, chosen to pass 24 hours: it must show as 25:01:01, not wrap to 01:01:01.
    t.broker_uptime_secs = 25 * 3600 + 61;
    t.process_uptime_secs = 25 * 3600 + 70;
    t.os_uptime_secs = 100000;
    // The two rates have fractions on either side of one half, so the status box rounds them to 12
    // and 25.
    t.in_per_sec = 12.4;
    t.out_per_sec = 24.6;
    t.bytes_in_per_sec = 2048.9;
    t.bytes_out_per_sec = 1024;
    t.sys_cpu_pct = 12.25;
    t.proc_cpu_pct = 1.5;
    t.ram_used_mb = 3000;
    t.ram_total_mb = 16000;
    t.proc_ram_mb = 40;
    t.cpu_history = {0, 10, 50, 100, 30, 5};
    t.ram_history = {2000, 2000, 2500, 3000};
    t.msg_rate_history = {0, 4, 8, 2, 8, 1};
    app.status = "Connected to Vantrel background daemon";
    return app;
}

std::string row(const Buffer& b, std::uint16_t y) { return b.row_text(y); }

TEST(FrameTest, InfoGoldensAtTwoSizes) {
    auto app = busy_app();
    expect_golden("info_120x32", frame(app, 120, 32, true, true));
    app.dirty = true;
    // Passes broker_running as true without a connection, so the small golden also covers the
    // stopped state, together with the unsaved mark set above.
    expect_golden("info_64x20", frame(app, 64, 20, false, true));
}

// The inner rows of the chart box whose title starts with `title`, top to
// bottom, a symbol a cell.
std::vector<std::vector<std::string>> chart_rows(const Buffer& b, std::string_view title) {
    const Rect area = b.area();
    for (std::uint16_t y = 0; y < area.height; ++y) {
        // The bound keeps every title cell read below inside the row. It counts bytes, and the
        // comparison takes one cell per byte, so the title has to be ASCII.
        for (std::uint16_t x = 0; x + title.size() + 2 < area.width; ++x) {
            if (b.at(x, y).symbol != "┌") continue;
            std::string head;
            // The title starts two cells after the corner; the cell between them is skipped.
            for (std::uint16_t i = 0; i < title.size(); ++i) head += b.at(x + 2 + i, y).symbol;
            if (head != title) continue;
            std::uint16_t right = x + 1;
            while (right < area.width && b.at(right, y).symbol != "┐") ++right;
            std::vector<std::vector<std::string>> rows;
            // Rows are collected while the left border continues, so the box's bottom corner ends
            // the loop.
            for (std::uint16_t r = y + 1; r < area.height && b.at(x, r).symbol == "│"; ++r) {
                std::vector<std::string> row;
                for (std::uint16_t c = x + 1; c < right; ++c) row.push_back(b.at(c, r).symbol);
                rows.push_back(std::move(row));
            }
            return rows;
        }
    }
    // With no matching box the result is empty, which the caller's check on the row count reports.
    return {};
}

// Used memory is drawn against the machine's total: a quarter, a half and all
// of 16000 MB, the newest at the right edge.
TEST(FrameTest, RamChartIsScaledToTheMachinesTotal) {
    auto app = busy_app();
    // With four rows for 16000 MB, each row stands for 4000: the samples fill one, two and four
    // rows. The last three columns therefore read "███" at the bottom, " ██" above it and "  █" in
    // the top two.
    app.telemetry.ram_history = {4000, 8000, 16000};
    const auto rows = chart_rows(frame(app, 120, 32, true, true), "RAM: ");
    ASSERT_EQ(rows.size(), 4u);
    const auto tail = [](const std::vector<std::string>& row) {
        // A row shorter than three cells gives an empty string, since the subtractions would wrap
        // around on an unsigned size.
        return row.size() < 3 ? std::string() : row[row.size() - 3] + row[row.size() - 2] + row.back();
    };
    EXPECT_EQ(tail(rows[0]), "  █");
    EXPECT_EQ(tail(rows[1]), "  █");
    EXPECT_EQ(tail(rows[2]), " ██");
    EXPECT_EQ(tail(rows[3]), "███");
}

TEST(FrameTest, ConsoleGoldensAtTwoSizes) {
    auto app = busy_app();
    app.tab = kTabConsole;
    // A fixed time, five seconds past midnight UTC, instead of the clock, so that the log lines
    // are the same on every run.
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(86400 * 20000 + 5));
    for (int i = 0; i < 30; ++i) app.push_log_at("line " + std::to_string(i), t0 + std::chrono::seconds(i));
    // Carries a colour sequence and a bell, so the golden also records how control characters from
    // the daemon are shown.
    app.push_log_at("[daemon] \x1b[31mred\x07", t0 + std::chrono::seconds(40));
    app.console_input = "user add alice";
    expect_golden("console_120x32", frame(app, 120, 32, true, false));
    app.console_scroll = 5;
    // Seventy characters cannot fit on one row of a 64-column screen, which exercises the taller
    // prompt box along with a scrolled log.
    app.console_input = std::string(70, 'x');
    expect_golden("console_64x20", frame(app, 64, 20, true, true));
}

// A key shown once is shown whole at 80 columns: its line wraps.
TEST(FrameTest, AConsoleLineLongerThanTheWidthWraps) {
    auto app = busy_app();
    app.tab = kTabConsole;
    const std::string key = "kvh_0123456789abcdefVgmJh";
    app.push_log("OK: kid | ключ (показывается 1 раз): " + key);
    const Buffer b = frame(app, 80, 24, true, true);
    std::string text;  // the rows inside the boxes, end to end
    for (std::uint16_t y = 0; y < 24; ++y)
        for (std::uint16_t x = 1; x + 1 < 80; ++x) text += b.at(x, y).symbol;
    EXPECT_NE(text.find(key), std::string::npos);
}

TEST(FrameTest, StatusTextShrinksInTwoStepsAndTabsDropFromTheRight) {
    auto app = busy_app();
    app.dirty = true;
    struct Case {
        std::uint16_t width;
        std::string status;
        std::size_t tabs;
    };
    // The three texts are 35, 21 and 12 columns wide. At 140 and 125 columns a shorter text is
    // enough to keep all six tabs; from 105 down the text is already at its shortest and tabs give
    // way, until at 40 only the status and the buttons remain.
    const Case cases[] = {
        {140, " [DAEMON] ● RUNNING | up 25:01:01* ", 6},
        {125, " [DAEMON] ● RUNNING* ", 6},
        {105, " ● RUNNING* ", 5},
        {80, " ● RUNNING* ", 3},
        {40, " ● RUNNING* ", 0},
    };
    for (const auto& c : cases) {
        auto b = frame(app, c.width, 24, true, true);
        EXPECT_NE(row(b, 1).find(c.status), std::string::npos) << c.width << ": " << row(b, 1);
        std::size_t tabs = 0;
        // One Tab area is recorded for each tab box drawn, so counting areas counts the visible
        // tabs.
        for (const auto& h : app.hit_areas) tabs += h.kind == HitKind::Tab ? 1 : 0;
        EXPECT_EQ(tabs, c.tabs) << c.width;
        // The daemon and Exit buttons are always the last two areas, Exit one column from the edge.
        ASSERT_GE(app.hit_areas.size(), 2u);
        EXPECT_EQ(app.hit_areas.back().kind, HitKind::Exit);
        // right() is exclusive, so width - 1 means the screen's last column stays free.
        EXPECT_EQ(app.hit_areas.back().rect.right(), c.width - 1);
        EXPECT_EQ(app.hit_areas[app.hit_areas.size() - 2].kind, HitKind::KillDaemon);
    }
}

TEST(FrameTest, AStatusTooWideKeepsItsBeginningAndItsEndOnOneLine) {
    struct Case {
        std::string status;
        std::size_t width;
        std::string shown;
    };
    // The 20-column text is returned uncut and the 21-column one is split 8 and 9 around the gap.
    // In the last case 11 columns less the gap leave 8, so each side gets 4, or two wide
    // characters.
    const Case cases[] = {
        {"short", 20, "short"},
        {"two\nlines\r\n\tand  blanks ", 40, "two lines and blanks"},
        {"0123456789abcdefghij", 20, "0123456789abcdefghij"},
        {"0123456789abcdefghijk", 20, "01234567 … cdefghijk"},
        {"界界界界界界界界界界界", 11, "界界 … 界界"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_status(c.status, c.width), c.shown) << c.status;
        EXPECT_LE(display_width(fit_status(c.status, c.width)), c.width) << c.status;
    }
}

TEST(FrameTest, ButtonsAndStatusColoursFollowTheLink) {
    auto app = busy_app();
    auto b = frame(app, 120, 24, false, true);  // not connected: not running, whatever the telemetry said
    const std::string r1 = row(b, 1);
    // find gives a byte offset, but cells are addressed by column, and each box symbol before the
    // match takes three bytes. Measuring the display width of the prefix converts one to the
    // other.
    const auto status_col = static_cast<std::uint16_t>(display_width(r1.substr(0, r1.find(" ● STOPPED "))));
    EXPECT_EQ(b.at(status_col + 1, 1).fg, COLOR_ALERT);
    EXPECT_NE(r1.find("│ Start daemon │"), std::string::npos);
    EXPECT_NE(r1.find("│ Exit │"), std::string::npos);
    EXPECT_EQ(app.hit_areas[app.hit_areas.size() - 2].kind, HitKind::StartDaemon);
    const auto& exit = app.hit_areas.back().rect;
    // The cell after the border is the padding blank of the label, so this shows that the button's
    // background covers the padding too.
    EXPECT_EQ(b.at(exit.x + 1, 1), (Cell{" ", COLOR_TEXT, COLOR_SELECT_BG}));
    const auto& start = app.hit_areas[app.hit_areas.size() - 2].rect;
    EXPECT_EQ(b.at(start.x + 2, 1).fg, COLOR_BRIGHT);
    // The shown tab's box opens downwards.
    EXPECT_EQ(row(b, 2).substr(0, std::string("─╯").size()), "─╯");
}

TEST(FrameTest, TooSmallTerminalShowsANoticeAndRecordsNoArea) {
    auto app = busy_app();
    // A leftover area from an earlier frame, to prove that the early return still clears the list.
    app.hit_areas.push_back({});
    auto b = frame(app, 39, 30, true, true);
    EXPECT_TRUE(app.hit_areas.empty());
    // The notice is on the middle row: 30 / 2 = 15 here, and 15 / 2 = 7 in the next case.
    EXPECT_NE(row(b, 15).find("39×30 < 40×16"), std::string::npos);
    auto c = frame(app, 80, 15, true, true);
    EXPECT_NE(row(c, 7).find("80×15 < 40×16"), std::string::npos);
    auto tiny = frame(app, 3, 1, true, true);
    // Three columns hold only the start of "3×1 < 40×16"; the rest is clipped.
    EXPECT_EQ(row(tiny, 0), "3×1");
}

// The platform line names the machine the interface runs on, and "?" threads
// when the system does not say.
TEST(FrameTest, PlatformLineNamesTheMachine) {
    auto app = busy_app();
    // The 0 is the thread count that has to appear as "?".
    app.host = {77, 0, "linux/aarch64"};
    const auto b = frame(app, 120, 32, true, true);
    bool found = false;
    for (std::uint16_t y = 0; y < 32 && !found; ++y)
        found = row(b, y).find(": linux/aarch64 (? threads)") != std::string::npos;
    EXPECT_TRUE(found) << "no platform line for linux/aarch64";
}

TEST(FrameTest, ForeignTextIsShownNotObeyed) {
    auto app = busy_app();
    app.status = "evil\x1b]52;c;AAAA\x07\x1b[2J";
    auto b = frame(app, 120, 24, true, true);
    // Row 22 is the status line, the first of the two footer rows of 24. Escape and bell must
    // appear as their visible control pictures; sent raw, the terminal would carry out the
    // sequences.
    EXPECT_NE(row(b, 22).find("evil\u241b]52;c;AAAA\u2407\u241b[2J"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::tui

namespace vantrel::tui {
namespace {

TEST(FrameTest, StopConfirmationButtonsAreTheLastAreas) {
    auto app = testing::make_app();
    app.kill_confirm = true;
    Buffer b({0, 0, 100, 30});
    draw_frame(b, b.area(), app, true, true);
    ASSERT_GE(app.hit_areas.size(), 2u);
    const auto& yes = app.hit_areas[app.hit_areas.size() - 2];
    const auto& no = app.hit_areas.back();
    EXPECT_EQ(yes.kind, HitKind::KillConfirmYes);
    EXPECT_EQ(no.kind, HitKind::KillConfirmNo);
    EXPECT_LT(yes.rect.right(), no.rect.x);
    EXPECT_EQ(yes.rect.height, 4);  // Length(3) takes the row the message leaves
    // The box is 66 wide, centred, with the alert border.
    EXPECT_EQ(b.at(17, 11), (Cell{"╭", COLOR_ALERT, COLOR_BG}));
    EXPECT_EQ(b.at(82, 18).symbol, "╯");
    EXPECT_NE(b.row_text(12).find("Stop broker and kill background daemon?"), std::string::npos);
    EXPECT_NE(b.row_text(yes.rect.y + 2).find("Yes (Enter)"), std::string::npos);
    EXPECT_NE(b.row_text(yes.rect.y + 2).find("Cancel (Esc)"), std::string::npos);
    EXPECT_EQ(b.at(yes.rect.x + 1, yes.rect.y + 2).bg, COLOR_SELECT_BG);
}

}  // namespace
}  // namespace vantrel::tui
