/*
 * Drives InputDecoder with literal byte strings and compares the events that come out. A table
 * covers input that arrives whole; the other tests feed in pieces and call next() or flush() in
 * between, since what the decoder holds back depends on where the reads were split.
 */
#include "term/input.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel::term {
namespace {

// Feeds everything at once to a fresh decoder and collects events until next() has none, so a case
// also fails on surplus events.
std::vector<Event> decode(std::string_view bytes, bool flush = false) {
    InputDecoder d;
    d.feed(bytes);
    if (flush) d.flush();
    std::vector<Event> out;
    while (auto e = d.next()) out.push_back(std::move(*e));
    return out;
}

MouseEvent mouse(MouseKind k, MouseButton b, std::uint16_t col, std::uint16_t row, std::uint8_t mods = 0) {
    return {k, b, col, row, mods};
}

TEST(InputDecoderTest, BytesToEvents) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Event> events;
    };
    // The numbers in the sequences follow the decoder's arithmetic. In "1;5A" the modifier is 5 -
    // 1 = 4, Ctrl. Mouse button 18 is 16 for Ctrl plus 2 for Right, 32 marks motion and 64 the
    // wheel. Mouse positions count from 1 on the wire and from 0 in the event, so 5;3 becomes
    // column 4, row 2.
    const Case cases[] = {
        {"letters", "qK", {key_char('q'), key_char('K')}},
        {"cyrillic", "Лд", {key_char(U'Л'), key_char(U'д')}},
        {"four-byte", "\xF0\x9F\x98\x80", {key_char(U'\U0001F600')}},
        {"enter as CR and LF", "\r\n", {key(KeyCode::Enter), key(KeyCode::Enter)}},
        {"tab, backspace", "\t\x7f\x08", {key(KeyCode::Tab), key(KeyCode::Backspace), key(KeyCode::Backspace)}},
        {"ctrl letters", "\x03\x0c", {key_char('c', kCtrl), key_char('l', kCtrl)}},
        {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
         {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
        {"application arrows", "\x1bOA", {key(KeyCode::Up)}},
        {"ctrl arrow", "\x1b[1;5A", {key(KeyCode::Up, kCtrl)}},
        {"pages", "\x1b[5~\x1b[6~", {key(KeyCode::PageUp), key(KeyCode::PageDown)}},
        {"home end delete", "\x1b[H\x1b[4~\x1b[3~", {key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Delete)}},
        {"F1-F4 xterm", "\x1bOP\x1bOQ\x1bOR\x1bOS", {key_f(1), key_f(2), key_f(3), key_f(4)}},
        {"F5-F6 and F12", "\x1b[15~\x1b[17~\x1b[24~", {key_f(5), key_f(6), key_f(12)}},
        {"F1 linux console", "\x1b[[A\x1b[[E", {key_f(1), key_f(5)}},
        {"F2 with shift", "\x1b[1;2Q", {KeyEvent{KeyCode::F, 0, 2, kShift}}},
        {"backtab", "\x1b[Z", {key(KeyCode::BackTab, kShift)}},
        {"alt letter", "\x1bx", {key_char('x', kAlt)}},
        {"double escape", "\x1b\x1b[A", {key(KeyCode::Esc), key(KeyCode::Up)}},
        {"left press and release", "\x1b[<0;5;3M\x1b[<0;5;3m",
         {mouse(MouseKind::Press, MouseButton::Left, 4, 2), mouse(MouseKind::Release, MouseButton::Left, 4, 2)}},
        {"right press with ctrl", "\x1b[<18;1;1M", {mouse(MouseKind::Press, MouseButton::Right, 0, 0, kCtrl)}},
        {"drag and move", "\x1b[<32;10;4M\x1b[<35;11;4M",
         {mouse(MouseKind::Drag, MouseButton::Left, 9, 3), mouse(MouseKind::Move, MouseButton::None, 10, 3)}},
        {"wheels", "\x1b[<64;2;2M\x1b[<65;2;2M",
         {mouse(MouseKind::WheelUp, MouseButton::None, 1, 1), mouse(MouseKind::WheelDown, MouseButton::None, 1, 1)}},
        {"wide coordinates", "\x1b[<0;300;200M", {mouse(MouseKind::Press, MouseButton::Left, 299, 199)}},
        {"paste keeps control bytes", "\x1b[200~a\r\nb\x1b[A\x1b[201~x",
         {PasteEvent{"a\r\nb\x1b[A"}, key_char('x')}},
        {"focus", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
        {"unknown sequence dropped", "\x1b[99~\x1b[5zq", {key_char('q')}},
        {"malformed utf-8", "\xff\xc3(", {key_char(0xFFFD), key_char(0xFFFD), key_char('(')}},
    };
    // The name is printed on failure, as the bytes alone are hard to read.
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), c.events) << c.name;
}

