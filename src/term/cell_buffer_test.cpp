/*
 * Paints on very small buffers and compares row text and single cells. The first tests cover the
 * buffer's own rules for cutting, wide graphemes, control characters and row styles; the later
 * ones cover the widgets, which draw through the same buffer. Every test builds its own buffers,
 * so no painted state passes between tests. TableView is state that the caller holds and that
 * rendering a table updates.
 */
#include "term/cell_buffer.hpp"

#include <gtest/gtest.h>

#include "term/widgets.hpp"

namespace vantrel::term {
namespace {

constexpr Rgb kRed{200, 0, 0};
constexpr Rgb kBlue{0, 0, 200};
constexpr Rgb kGreen{0, 200, 0};

TEST(CellBufferTest, StringsAreCutAtTheLimitAndTheEdge) {
    Buffer b({0, 0, 6, 2});
    // Here the limit of 3 cuts the text, and the colour ends with it at column 4. On the next row
    // the edge does the cutting: from column 4 of 6 only two columns remain.
    EXPECT_EQ(b.set_string(1, 0, "hello world", Style{.fg = kRed}, 3), 3);
    EXPECT_EQ(b.row_text(0), " hel  ");
    EXPECT_EQ(b.at(1, 0).fg, kRed);
    EXPECT_EQ(b.at(4, 0).fg, std::nullopt);
    EXPECT_EQ(b.set_string(4, 1, "abcdef", {}), 2);
    EXPECT_EQ(b.row_text(1), "    ab");
    // A start outside the area uses 0 columns, so a caller that adds up the results does not move
    // on.
    EXPECT_EQ(b.set_string(9, 1, "x", {}), 0);
    EXPECT_EQ(b.set_string(0, 7, "x", {}), 0);
}

TEST(CellBufferTest, WideGraphemesTakeTwoCellsAndNeverLeaveAHalf) {
    Buffer b({0, 0, 5, 1});
    // The widths 2 + 1 + 2 fill the five columns exactly.
    EXPECT_EQ(b.set_string(0, 0, "\u754ca\u754c", {}), 5);
    EXPECT_EQ(b.at(0, 0).symbol, "\u754c");
    EXPECT_EQ(b.at(1, 0).symbol, "");
    EXPECT_EQ(b.at(2, 0).symbol, "a");
    // Writing over the right half blanks the left half.
    b.set_string(1, 0, "x", {});
    EXPECT_EQ(b.row_text(0), " xa\u754c");
    // A wide grapheme that does not fit whole is left out.
    Buffer c({0, 0, 3, 1});
    // After "a" and one wide grapheme all 3 columns are used. The next call starts in the last
    // column, where a single free cell is too little for a wide one.
    EXPECT_EQ(c.set_string(0, 0, "a\u754c\u754c", {}), 3);
    EXPECT_EQ(c.set_string(2, 0, "\u754c", {}), 0);
}

TEST(CellBufferTest, ControlCharactersAreDrawnAsVisibleSubstitutes) {
    Buffer b({0, 0, 12, 1});
    // Carriage return and line feed get a cell each, although Unicode joins the pair into one
    // grapheme. The lone byte 0x9b is not valid UTF-8 and becomes the replacement character.
    // Together the substitutes and the plain text fill the 12 columns.
    b.set_string(0, 0, "a\x1b]52;c;\x07\r\n\x9b", {});
    EXPECT_EQ(b.row_text(0), "a\u241b]52;c;\u2407\u240d\u240a\ufffd");
    for (std::uint16_t x = 0; x < 12; ++x) {
        // Looks at the raw bytes, so a control character hidden within a longer symbol would be
        // found too.
        for (unsigned char ch : b.at(x, 0).symbol) EXPECT_FALSE(ch < 0x20 || ch == 0x7f);
    }
}

TEST(CellBufferTest, LinesApplyTheRowStyleThenTheirSpans) {
    Buffer b({0, 0, 8, 1});
    // The row style covers columns 1 to 6, past the three letters, and leaves column 7 alone. "ab"
    // has no background of its own and shows the row's blue, while "c" replaces it with red.
    b.set_line(1, 0, Line({{"ab", Style{.fg = kRed}}, {"c", Style{.fg = kGreen, .bg = kRed}}}, Style{.bg = kBlue}), 6);
    EXPECT_EQ(b.row_text(0), " abc    ");
    EXPECT_EQ(b.at(1, 0), (Cell{"a", kRed, kBlue}));
    EXPECT_EQ(b.at(3, 0), (Cell{"c", kGreen, kRed}));
    EXPECT_EQ(b.at(6, 0), (Cell{" ", std::nullopt, kBlue}));
    EXPECT_EQ(b.at(7, 0).bg, std::nullopt);
}

TEST(WidgetTest, BlockDrawsBordersTitleAndBackground) {
    Buffer b({0, 0, 8, 4});
    const Style border{.fg = kGreen};
    // The border takes one cell on each side, so a 6 by 3 block at (1, 0) leaves a 4 by 1 interior
    // at (2, 1). The title has only the four columns between the corners and is cut to " Tit".
    Rect inner = Block{.border = BorderSet::Plain, .title = " Title long ", .border_style = border, .bg = kBlue}.render(
        b, {1, 0, 6, 3});
    EXPECT_EQ(inner, (Rect{2, 1, 4, 1}));
    EXPECT_EQ(b.row_text(0), " ┌ Tit┐ ");
    EXPECT_EQ(b.row_text(1), " │    │ ");
    EXPECT_EQ(b.row_text(2), " └────┘ ");
    EXPECT_EQ(b.row_text(3), "        ");
    EXPECT_EQ(b.at(3, 0), (Cell{"T", kGreen, kBlue}));
    EXPECT_EQ(b.at(3, 1), (Cell{" ", std::nullopt, kBlue}));
    Buffer r({0, 0, 3, 3});
    Block{.border = BorderSet::Rounded}.render(r, r.area());
    EXPECT_EQ(r.row_text(0), "╭─╮");
    EXPECT_EQ(r.row_text(2), "╰─╯");
}

TEST(WidgetTest, ParagraphWrapsByGraphemeKeepsBlanksAndScrolls) {
    Buffer b({0, 0, 4, 3});
    // Rows break after four columns even inside a word, and the blank that then begins the third
    // row is kept.
    Paragraph{.lines = {Line("ab cdefg h")}, .wrap = true}.render(b, b.area());
    EXPECT_EQ(b.row_text(0), "ab c");
    EXPECT_EQ(b.row_text(1), "defg");
    EXPECT_EQ(b.row_text(2), " h  ");
    Buffer c({0, 0, 4, 2});
    // Scrolling skips the first line. Without wrapping, "three" is cut at the right edge and does
    // not continue below.
    Paragraph{.lines = {Line("one"), Line("two"), Line("three")}, .scroll = 1}.render(c, c.area());
    EXPECT_EQ(c.row_text(0), "two ");
    EXPECT_EQ(c.row_text(1), "thre");
}

TEST(WidgetTest, ListItemsColourTheirWholeRow) {
    Buffer b({0, 0, 5, 2});
    // Three items for two rows: the third is not drawn. The first item's background reaches column
    // 4, well past its one letter.
    const Line items[] = {Line(std::vector<Span>{{"a", {}}}, Style{.fg = kRed, .bg = kBlue}), Line("b"), Line("c")};
    render_list(b, b.area(), items);
    EXPECT_EQ(b.at(4, 0).bg, kBlue);
    EXPECT_EQ(b.at(4, 1).bg, std::nullopt);
    EXPECT_EQ(b.row_text(1), "b    ");
}

TEST(WidgetTest, TableColumnsAreCutAtTheirWidthAndTheLastTakesTheRest) {
    Buffer b({0, 0, 9, 2});
    TableView view;
    // One blank column separates the columns, so the second starts at 3 + 1 = 4 and has five left
    // for "value". The width 0 marks it as the one that takes the rest.
    const Table t{.widths = {3, 0}, .rows = {{Line("abcdef"), Line("value-long")}, {Line("x"), Line("y")}}};
    t.render(b, b.area(), view);
    EXPECT_EQ(b.row_text(0), "abc value");
    EXPECT_EQ(b.row_text(1), "x   y    ");
}

TEST(WidgetTest, TableKeepsTheSelectedRowOnScreenAndHighlighted) {
    std::vector<std::vector<Line>> rows;
    for (const char* r : {"r0", "r1", "r2", "r3", "r4", "r5"}) rows.push_back({Line(r)});
    const Table t{.widths = {0}, .rows = rows, .highlight = Style{.fg = kRed, .bg = kBlue}};
    struct Case {
        std::optional<std::size_t> selected;
        std::size_t first_before;
        std::size_t first_after;
    };
    // The window shows three of six rows. Selecting row 4 from the top needs first = 4 - 3 + 1 =
    // 2, and a start of 9 is brought back to 5, the last row's index.
    const Case cases[] = {
        {std::nullopt, 2, 2},  // nothing selected: the view stays
        {std::nullopt, 9, 5},  // past the last row: limited to it
        {1, 0, 0},             // on screen: stays
        {4, 0, 2},             // below: just far enough to be the last visible row
        {1, 3, 1},             // above: becomes the first row
        {5, 9, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "selected " << c.selected.value_or(99) << " from " << c.first_before);
        Buffer b({0, 0, 2, 3});
        TableView view{c.selected, c.first_before};
        // Rendering writes the adjusted first row back into the view, which is what the next line
        // reads.
        t.render(b, b.area(), view);
        EXPECT_EQ(view.first, c.first_after);
        EXPECT_EQ(b.row_text(0), "r" + std::to_string(c.first_after));
        if (c.selected) {
            // The selected row's place on screen is its index less the first visible one. Checking
            // both columns shows that the highlight goes past the text's cells as a full row.
            const auto y = static_cast<std::uint16_t>(*c.selected - c.first_after);
            EXPECT_EQ(b.at(1, y).bg, kBlue);
            EXPECT_EQ(b.at(0, y).fg, kRed);
        }
    }
}

TEST(WidgetTest, SparklineBarsInEighthsFromTheBottom) {
    Buffer b({0, 0, 5, 2});
    const std::uint64_t data[] = {0, 50, 100, 200, 13};
    // With two rows the maximum is 16 eighths. 200 is capped there and looks the same as 100.
    Sparkline{.data = data, .max = 100, .style = Style{.fg = kGreen}}.render(b, b.area());
    // 50 of 100 over 2 rows = 8 eighths: the bottom row full. 13 -> 2 eighths.
    EXPECT_EQ(b.row_text(0), "  ██ ");
    EXPECT_EQ(b.row_text(1), " ███▂");
    EXPECT_EQ(b.at(1, 1).fg, kGreen);
    // The newest value sits in the rightmost column: a longer series loses its
    // oldest values, a shorter one leaves the left columns empty.
    const std::uint64_t longer[] = {100, 100, 100, 0, 50, 100, 200, 13, 99};
    // The last five values are drawn: 50, 100, 200, 13, 99. The bar for 99 is 15.84 eighths, cut
    // down to 15: a full bottom cell and seven eighths above it.
    Buffer l({0, 0, 5, 2});
    Sparkline{.data = longer, .max = 100}.render(l, l.area());
    EXPECT_EQ(l.row_text(0), " ██ ▇");
    EXPECT_EQ(l.row_text(1), "███▂█");
    const std::uint64_t shorter[] = {100, 13};
    Buffer r({0, 0, 5, 2});
    Sparkline{.data = shorter, .max = 100}.render(r, r.area());
    EXPECT_EQ(r.row_text(0), "   █ ");
    EXPECT_EQ(r.row_text(1), "   █▂");
    Buffer z({0, 0, 2, 1});
    // With a maximum of 0 there is no scale to divide by, so nothing is drawn even though the
    // values are above zero.
    const std::uint64_t zeros[] = {5, 7};
    Sparkline{.data = zeros, .max = 0}.render(z, z.area());
    EXPECT_EQ(z.row_text(0), "  ");
}

}  // namespace
}  // namespace vantrel::term
