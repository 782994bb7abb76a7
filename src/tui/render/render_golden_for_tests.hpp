#pragma once
// Render goldens: a buffer as three blocks of rows (the symbols, the foreground
// colours, the background colours), one letter a cell for the palette:
//   b BG  t TEXT  B BRIGHT  l LABEL  d DIM  o BORDER  s SELECT_BG  e EDIT_BG  a ALERT
//   . the terminal's default  ? any other colour
// A wide grapheme's second cell shows as nothing in the symbol rows.
//
// expect_golden("info_100x30", buf) compares with goldens/info_100x30.txt beside
// this file (found through VANTREL_SOURCE_DIR); VANTREL_UPDATE_GOLDENS=1 writes
// the file instead (then read the diff).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "term/cell_buffer.hpp"
#include "term/term_names.hpp"
#include "tui/render/palette.hpp"

namespace vantrel::tui::testing {

inline char colour_letter(const std::optional<Rgb>& c) {
    if (!c) return '.';
    struct Named {
        Rgb rgb;
        char letter;
    };
    static constexpr Named kNames[] = {{COLOR_BG, 'b'},        {COLOR_TEXT, 't'},    {COLOR_BRIGHT, 'B'},
                                       {COLOR_LABEL, 'l'},     {COLOR_DIM, 'd'},     {COLOR_BORDER, 'o'},
                                       {COLOR_SELECT_BG, 's'}, {COLOR_EDIT_BG, 'e'}, {COLOR_ALERT, 'a'}};
    for (const auto& n : kNames) {
        if (n.rgb == *c) return n.letter;
    }
    return '?';
}

inline std::string dump(const Buffer& buf) {
    const Rect a = buf.area();
    std::string out = "# symbols\n";
    for (std::uint16_t y = a.y; y < a.bottom(); ++y) out += "|" + buf.row_text(y) + "|\n";
    for (int layer = 0; layer < 2; ++layer) {
        out += layer == 0 ? "# foreground\n" : "# background\n";
        for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
            out += "|";
            for (std::uint16_t x = a.x; x < a.right(); ++x) {
                const Cell& c = buf.at(x, y);
                out += colour_letter(layer == 0 ? c.fg : c.bg);
            }
            out += "|\n";
        }
    }
    return out;
}

inline void expect_golden(const std::string& name, const Buffer& buf) {
    const char* source = std::getenv("VANTREL_SOURCE_DIR");  // set by CTest
    const auto dir = source != nullptr ? std::filesystem::path(source) / "src" / "tui" / "render"
                                       : std::filesystem::path(__FILE__).parent_path();
    const auto path = dir / "goldens" / (name + ".txt");
    const std::string got = dump(buf);
    if (const char* u = std::getenv("VANTREL_UPDATE_GOLDENS"); u != nullptr && std::string(u) == "1") {
        std::ofstream(path) << got;
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing golden " << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << "golden " << name;
}

}  // namespace vantrel::tui::testing
