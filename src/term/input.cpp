/*
 * Turns raw terminal bytes into events. feed() only appends to buf_; next() first hands out what
 * flush() queued in ready_, then decodes from the front of buf_, where an ESC goes to
 * decode_escape() and other bytes to decode_char(). Both report the bytes used: 0 means wait for
 * more, and a count without an event means skip those bytes. While paste_ is set, buf_ is searched
 * for the end of the paste instead. flush() does not look for an end marker in an open paste, so
 * next() has to run dry before it.
 */
#include "term/input.hpp"

#include <charconv>
#include <vector>

namespace vantrel::term {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr char32_t kReplacement = 0xFFFD;

using Decoded = InputDecoder::Decoded;

// The parameter is 1 plus the Modifier bits: 5 gives 4, which is kCtrl. A missing parameter reads
// as 0 and means no modifiers, as 1 does.
std::uint8_t mods_from_param(int m) { return m > 1 ? static_cast<std::uint8_t>((m - 1) & 7) : 0; }

// Splits at semicolons. An empty or unreadable field counts as 0, and even an empty string gives
// one entry, so n[0] can be read unchecked.
std::vector<int> numbers(std::string_view p) {
    std::vector<int> out;
    std::size_t pos = 0;
    while (pos <= p.size()) {
        const auto end = std::min(p.find(';', pos), p.size());
        int v = 0;
        std::from_chars(p.data() + pos, p.data() + end, v);
        out.push_back(v);
        pos = end + 1;
    }
    return out;
}

// One character (ASCII control keys included) at the front of `b`.
Decoded decode_char(std::string_view b) {
    const auto c = static_cast<unsigned char>(b[0]);
    if (c == '\r' || c == '\n') return {key(KeyCode::Enter), 1};
    if (c == '\t') return {key(KeyCode::Tab), 1};
    if (c == 0x7F || c == 0x08) return {key(KeyCode::Backspace), 1};
    if (c == 0) return {key_char(' ', kCtrl), 1};
    // Control bytes count up from Ctrl+A at 1, so 0x03 gives 'a' + 3 - 1, Ctrl+C.
    if (c < 0x1B) return {key_char(U'a' + c - 1, kCtrl), 1};
    if (c >= 0x1C && c < 0x20) return {key_char(U'4' + c - 0x1C, kCtrl), 1};
    if (c < 0x80) return {key_char(c), 1};
    std::size_t len = 0;
    char32_t cp = 0;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the replacement
    // character.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return {key_char(kReplacement), 1};
    }
    for (std::size_t i = 1; i < len; ++i) {
        // The character may continue in the next feed(), so nothing is used up yet.
        if (i >= b.size()) return {std::nullopt, 0};
        const auto cc = static_cast<unsigned char>(b[i]);
        // Only the lead byte is used up and the byte that broke the sequence is read again: 0xC3
        // before '(' gives U+FFFD, then '('.
        if ((cc & 0xC0) != 0x80) return {key_char(kReplacement), 1};
        cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {key_char(kReplacement), len};
    return {key_char(cp), len};
}

std::optional<Event> sgr_mouse(std::string_view params, char final) {
    const auto n = numbers(params.substr(1));
    if (n.size() != 3) return std::nullopt;
    const int b = n[0];
    MouseEvent m;
    m.column = static_cast<std::uint16_t>(n[1] > 0 ? n[1] - 1 : 0);
    m.row = static_cast<std::uint16_t>(n[2] > 0 ? n[2] - 1 : 0);
    m.mods = static_cast<std::uint8_t>(((b & 4) ? kShift : 0) | ((b & 8) ? kAlt : 0) | ((b & 16) ? kCtrl : 0));
    // The low two bits follow the order of MouseButton, with 3 as None. So 18 is 16 + 2, Right
    // with Ctrl, and 35 is 32 + 3, a move without a button.
    const int button = b & 3;
    if (b & 64) {
        if (button > 1) return std::nullopt;  // sideways wheels
        m.kind = button == 0 ? MouseKind::WheelUp : MouseKind::WheelDown;
        return m;
    }
    m.button = static_cast<MouseButton>(button);
    if (b & 32) {
        m.kind = button == 3 ? MouseKind::Move : MouseKind::Drag;
    } else {
        m.kind = final == 'M' ? MouseKind::Press : MouseKind::Release;
    }
    return m;
}

std::optional<Event> tilde_key(int n, std::uint8_t mods) {
    KeyEvent k;
    k.mods = mods;
    switch (n) {
        case 1: case 7: k.code = KeyCode::Home; return k;
        case 4: case 8: k.code = KeyCode::End; return k;
        case 2: k.code = KeyCode::Insert; return k;
        case 3: k.code = KeyCode::Delete; return k;
        case 5: k.code = KeyCode::PageUp; return k;
        case 6: k.code = KeyCode::PageDown; return k;
        default: break;
    }
    // The index plus one is the F number. The codes have gaps at 16 and 22, so a plain subtraction
    // would not do: 15 is F5, but 17 is F6.
    static constexpr int kFn[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
    for (int i = 0; i < 12; ++i) {
        if (kFn[i] == n) {
            k.code = KeyCode::F;
            k.fn = static_cast<std::uint8_t>(i + 1);
            return k;
        }
    }
    return std::nullopt;
}

// Serves both the ESC [ and the ESC O forms; the latter carries no modifiers.
std::optional<Event> letter_key(char f, std::uint8_t mods) {
    KeyEvent k;
    k.mods = mods;
    switch (f) {
        case 'A': k.code = KeyCode::Up; return k;
        case 'B': k.code = KeyCode::Down; return k;
        case 'C': k.code = KeyCode::Right; return k;
        case 'D': k.code = KeyCode::Left; return k;
        case 'H': k.code = KeyCode::Home; return k;
        case 'F': k.code = KeyCode::End; return k;
        case 'P': case 'Q': case 'R': case 'S':
            k.code = KeyCode::F;
            k.fn = static_cast<std::uint8_t>(f - 'P' + 1);
            return k;
        default: return std::nullopt;
    }
}

}  // namespace

void InputDecoder::feed(std::string_view bytes) { buf_.append(bytes); }

std::optional<Event> InputDecoder::next() {
    // Queued events come from older bytes than those in buf_, so they must go out first.
    if (!ready_.empty()) {
        Event e = std::move(ready_.front());
        ready_.pop_front();
        return e;
    }
    return decode_next();
}

std::optional<Event> InputDecoder::decode_next() {
    // A dropped sequence goes round again, so the caller does not take it for the end of the
    // input.
    while (!buf_.empty() || paste_) {
        if (paste_) {
            // npos is the largest value, so without an end marker a Ctrl+C still compares as
            // earlier.
            const auto end = buf_.find(kPasteEnd);
            // Ctrl+C ends a paste and stays the key: it gets through in every state.
            if (const auto ctrl_c = buf_.find('\x03'); ctrl_c < end) {
                append_to_paste(std::string_view(buf_).substr(0, ctrl_c));
                // The Ctrl+C byte itself stays in buf_ for the following call to decode.
                buf_.erase(0, ctrl_c);
                PasteEvent p{std::move(*paste_)};
                paste_.reset();
                return p;
            }
            if (end == std::string::npos) {
                // Keep what may be the start of the end marker.
                const std::size_t keep = std::min(buf_.size(), kPasteEnd.size() - 1);
                // The view points into buf_, so the text must be copied out before the erase.
                append_to_paste(std::string_view(buf_).substr(0, buf_.size() - keep));
                buf_.erase(0, buf_.size() - keep);
                return std::nullopt;
            }
            append_to_paste(std::string_view(buf_).substr(0, end));
            buf_.erase(0, end + kPasteEnd.size());
            PasteEvent p{std::move(*paste_)};
            paste_.reset();
            return p;
        }
        Decoded d;
        if (buf_[0] == '\x1b') {
            d = decode_escape();
            if (d.used == 0) return std::nullopt;
        } else {
            d = decode_char(buf_);
            if (d.used == 0) return std::nullopt;
        }
        buf_.erase(0, d.used);
        if (d.event) return d.event;
    }
    return std::nullopt;
}

InputDecoder::Decoded InputDecoder::decode_escape() {
    std::string_view b = buf_;
    // A lone ESC may be the key or the start of a sequence; only flush() settles it.
    if (b.size() < 2) return {std::nullopt, 0};
    if (b[1] == '[') {
        if (b.size() >= 3 && b[2] == '[') {  // the Linux console's F1..F5
            if (b.size() < 4) return {std::nullopt, 0};
            if (b[3] >= 'A' && b[3] <= 'E') return {key_f(static_cast<std::uint8_t>(b[3] - 'A' + 1)), 4};
            return {std::nullopt, 4};
        }
        // Parameter bytes come first, then intermediate bytes, then one final byte that names the
        // sequence.
        std::size_t i = 2;
        while (i < b.size() && b[i] >= 0x30 && b[i] <= 0x3F) ++i;
        while (i < b.size() && b[i] >= 0x20 && b[i] <= 0x2F) ++i;
        if (i >= b.size()) return {std::nullopt, 0};
        const char f = b[i];
        const std::size_t used = i + 1;
        // i is at least 2 here, so the caller's loop moves on. The odd byte is left because it may
        // be an ESC that starts a new sequence.
        if (f < 0x40 || f > 0x7E) return {std::nullopt, i};  // broken: drop up to the odd byte
        const std::string_view params = b.substr(2, i - 2);
        if (!params.empty() && params[0] == '<') {
            if (f == 'M' || f == 'm') return {sgr_mouse(params, f), used};
            return {std::nullopt, used};
        }
        const auto n = numbers(params);
        const std::uint8_t mods = n.size() > 1 ? mods_from_param(n[1]) : 0;
        if (f == '~') {
            if (n[0] == 200) {
                // No event yet: decode_next() erases this marker, and its next round takes the
                // paste branch.
                paste_.emplace();
                paste_capped_ = false;
                return {std::nullopt, used};
            }
            return {tilde_key(n[0], mods), used};
        }
        if (f == 'Z') return {key(KeyCode::BackTab, kShift), used};
        if (params.empty() && (f == 'I' || f == 'O')) return {FocusEvent{f == 'I'}, used};
        return {letter_key(f, mods), used};
    }
    if (b[1] == 'O') {
        if (b.size() < 3) return {std::nullopt, 0};
        return {letter_key(b[2], 0), 3};
    }
    // Only the first ESC is used, so the second can begin a sequence: ESC ESC [ A gives Esc, then
    // Up.
    if (b[1] == '\x1b') return {key(KeyCode::Esc), 1};
    // Alt with a key.
    Decoded d = decode_char(b.substr(1));
    if (d.used == 0) return d;
    // std::get cannot throw here, as decode_char() makes nothing but key events.
    if (d.event) std::get<KeyEvent>(*d.event).mods |= kAlt;
    d.used += 1;
    return d;
}

void InputDecoder::append_to_paste(std::string_view bytes) {
    // Once text has been cut off, a later short piece must not be added after the gap.
    if (paste_capped_) return;
    const std::size_t room = kPasteCap - std::min(kPasteCap, paste_->size());
    if (bytes.size() <= room) {
        paste_->append(bytes);
        return;
    }
    std::size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;  // whole characters
    paste_->append(bytes.substr(0, n));
    paste_capped_ = true;
}

void InputDecoder::flush() {
    if (paste_) {
        append_to_paste(buf_);  // no end marker came: what looked like its start is text
        buf_.clear();
        ready_.push_back(PasteEvent{std::move(*paste_)});
        paste_.reset();
        return;
    }
    while (!buf_.empty()) {
        if (auto e = decode_next()) {
            ready_.push_back(std::move(*e));
            continue;
        }
        // A paste opened in this loop stops it, because buf_ then holds pasted text and not keys.
        if (buf_.empty() || paste_) break;
        // Stuck on an unfinished sequence: a lone ESC is the key, the rest plain bytes.
        if (buf_[0] == '\x1b') {
            ready_.push_back(key(KeyCode::Esc));
        } else {
            ready_.push_back(key_char(kReplacement));
        }
        // One byte goes per round, so the loop ends. What followed a stuck ESC is decoded as
        // ordinary characters: ESC [ 5 gives Esc, '[' and '5'.
        buf_.erase(0, 1);
    }
}

}  // namespace vantrel::term
