/*
 * Turns a CatPet's current fields into lines of text without changing it. Each state has templates
 * with named placeholders; cat_sprite chooses one by state and direction, works out the ears,
 * face, tail and legs from the counters, and has fill() put them in. `step` drives the quick
 * changes and `frame` the slow ones, while jumps and stretches follow `state_ticks`. Replacement
 * texts have fixed widths, so a pose never changes the size of its state's drawing, apart from
 * jumps, which are five lines rising and six falling.
 */
#include "cat_pet/cat_sprites.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vantrel::tui {
namespace {

using Lines = std::vector<std::string_view>;

// Every face is five columns wide, and those that look aside shift within that width. The index is
// CatPet's `eyes`; 8 is the shut pair that the sleeping drawing tests for, so the order matters.
constexpr std::array<std::string_view, 15> kEyes = {" o.o ", "o.o  ", "  o.o", " O.O ", " O.o ",
                                                    " o.O ", " -.o ", " o.- ", " -.- ", " =.= ",
                                                    " ^.^ ", " ^-^ ", "O.O  ", "  O.O", " >.< "};

// Lines with {NAME} placeholders, filled by fill().
const Lines kSeated = {"    {E}   ", "   ({Y})  ", "{T}(___)    "};
// Bodies are 12 columns and are joined with the two-column {D} to make 14. Right and left variants
// share an index, the step modulo 4, as do the legs below.
const Lines kRunBodyRight = {"( _/   __)  ", "(___   __)  ", "( _\\   __)  ", "(__/   __)  "};
const Lines kRunBodyLeft = {"  (__   \\_ )", "  (__   ___)", "  (__   /_ )", "  (__   \\__)"};
const Lines kRunLegsRight = {"  / \\   / \\    ", "  | \\   / |    ", "  \\ /   \\ /    ", "  | /   \\ |    "};
const Lines kRunLegsLeft = {"    / \\   / \\  ", "    | \\   / |  ", "    \\ /   \\ /  ", "    | /   \\ |  "};
// The tail trails behind, so {D} comes before the body when running right and after it when
// running left.
const Lines kRunRight = {"        {E} ", "{A}     ({Y})", "{D}{BR}", "{LR}"};
const Lines kRunLeft = {" {E}        ", "({Y})     {C}", "{BL}{D}", "{LL}"};
const Lines kSleeping = {"     {Z}       ", " {E}       ", "({Y})___{W}"};
// Jumping: rising right, rising left, falling right, falling left; each at
// p <= 1, p = 2, p = 3.
const Lines kJumps[4][3] = {
    {{"       {E}   ", "     m({Y}m ", "     /    /    ", "  `~~/  /      ", "     \"  \"      "}, {"       {E}   ", "     _({Y}) ", "   _/ _ m m    ", " ,~/ /         ", "   \" \"         "}, {"               ", "  |    {E}   ", "  \\___({Y}) ", "  /     \\\\     ", "  \" \"   m m    "}},
    {{"   {E}       ", " m{Y})m     ", "    \\    \\     ", "      \\  \\~~'  ", "      \"  \"     "}, {"   {E}       ", " ({Y})_     ", "    m m _ \\_   ", "         \\ \\~, ", "         \" \"   "}, {"               ", "   {E}    |  ", " ({Y})___/  ", "     //     \\  ", "    m m   \" \"  "}},
    {{"  ~~~___        ", "    /   \\{E} ", "   m    ({Y})", "         \"  \"   ", "                ", "                "}, {"    '~          ", "     \\__        ", "     \\  \\{E} ", "     \" \"({Y})", "          \\ \\   ", "          \"  \"  "}, {"                ", "    \\           ", "     \\___ {E} ", "         ({Y})", "      |/ /  | | ", "      \"  \"  \" \" "}},
    {{"        ___~~~  ", " {E}/   \\    ", "({Y})    m   ", "   \"  \"         ", "                ", "                "}, {"          ~'    ", "        __/     ", " {E}/  /     ", "({Y})\" \"     ", "   / /          ", "  \"  \"          "}, {"                ", "           /    ", " {E} ___/    ", "({Y})        ", " | |  \\ \\|      ", " \" \"  \"  \"      "}},
};
const Lines kWalkRight = {"{A}     {E} ", "{B}(___({Y})"};
const Lines kWalkLeft = {" {E}     {A}", "({Y})___){B}"};
// These rows hold no placeholders and are appended after fill().
const Lines kWalkFeet = {"  \" \"   \" \"    ", "   \"\"    \"\"    "};
const Lines kHeld = {"   {E}   ", "  ({Y})  ", "   )   (   ", " {A}| |{B}  ", "    \" \"    "};
// The washing faces are part of the template, so `eyes` has no effect in this state.
const Lines kWashEven = {"   {E}   ", "  ( -p- )   ", "~~(___|\\_)  "};
const Lines kWashOdd = {"   {E}   ", "  ( -.- )   ", "~'(___/_)   "};
const Lines kStretchRight = {"{c}   ___  {E} ", " \\ /   \\({Y})", "  | /   \\ _\\   ", "  \"\"     \"  \"  "};
const Lines kStretchLeft = {" {E}  ___   {c}", "({Y})/   \\ / ", "   /_ /   \\ |  ", "  \"  \"     \"\"  "};

// Names include both braces, so "{B}" can't match the start of "{BR}". The text is a view and must
// outlive the call to fill(); the callers pass literals and static tables.
struct Piece {
    std::string_view name;  // "{E}"
    std::string_view text;
};

// Replaces every placeholder in a copy of each line. A piece whose name doesn't occur is ignored,
// which lets a caller pass the pieces of both directions at once. {E} and {Y} are three characters
// but become five, so "    {E}   " grows from 10 columns to 12.
std::vector<std::string> fill(const Lines& lines, std::initializer_list<Piece> pieces) {
    std::vector<std::string> out;
    for (const std::string_view line : lines) {
        std::string s(line);
        for (const auto& p : pieces) {
            // The search resumes after the inserted text, so a replacement is never scanned again
            // for its own name.
            for (auto at = s.find(p.name); at != std::string::npos; at = s.find(p.name, at + p.text.size())) {
                s.replace(at, p.name.size(), p.text);
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Both twitching forms keep the five columns of the still ears; the step's parity decides which
// ear bends.
std::string_view ears(const CatPet& c) {
    if (!c.ear_twitch || c.state == kCatHeld) return "/\\_/\\";
    return c.step % 2 == 1 ? "~\\_/\\" : "/\\_/~";
}

}  // namespace

std::vector<std::string> cat_sprite(const CatPet& c) {
    const std::string_view e = ears(c);
    // An index past the table gets the last face: 200 would read entry 14.
    const std::string_view y = kEyes[std::min<std::size_t>(c.eyes, kEyes.size() - 1)];
    const unsigned s = c.step;
    const unsigned f = c.frame;
    const unsigned t = c.state_ticks;
    switch (c.state) {
        case kCatRunning: {
            // At frame remainder 2 the tail leaves the face row, where {A} and {C} are blank, and
            // shows as {D} on the body row.
            static constexpr std::string_view kA[] = {"~_", "~~", "  ", "~,"};
            static constexpr std::string_view kC[] = {"_~", "~~", "  ", ",~"};
            static constexpr std::string_view kD[] = {"  ", "  ", "~~", "  "};
            return fill(c.facing_right ? kRunRight : kRunLeft,
                        {{"{E}", e}, {"{Y}", y}, {"{A}", kA[f % 4]}, {"{C}", kC[f % 4]}, {"{D}", kD[f % 4]},
                         {"{BR}", kRunBodyRight[s % 4]}, {"{BL}", kRunBodyLeft[s % 4]},
                         {"{LR}", kRunLegsRight[s % 4]}, {"{LL}", kRunLegsLeft[s % 4]}});
        }
        case kCatSleeping: {
            static constexpr std::string_view kW[] = {"~~~", "~~'", "~~,"};
            // Dreams need the shut eyes of index 8; any other face leaves a single blank, so the
            // line keeps its width.
            const std::string_view z = c.eyes != 8 ? " " : (s % 2 == 1 ? "Z" : "z");
            return fill(kSleeping, {{"{Z}", z}, {"{E}", e}, {"{Y}", y}, {"{W}", kW[f % 3]}});
        }
        case kCatJumping: {
            // A smaller row is higher on the screen. A target equal to the origin, or no pending
            // jump, uses the falling drawings.
            const bool rising = c.jump_pending && c.jump_target < c.jump_origin;
            const std::size_t kind = (rising ? 0 : 2) + (c.facing_right ? 0 : 1);
            const std::size_t p = std::min(t, 3u);
            // Ticks 0 and 1 share the first drawing and everything from 3 on holds the last.
            // Rising to the left at tick 4 gives kind 1, p 3 and so kJumps[1][2].
            return fill(kJumps[kind][p <= 1 ? 0 : p - 1], {{"{E}", e}, {"{Y}", y}});
        }
        case kCatWalking: {
            // The tail swaps between the upper and the lower row with each frame, while the feet
            // change with each step.
            const bool even = f % 2 == 0;
            auto lines = fill(c.facing_right ? kWalkRight : kWalkLeft,
                              {{"{E}", e}, {"{Y}", y}, {"{A}", even ? "~'" : "  "}, {"{B}", even ? "  " : "~~"}});
            lines.emplace_back(kWalkFeet[s % 2 == 1 ? 0 : 1]);
            return lines;
        }
        case kCatHeld: {
            const bool even = s % 2 == 0;
            return fill(kHeld, {{"{E}", e}, {"{Y}", y}, {"{A}", even ? "~~" : "  "}, {"{B}", even ? "  " : "~~"}});
        }
        case kCatWashing: return fill(s % 2 == 0 ? kWashEven : kWashOdd, {{"{E}", e}});
        case kCatStretching: {
            // Remainder 1 draws the tail upright, leaning by direction so that the two drawings
            // mirror each other.
            const std::string_view tail = t % 3 == 0 ? "~" : (t % 3 == 2 ? "'" : (c.facing_right ? "\\" : "/"));
            return fill(c.facing_right ? kStretchRight : kStretchLeft, {{"{E}", e}, {"{Y}", y}, {"{c}", tail}});
        }
        // Seated, and also the fallback for a state value outside the enum, so there is always a
        // drawing.
        default: {
            static constexpr std::string_view kT[] = {"~~", "~'", "~,", " ~"};
            auto lines = fill(kSeated, {{"{E}", e}, {"{Y}", y}, {"{T}", kT[f % 4]}});
            // Every fifth frame crosses the paws. Both forms are five characters, so the row stays
            // 11 columns wide.
            if (f % 5 == 0) {
                auto& body = lines.back();
                if (const auto at = body.find("(___)"); at != std::string::npos) body.replace(at, 5, "(_\\_)");
            }
            return lines;
        }
    }
}

}  // namespace vantrel::tui
