/*
 * Tests the picker's look against golden frames and its scrolling and hit areas against worked-out
 * coordinates. certs_picker builds a fixed folder in memory, so the tests do not depend on the
 * disk. The golden test goes through a whole frame, the other calls draw_file_picker alone.
 */
#include "tui/render/file_picker_view.hpp"

#include <gtest/gtest.h>

#include "tui/render/frame.hpp"
#include "tui/render/render_golden_for_tests.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

using testing::expect_golden;
using testing::frame;
using testing::make_app;

// File mode holds 25 entries: three folders, two single files and twenty numbered ones. Folder
// mode holds just the three folders.
FilePicker certs_picker(bool dir_only) {
    FilePicker p{.target = dir_only ? EditField::StorageDir : EditField::TlsCert, .dir_only = dir_only,
                 .current_dir = "/srv/certs"};
    p.entries.push_back({"..", "/srv", true});
    p.entries.push_back({"old", "/srv/certs/old", true});
    p.entries.push_back({"证书", "/srv/certs/证书", true});
    if (!dir_only) {
        p.entries.push_back({"ca.pem", "/srv/certs/ca.pem", false});
        // The name carries an escape sequence and a bell, which brings control characters into the
        // drawn list.
        p.entries.push_back({"evil\x1b[2J\x07.pem", "/srv/certs/evil", false});
        for (int i = 0; i < 20; ++i) {
            const std::string n = "server" + std::to_string(i) + ".pem";
            p.entries.push_back({n, "/srv/certs/" + n, false});
        }
    }
    return p;
}

TEST(FilePickerView, GoldensAtTwoSizesInTwoLanguages) {
    auto app = make_app();
    app.tab = kTabSettings;
    app.picker = certs_picker(false);
    // Entry 4 is the name with control characters, so the golden frame shows it highlighted.
    app.picker->selected = 4;
    expect_golden("picker_120x32", frame(app, 120, 32));

    app.lang = lang::LangPack::zh();
    app.picker = certs_picker(true);
    // Entry 2 is the folder with a wide-character name, the last of the three.
    app.picker->selected = 2;
    expect_golden("picker_64x20", frame(app, 64, 20));
}

TEST(FilePickerView, TheListFollowsTheSelectionAndEveryShownEntryIsClickable) {
    auto app = make_app();
    app.picker = certs_picker(false);
    app.picker->selected = 24;  // the last of 25 entries
    Buffer buf({0, 0, 100, 30});
    draw_file_picker(buf, app, buf.area());
    // Box 76 x 22 at (12, 4); inside: the folder (2 rows), the list (16 rows from (13, 7)), the buttons.
    std::vector<std::uint64_t> shown;
    for (const auto& h : app.hit_areas) {
        if (h.kind != HitKind::PickerEntry) continue;
        // shown.size() is read before the push, so it is the number of the current row: the first
        // entry is expected on row 7, the last on 22.
        EXPECT_EQ(h.rect, (Rect{13, static_cast<std::uint16_t>(7 + shown.size()), 74, 1}));
        shown.push_back(h.value);
    }
    ASSERT_EQ(shown.size(), 16u);
    // With 16 rows and selection 24 the list starts at 24 - 16 + 1 = 9.
    EXPECT_EQ(shown.front(), 9u);
    EXPECT_EQ(shown.back(), 24u);
    EXPECT_NE(buf.row_text(22).find(" ► 📄 server19.pem"), std::string::npos) << buf.row_text(22);
    const auto& cancel = app.hit_areas.back();
    EXPECT_EQ(cancel.kind, HitKind::PickerCancel);
    EXPECT_EQ(cancel.rect, (Rect{13, 23, 18, 1}));  // " [ Cancel (Esc) ] "

    app.hit_areas.clear();
    // 23 - 4 = 19 is one column under the minimum of 20, so nothing is recorded.
    Buffer small({0, 0, 23, 30});
    draw_file_picker(small, app, small.area());
    EXPECT_TRUE(app.hit_areas.empty());
}

}  // namespace
}  // namespace vantrel::tui
