/*
 * Checks cat_sprite alone, with no buffer or application. One test sweeps the states through many
 * poses and compares only the shape, which placement on screen depends on. The other fixes the
 * fields and compares exact text, so it shows which field moves which part of the drawing.
 */
#include "cat_pet/cat_sprites.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::tui {
namespace {

std::vector<std::size_t> lengths(const std::vector<std::string>& lines) {
    std::vector<std::size_t> out;
    for (const auto& l : lines) out.push_back(l.size());
    return out;
}

TEST(CatSpriteTest, EveryStateHasItsShapeInEveryPose) {
    struct Case {
        std::uint8_t state;
        std::vector<std::size_t> lens;
    };
    // Widths are listed per line because they differ within a sprite: running legs are one column
    // wider than the body above them.
    const Case cases[] = {
        {kCatSeated, {12, 12, 11}},       {kCatRunning, {14, 14, 14, 15}}, {kCatSleeping, {13, 13, 13}},
        {kCatWalking, {13, 13, 15}},      {kCatHeld, {11, 11, 11, 10, 11}}, {kCatWashing, {11, 12, 12}},
        {kCatStretching, {15, 15, 15, 15}},
    };
    for (const auto& c : cases) {
        // The different divisors mix the fields: pose 7 twitches facing right with face 7, pose 21
        // twitches facing left with face 6.
        for (int pose = 0; pose < 40; ++pose) {
            CatPet cat;
            cat.state = c.state;
            cat.step = static_cast<std::uint8_t>(pose);
            cat.frame = static_cast<std::uint8_t>(pose / 2);
            cat.state_ticks = static_cast<std::uint16_t>(pose % 5);
            cat.facing_right = pose % 3 != 0;
            cat.eyes = static_cast<std::uint8_t>(pose % 15);
            cat.ear_twitch = pose % 7 == 0;
            const auto lines = cat_sprite(cat);
            EXPECT_EQ(lengths(lines), c.lens) << int(c.state) << " pose " << pose;
            for (const auto& l : lines) EXPECT_EQ(l.find('{'), std::string::npos) << l;
        }
    }
    for (const bool rising : {true, false}) {
        for (std::uint16_t t = 0; t < 5; ++t) {
            CatPet cat;
            cat.state = kCatJumping;
            cat.state_ticks = t;
            cat.jump_pending = true;
            cat.jump_origin = 10;
            cat.jump_target = rising ? 6 : 14;
            // Ticks 0 and 1 share a drawing, as do 3 and 4, so alternating the direction meets the
            // first and last drawings both ways.
            cat.facing_right = t % 2 == 0;
            const auto lines = cat_sprite(cat);
            const std::size_t width = rising ? 15 : 16;
            ASSERT_EQ(lines.size(), rising ? 5u : 6u) << rising << t;
            for (const auto& l : lines) {
                // Jump lines may fall short of the full width, such as the 14-column face row of
                // the first rising drawing, but a blank row must fill it.
                EXPECT_LE(l.size(), width) << l;
                if (l.find_first_not_of(' ') == std::string::npos) {
                    EXPECT_EQ(l.size(), width);
                }
            }
        }
    }
}

TEST(CatSpriteTest, FacesEyesEarsAndDreams) {
    CatPet cat;  // asleep, eyes shut
    cat.step = 3;
    EXPECT_EQ(cat_sprite(cat), (std::vector<std::string>{"     Z       ", " /\\_/\\       ", "( -.- )___~~~"}));
    cat.eyes = 9;  // eyes not shut: no Z
    // The Z gives way to one space, so the row is still 13 columns.
    EXPECT_EQ(cat_sprite(cat)[0], std::string(13, ' '));

    cat.state = kCatSeated;
    cat.eyes = 3;
    cat.ear_twitch = true;
    cat.frame = 5;  // the tail curls, the paws cross
    // Frame 5 gives tail 5 % 4 = 1 and, being a multiple of 5, the crossed paws; the odd step 3
    // bends the left ear.
    EXPECT_EQ(cat_sprite(cat), (std::vector<std::string>{"    ~\\_/\\   ", "   ( O.O )  ", "~'(_\\_)    "}));
    cat.step = 4;
    EXPECT_EQ(cat_sprite(cat)[0], "    /\\_/~   ");
    cat.state = kCatHeld;  // a held cat's ears stay still
    EXPECT_EQ(cat_sprite(cat)[0], "   /\\_/\\   ");

    cat.state = kCatRunning;
    cat.facing_right = false;
    cat.step = 1;
    cat.frame = 0;
    cat.eyes = 1;
    cat.ear_twitch = false;
    // Frame 0 puts the tail on the face row and leaves its slot after the body as two blanks; step
    // 1 selects the second body and legs.
    EXPECT_EQ(cat_sprite(cat), (std::vector<std::string>{" /\\_/\\        ", "(o.o  )     _~", "  (__   ___)  ",
                                                         "    | \\   / |  "}));
}

}  // namespace
}  // namespace vantrel::tui