TEST(InputDecoderTest, PartialInputWaitsAndFlushGivesTheEscKey) {
    InputDecoder d;
    d.feed("\x1b");
    // Empty here means undecided, not dropped: the ESC stays in the buffer and the bytes fed next
    // complete it to Down.
    EXPECT_FALSE(d.next());
    d.feed("[");
    EXPECT_FALSE(d.next());
    d.feed("B");
    EXPECT_EQ(d.next(), Event(key(KeyCode::Down)));

    d.feed("\x1b");
    EXPECT_FALSE(d.next());
    d.flush();
    EXPECT_EQ(d.next(), Event(key(KeyCode::Esc)));
    EXPECT_FALSE(d.next());

    // The two bytes of one character in separate reads. The lead byte alone must wait and not turn
    // into U+FFFD.
    d.feed("\xd0");
    EXPECT_FALSE(d.next());
    d.feed("\x9b");
    EXPECT_EQ(d.next(), Event(key_char(U'Л')));

    d.feed("\x1b[<0;5");
    d.flush();
    // flush() takes the unfinished sequence apart: Esc comes first, and the characters '[', '<',
    // '0', ';' and '5' stay queued behind it.
    EXPECT_EQ(d.next(), Event(key(KeyCode::Esc)));
}

TEST(InputDecoderTest, PasteSplitAcrossReads) {
    InputDecoder d;
    d.feed("\x1b[200~hello ");
    EXPECT_FALSE(d.next());
    d.feed("world\x1b[2");
    // The last five bytes, "ld" and the first three of the marker, are held back in the buffer.
    // Taking them as text now would leave the marker unrecognised when "01~" arrives.
    EXPECT_FALSE(d.next());
    EXPECT_TRUE(d.pending());
    d.feed("01~");
    EXPECT_EQ(d.next(), Event(PasteEvent{"hello world"}));
    EXPECT_FALSE(d.pending());
}

// A paste whose end marker never comes ends at the pause, with what looked like
// the start of the marker as text; Ctrl+C after it is the key again.
TEST(InputDecoderTest, UnterminatedPasteEndsAtAPause) {
    InputDecoder d;
    d.feed("\x1b[200~abc\x1b[2");
    // This call has to come before flush(): it reads the start marker and opens the paste.
    EXPECT_FALSE(d.next());
    d.flush();
    EXPECT_EQ(d.next(), Event(PasteEvent{"abc\x1b[2"}));
    EXPECT_FALSE(d.in_paste());
    // Were the paste still open, this byte would first produce another PasteEvent instead of the
    // key.
    d.feed("\x03");
    EXPECT_EQ(d.next(), Event(key_char(U'c', kCtrl)));
}

TEST(InputDecoderTest, CtrlCEndsAPasteAndIsTheKey) {
    InputDecoder d;
    // The literal is split because "\x03def" would be read as one long hex escape.
    d.feed("\x1b[200~abc\x03" "def\x1b[201~");
    EXPECT_EQ(d.next(), Event(PasteEvent{"abc"}));
    EXPECT_EQ(d.next(), Event(key_char(U'c', kCtrl)));
    // With the paste over, its remaining text arrives as keys; the end marker left behind matches
    // no key and is dropped.
    EXPECT_EQ(d.next(), Event(key_char('d')));
}

// A paste keeps at most kPasteCap bytes, cut before a character that would not
// fit whole, and drops the rest up to its end marker.
TEST(InputDecoderTest, PasteIsCappedAtWholeCharacters) {
    InputDecoder d;
    d.feed("\x1b[200~");
    // One byte of room is left under the cap, and each Cyrillic letter needs two, so none of them
    // fits.
    d.feed(std::string(kPasteCap - 1, 'a'));
    for (int i = 0; i < 1000; ++i) d.feed("ЛЛЛЛЛЛЛЛ");
    // This call fills the paste up to the cap and discards the surplus, keeping only five bytes
    // that might begin the marker.
    EXPECT_FALSE(d.next());
    d.feed("\x1b[201~x");
    EXPECT_EQ(d.next(), Event(PasteEvent{std::string(kPasteCap - 1, 'a')}));
    // The end marker is still found after the cap was reached, so the next byte is a key again.
    EXPECT_EQ(d.next(), Event(key_char('x')));
}

}  // namespace
}  // namespace vantrel::term
