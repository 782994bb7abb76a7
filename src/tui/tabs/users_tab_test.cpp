/*
 * Draws the Users tab into an off-screen buffer and checks its text, colours and click areas
 * against a small set of accounts. Each test builds an app, sets the selected row, the accounts or
 * the open editor on it, draws, and reads the buffer back row by row. The golden test draws the
 * whole screen instead. Drawing also writes to the app: click areas and the list's scroll position
 * stay there from one draw to the next, so the order of draws within a test matters.
 */
#include <gtest/gtest.h>

#include "config/test_hashes.hpp"
#include "tui/render/frame.hpp"
#include "tui/render/palette.hpp"
#include "tui/render/render_golden_for_tests.hpp"
#include "tui/tabs/tab_bodies.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

using testing::expect_golden;
using testing::frame;
using testing::make_app;

// The three accounts differ on purpose: a hash under a name with a space, a read-only account
// without a password, and a disabled one with a plain password. Fields left out keep their
// defaults, which the list shows as [ON ] and [RW].
TuiApp users_app(lang::LangPack lang = lang::LangPack::en()) {
    TuiApp app = make_app();
    app.lang = std::move(lang);
    app.tab = kTabUsers;
    app.settings.require_auth = true;
    app.settings.users = {
        config::BrokerUser{.username = "alice smith", .password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"},
        config::BrokerUser{.username = "sensor-7", .can_write = false},
        config::BrokerUser{.username = "old", .password = "plain", .enabled = false},
    };
    return app;
}

// Draws the tab alone, without the frame around it, so row 0 is the list's top border and the
// first user stands on row 1. The app is taken by reference because the tests read back what
// drawing leaves in it.
Buffer body(TuiApp& app, std::uint16_t w = 160, std::uint16_t h = 24) {
    Buffer buf({0, 0, w, h});
    draw_users_tab(buf, buf.area(), app);
    return buf;
}

// Looks at one row at a time, so a text that runs over two rows is not found; keep searched texts
// short enough for one row.
bool shows(const Buffer& b, std::string_view text) {
    for (std::uint16_t y = 0; y < b.area().height; ++y) {
        if (b.row_text(y).find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(UsersTabTest, GoldensAtTwoSizesInTwoLanguages) {
    auto app = users_app();
    app.users_row = 0;
    expect_golden("users_120x32", frame(app, 120, 32));
    auto zh = users_app(lang::LangPack::zh());
    zh.users_row = 1;
    zh.edit = EditState{.field = EditField::NewUser, .text = "设备"};
    expect_golden("users_64x20_zh", frame(zh, 64, 20));
}

TEST(UsersTabTest, ListRowsDetailsAndTheRulePreview) {
    auto app = users_app();
    app.users_row = 0;
    auto b = body(app);
    // A name with white space: the loader skips the account, hash and all.
    EXPECT_TRUE(b.row_text(1).starts_with("│▸ alice smith" + std::string(10, ' ') + "[ON ] [RW] [no password]"));
    // Names are padded to 21 columns before the first tag: 8 for "sensor-7" plus 13 spaces here, 3
    // plus 18 for "old" below.
    EXPECT_TRUE(shows(b, "│  sensor-7" + std::string(13, ' ') + "[ON ] [R-] "));
    EXPECT_TRUE(shows(b, "│  old" + std::string(18, ' ') + "[OFF] [RW] [password set]"));
    // Column 5 lies inside the name, past the border and the marker, so this compares the
    // background of the selected row with that of the next one.
    EXPECT_EQ(b.at(5, 1).bg, COLOR_SELECT_BG);
    EXPECT_EQ(b.at(5, 2).bg, COLOR_BG);
    // The rules carry the name with an underscore for its space, while the list row keeps it as
    // entered.
    EXPECT_TRUE(shows(b, "user alice_smith topic # permission readwrite"));
    EXPECT_TRUE(shows(b, "user alice_smith topic $SYS/# permission read"));

    app.users_row = 1;  // read only
    b = body(app);
    EXPECT_TRUE(shows(b, "user sensor-7 topic # permission read"));
    EXPECT_TRUE(shows(b, "user sensor-7 topic $SYS/# permission read"));
    app.settings.users[1].can_read = false;
    b = body(app);
    EXPECT_TRUE(shows(b, "user sensor-7 topic # permission deny"));
    // The $SYS rule goes with the right to read: once that is taken away, the line disappears.
    EXPECT_FALSE(shows(b, "$SYS/#"));
    app.settings.users[1].can_write = true;
    EXPECT_TRUE(shows(body(app), "user sensor-7 topic # permission write"));

    app.users_row = 2;  // disabled: no rules
    b = body(app);
    EXPECT_FALSE(shows(b, "permission"));
}

// An account the loader skips never reaches the broker, whichever password it
// holds (a plain one stays unhashed), so the list and the details show none.
TEST(UsersTabTest, AnAccountTheBrokerDoesNotGetShowsNoPassword) {
    auto app = users_app();
    // The accounts work in pairs: "padded" and "fine" differ in the blanks around the password,
    // "vantrel_bridge" and "hashed" share one hash and differ in name alone. So each pair shows
    // which property costs the account its password tag.
    app.settings.users = {config::BrokerUser{.username = "padded", .password = " pw "},
                          config::BrokerUser{.username = "fine", .password = "pw"},
                          config::BrokerUser{.username = "junk", .password_hash = "junk"},
                          config::BrokerUser{.username = "vantrel_bridge", .password_hash = config::testing::kHashA},
                          config::BrokerUser{.username = "hashed", .password_hash = config::testing::kHashA}};
    app.users_row = 0;
    auto b = body(app);
    EXPECT_TRUE(shows(b, "│▸ padded" + std::string(15, ' ') + "[ON ] [RW] [no password]"));
    EXPECT_TRUE(shows(b, "│  fine" + std::string(17, ' ') + "[ON ] [RW] [password set]"));
    EXPECT_TRUE(shows(b, "│  junk" + std::string(17, ' ') + "[ON ] [RW] [no password]"));
    EXPECT_TRUE(shows(b, "│  vantrel_bridge" + std::string(7, ' ') + "[ON ] [RW] [no password]"));
    EXPECT_TRUE(shows(b, "│  hashed" + std::string(15, ' ') + "[ON ] [RW] [password set]"));
    EXPECT_TRUE(shows(b, "NOT SET (press 'p')"));
    app.users_row = 1;
    EXPECT_TRUE(shows(body(app), "Set (Argon2 on start)"));
    for (std::size_t row : {2, 3}) {
        app.users_row = row;
        EXPECT_TRUE(shows(body(app), "NOT SET (press 'p')")) << row;
    }
}

TEST(UsersTabTest, APasswordIsMaskedWhileTyped) {
    auto app = users_app();
    // Seven ASCII characters and an "ä" of two UTF-8 bytes make nine bytes, hence nine stars.
    app.edit = EditState{.field = EditField::UserPassword, .index = 0, .text = "hunter2ä"};
    auto b = body(app);
    EXPECT_TRUE(shows(b, "New password: [*********_]"));  // one star a byte
    EXPECT_FALSE(shows(b, "hunter"));
    // An editor of another tab adds no line here.
    app.edit = EditState{.field = EditField::BridgeHost, .text = "host"};
    EXPECT_FALSE(shows(body(app), "host"));
}

TEST(UsersTabTest, ASelectionPastTheListShowsTheHintAndEveryRowIsClickable) {
    auto app = users_app();
    app.users_row = 9;
    auto b = body(app, 100, 5);  // room for three rows
    EXPECT_FALSE(shows(b, "▸"));
    std::vector<HitArea> rows;
    for (const auto& h : app.hit_areas) {
        if (h.kind == HitKind::UserRow) rows.push_back(h);
    }
    // Stops the test on a wrong count, as rows[2] below would otherwise read past the end.
    ASSERT_EQ(rows.size(), 3u);
    // The value is the user's index and the rectangle is in screen cells: index 2 is on y = 3
    // because the border takes row 0.
    EXPECT_EQ(rows[2], (HitArea{.kind = HitKind::UserRow, .value = 2, .rect = {1, 3, 53, 1}}));
    b = body(app);
    EXPECT_TRUE(shows(b, "Select or add a user"));

    app.settings.users.clear();
    app.users_row = 0;
    // Areas left by the earlier draws would hide the result: cleared first, an empty list proves
    // this draw added none.
    app.hit_areas.clear();
    b = body(app);
    EXPECT_TRUE(shows(b, "No users"));
    EXPECT_TRUE(app.hit_areas.empty());
}

// With more users than rows the list scrolls to keep the selection on screen
// (and the open editor below it), and a click picks the user it shows.
TEST(UsersTabTest, TheListScrollsToTheSelection) {
    auto app = users_app();
    app.settings.users.clear();
    for (int i = 0; i < 33; ++i) app.settings.users.push_back(config::BrokerUser{.username = "user" + std::to_string(i)});
    // Fourteen rows ending at user 25 start at 25 - 14 + 1 = 12, so user12 is on row 1 and user25
    // on row 14.
    app.users_row = 25;
    auto b = body(app, 100, 16);  // fourteen rows
    EXPECT_TRUE(shows(b, "▸ user25 "));
    EXPECT_TRUE(b.row_text(14).starts_with("│▸ user25 ")) << b.row_text(14);
    EXPECT_TRUE(b.row_text(1).starts_with("│  user12 ")) << b.row_text(1);
    // Searched from the back to get the lowest row of the draw. Its value must be 25, the index in
    // the whole list, not the position on screen.
    const auto last_row = std::find_if(app.hit_areas.rbegin(), app.hit_areas.rend(),
                                       [](const HitArea& h) { return h.kind == HitKind::UserRow; });
    ASSERT_NE(last_row, app.hit_areas.rend());
    EXPECT_EQ(last_row->value, 25u);
    EXPECT_EQ(last_row->rect.y, 14);

    app.users_row = 20;  // still on screen: the list stays
    EXPECT_TRUE(body(app, 100, 16).row_text(1).starts_with("│  user12 "));
    // Above the first visible user, 12: the list moves up just far enough to put the selection on
    // row 1.
    app.users_row = 3;
    EXPECT_TRUE(body(app, 100, 16).row_text(1).starts_with("│▸ user3 "));
    app.users_row = 32;
    // The open editor takes one of the fourteen rows, so the selection has to end up on row 13
    // instead of 14.
    app.edit = EditState{.field = EditField::RenameUser, .index = 32, .text = "x"};
    b = body(app, 100, 16);
    EXPECT_TRUE(b.row_text(13).starts_with("│▸ user32 ")) << b.row_text(13);
    EXPECT_TRUE(shows(b, "[x_]"));
}

}  // namespace
}  // namespace vantrel::tui
