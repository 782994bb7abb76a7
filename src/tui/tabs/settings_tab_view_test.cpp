/*
 * Draws the Settings tab from a prepared app and checks whole frames against goldens, searches the
 * drawn text, and compares the scroll offset and hit areas. Most tests draw a full frame; the
 * scrolling one calls draw_settings_tab on a bare buffer, so its coordinates start at the tab's
 * own border.
 */
#include <gtest/gtest.h>

#include "tui/render/frame.hpp"
#include "tui/render/render_golden_for_tests.hpp"
#include "tui/tabs/tab_bodies.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

using testing::expect_golden;
using testing::frame;
using testing::make_app;

std::string screen_text(const Buffer& b) {
    std::string out;
    // The newline keeps a search from matching text that runs from one row into the next.
    for (std::uint16_t y = 0; y < b.area().height; ++y) out += b.row_text(y) + "\n";
    return out;
}

TuiApp configured_app() {
    TuiApp app = make_app();
    app.tab = kTabSettings;
    auto& s = app.settings;
    s.storage_dir = "/var/lib/vantrel";
    s.tls.enabled = true;
    s.tls.certfile = "/etc/vantrel/server.pem";
    s.bridge.host = "upstream.example";
    s.bridge.password = "p";
    s.bridge.proto = config::BridgeProto::Mqtt5;
    s.language = "/opt/packs/it.json";
    return app;
}

TEST(SettingsTabView, GoldensAtTwoSizesInTwoLanguages) {
    auto app = configured_app();
    app.settings_row = 22;
    expect_golden("settings_120x32", frame(app, 120, 32, true, true));

    app.lang = lang::LangPack::zh();
    app.settings.language = "EN";
    app.settings_row = 10;
    app.edit = EditState{.field = EditField::MqttPort, .text = "80"};
    expect_golden("settings_64x20", frame(app, 64, 20, true, false));
}

TEST(SettingsTabView, ThePasswordIsDrawnMaskedWhileEditedAndOnceStored) {
    auto app = configured_app();
    app.settings.bridge.password = "hunter2";
    app.settings_row = 36;
    auto text = screen_text(frame(app, 120, 32, true, true));
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // Eight asterisks for a seven-letter password: the stored one is drawn as a fixed text, not
    // one mark a byte.
    EXPECT_NE(text.find("********"), std::string::npos);

    app.edit = EditState{.field = EditField::BridgePassword, .text = "hunter2"};
    text = screen_text(frame(app, 120, 32, true, true));
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find("[*******_]"), std::string::npos) << text;
}

TEST(SettingsTabView, TheBoxScrollsJustEnoughAndRecordsItemRowsOnly) {
    auto app = make_app();
    Buffer buf({0, 0, 80, 12});  // 10 inner rows
    app.settings_row = 25;
    draw_settings_tab(buf, buf.area(), app, false);
    // The selection becomes the last of the ten inner rows: 25 + 1 - 10 = 16.
    EXPECT_EQ(app.settings_table.first, 16u);
    std::vector<std::uint64_t> rows;
    for (const auto& h : app.hit_areas) {
        ASSERT_EQ(h.kind, HitKind::SettingsRow);
        // Row 16 sits at y 1, just under the border, and the width is 80 less the two borders.
        EXPECT_EQ(h.rect, (Rect{1, static_cast<std::uint16_t>(1 + h.value - 16), 78, 1}));
        rows.push_back(h.value);
    }
    // Row 19 is a heading, so it is drawn but has no area.
    EXPECT_EQ(rows, (std::vector<std::uint64_t>{16, 17, 18, 20, 21, 22, 23, 24, 25}));
    EXPECT_NE(buf.row_text(10).find("▸ "), std::string::npos);

    app.hit_areas.clear();
    app.settings_row = 12;
    draw_settings_tab(buf, buf.area(), app, false);
    // Row 12 lies above the window, so the window moves up just until that row is its first.
    EXPECT_EQ(app.settings_table.first, 12u);
}

TEST(SettingsTabView, ALanguageCodeInAnyCaseLeavesTheFileRowEmpty) {
    auto app = make_app();
    app.tab = kTabSettings;
    struct Case {
        std::string language;
        std::string file_row_value;
    };
    // Case and outer spaces do not matter for recognising a code, yet the Language row shows the
    // text as it was entered.
    const Case cases[] = {{"EN", "—"}, {" de ", "—"}, {"/opt/it.json", "/opt/it.json"}};
    for (const auto& c : cases) {
        app.settings.language = c.language;
        const auto buf = frame(app, 120, 32, true, false);
        const std::string row = buf.row_text(6 + 1 + 7);  // tab bar, status box, border, row 7
        EXPECT_NE(row.find(c.file_row_value + "  [Browse]"), std::string::npos) << row;
        EXPECT_NE(buf.row_text(6 + 1 + 6).find(c.language + " (ru/en/zh/es/de/fr)"), std::string::npos);
    }
}

}  // namespace
}  // namespace vantrel::tui
