#pragma once
// Terminal input as events, and the decoder that reads them from the bytes a
// terminal sends in raw mode with SGR mouse reporting and bracketed paste on.
//
//   InputDecoder d;
//   d.feed("\x1b[A\x1b[<0;5;3M");
//   d.next();    // Key{Up}
//   d.next();    // Mouse{Press, Left, column 4, row 2}
//   d.feed("\x1b");
//   d.next();    // nothing yet: ESC may start a sequence ...
//   d.flush();   // ... until the caller has waited long enough: Key{Esc}
//
// Unknown sequences are dropped whole. Bytes that are not UTF-8 come out as
// U+FFFD characters. A paste keeps its first kPasteCap bytes and drops the
// rest; one whose end marker does not come ends at the caller's flush(), and
// a Ctrl+C byte ends it at once and comes out as the key.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel::term {

enum class KeyCode : std::uint8_t {
    Char, Enter, Backspace, Tab, BackTab, Esc, Up, Down, Left, Right,
    Home, End, PageUp, PageDown, Insert, Delete, F
};

enum Modifier : std::uint8_t { kShift = 1, kAlt = 2, kCtrl = 4 };

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;           // KeyCode::Char
    std::uint8_t fn = 0;       // KeyCode::F: 1..12
    std::uint8_t mods = 0;     // Modifier bits
    bool operator==(const KeyEvent&) const = default;
};

// Whether a key is the character `c` (modifiers aside).
inline bool is_char(const KeyEvent& k, char32_t c) { return k.code == KeyCode::Char && k.ch == c; }

enum class MouseKind : std::uint8_t { Press, Release, Drag, Move, WheelUp, WheelDown };
enum class MouseButton : std::uint8_t { Left, Middle, Right, None };

struct MouseEvent {
    MouseKind kind = MouseKind::Press;
    MouseButton button = MouseButton::None;
    std::uint16_t column = 0;  // 0-based
    std::uint16_t row = 0;
    std::uint8_t mods = 0;
    bool operator==(const MouseEvent&) const = default;
};

struct PasteEvent {
    std::string text;
    bool operator==(const PasteEvent&) const = default;
};
struct ResizeEvent {
    bool operator==(const ResizeEvent&) const = default;
};
struct FocusEvent {
    bool gained = true;
    bool operator==(const FocusEvent&) const = default;
};

using Event = std::variant<KeyEvent, MouseEvent, PasteEvent, ResizeEvent, FocusEvent>;

inline KeyEvent key_char(char32_t c, std::uint8_t mods = 0) { return {KeyCode::Char, c, 0, mods}; }
inline KeyEvent key(KeyCode code, std::uint8_t mods = 0) { return {code, 0, 0, mods}; }
inline KeyEvent key_f(std::uint8_t n) { return {KeyCode::F, 0, n, 0}; }

// The most of one paste that is kept.
inline constexpr std::size_t kPasteCap = 64 * 1024;

class InputDecoder {
public:
    void feed(std::string_view bytes);
    // The next complete event, if any.
    std::optional<Event> next();
    // Input has paused: a lone ESC is the Esc key, an unfinished sequence is
    // dropped, and a paste still waiting for its end marker ends with what it
    // holds, so that the keys after it are keys again.
    void flush();
    // True when bytes wait that may still become an event, or a paste is open.
    bool pending() const { return !buf_.empty() || paste_.has_value(); }
    bool in_paste() const { return paste_.has_value(); }

    struct Decoded {
        std::optional<Event> event;  // none: the bytes are dropped
        std::size_t used = 0;        // 0: incomplete, wait for more
    };

private:
    std::optional<Event> decode_next();
    Decoded decode_escape();
    void append_to_paste(std::string_view bytes);

    std::string buf_;
    std::optional<std::string> paste_;  // inside a bracketed paste
    bool paste_capped_ = false;         // the paste has reached kPasteCap
    std::deque<Event> ready_;           // decoded by flush()
};

}  // namespace vantrel::term
