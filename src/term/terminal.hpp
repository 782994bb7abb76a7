#pragma once
// The interface's hold on the terminal: raw mode, the alternate screen, mouse
// reporting (SGR) and bracketed paste on open, all undone on every way out.
//
//   auto term = Terminal::open();                 // or the error text
//   (*term)->draw([&](Buffer& b) { ... });         // writes only the changed cells
//   auto ev = (*term)->poll_event(100ms);          // an event, nothing, or an error
//   (*term)->restore();                            // also done by the destructor
//
// Ways out: restore() or the destructor (normal end, error, exception), and
// SIGTERM, SIGHUP, SIGINT and SIGQUIT, whose handler restores the terminal
// settings and screen with async-signal-safe calls and then lets the signal
// take its default course. SIGWINCH becomes a ResizeEvent. SIGTSTP gives the
// terminal back and stops the process; on SIGCONT raw mode and the screen return
// and the next frame is written whole (a ResizeEvent asks for it).
//
// Thread safety: one Terminal at a time, used from the main thread.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "term/cell_buffer.hpp"
#include "term/input.hpp"

namespace vantrel::term {

// The sequences written on open and on restore (after raw mode is switched off).
inline constexpr std::string_view kEnterSequence =
    "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h\x1b[?2004h\x1b[?25l\x1b[2J";
inline constexpr std::string_view kLeaveSequence =
    "\x1b[0m\x1b[?2004l\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?1049l\x1b[?25h";

class Terminal {
public:
    static std::expected<std::unique_ptr<Terminal>, std::string> open();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Raw mode off, then the screen, mouse and paste back, cursor shown. Once.
    std::expected<void, std::string> restore();

    // The whole screen as a rectangle at (0, 0).
    std::expected<Rect, std::string> size() const;

    // Waits up to `timeout` for one event.
    std::expected<std::optional<Event>, std::string> poll_event(std::chrono::milliseconds timeout);

    // Paints a fresh buffer of the current size and writes what changed.
    std::expected<void, std::string> draw(const std::function<void(Buffer&)>& paint);

private:
    Terminal() = default;
    // Back from a stop: raw mode and the screen again, and the next frame whole.
    std::expected<void, std::string> resume();

    InputDecoder decoder_;
    std::chrono::steady_clock::time_point last_input_;  // when bytes last came in
    Buffer last_;
    bool restored_ = false;
};

}  // namespace vantrel::term
