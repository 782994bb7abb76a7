/*
 * Checks the colour draw_about_tab gives a text line according to its content, then compares whole
 * frames with the About tab open against stored goldens.
 */
#include <gtest/gtest.h>

#include "tui/render/frame.hpp"
#include "tui/render/palette.hpp"
#include "tui/render/render_golden_for_tests.hpp"
#include "tui/tabs/tab_bodies.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

using testing::expect_golden;
using testing::make_app;

TEST(AboutTabTest, LinesAreColouredByWhatTheySay) {
    struct Case {
        const char* line;
        Rgb colour;
    };
    // The fifth line holds the bare word "http" and stays in the plain text colour, so the word
    // alone does not make a line a link.
    const Case cases[] = {
        {"  http://example.org", COLOR_LABEL},
        {"see https://example.org for more", COLOR_LABEL},
        {"  Contacts:  ", COLOR_BRIGHT},
        {"Licences: see THIRD_PARTY_NOTICES.txt", COLOR_DIM},
        {"  the http in the middle", COLOR_TEXT},
        {"Plain words", COLOR_TEXT},
    };
    TuiApp app = make_app();
    app.lang.about_lines.clear();
    for (const auto& c : cases) app.lang.about_lines.push_back(c.line);
    Buffer buf({0, 0, 60, 12});
    draw_about_tab(buf, buf.area(), app);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto row = static_cast<std::uint16_t>(4 + i);  // border, empty, "  ", empty
        // One column for the left border plus the leading blanks: "  Contacts:  " is checked at
        // column 3, on its "C", because a blank cell would say little about the text's colour.
        const auto col = static_cast<std::uint16_t>(1 + std::string_view(cases[i].line).find_first_not_of(' '));
        EXPECT_EQ(buf.at(col, row).fg, cases[i].colour) << cases[i].line;
    }
}

TEST(AboutTabTest, GoldensAtTwoSizesInTwoLanguages) {
    TuiApp app = make_app();
    app.tab = kTabAbout;
    Buffer big({0, 0, 120, 32});
    draw_frame(big, big.area(), app, true, true);
    expect_golden("about_120x32", big);
    app.lang = lang::LangPack::zh();
    Buffer small({0, 0, 64, 20});
    draw_frame(small, small.area(), app, true, true);
    expect_golden("about_64x20_zh", small);
}

}  // namespace
}  // namespace vantrel::tui
