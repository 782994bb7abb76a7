#pragma once
// The engine's diagnostic events: a level, a target naming the emitting module
// (e.g. "quenlo::broker::server"), a fixed English message and named fields.
//
//   QLOG_WARN("quenlo::broker::server", "Accept error", {{"error", e.to_string()}});
//   QLOG_DEBUG(kTarget, "Client connected", {{"client_id", id}, {"addr", addr}});
//
// Events go to the installed sink (spdlog on standard error by default). The
// filter is a list of directives such as "info" or "warn,quenlo::broker=debug":
// the longest matching target prefix decides. `log::Capture` records events for
// tests.
//
// Thread safety: every function here may be called from any thread.

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

struct Field {
    std::string name;
    std::string value;
};
using Fields = std::vector<Field>;

struct Event {
    Level level;
    std::string target;
    std::string message;
    Fields fields;

    // "message field=value field2=value2"
    std::string rendered() const;
};

using Sink = std::function<void(const Event&)>;

// Sets the filter from directives ("info", "debug,quenlo::broker::router=trace").
// An empty or unreadable directive list means "info".
void set_filter(std::string_view directives);
// True when an event of this level and target would be emitted.
bool enabled(Level level, std::string_view target);
// Emits one event (after the filter).
void emit(Level level, std::string_view target, std::string message, Fields fields = {});

// Replaces the sink; an empty sink restores the standard-error sink.
void set_sink(Sink sink);
// Standard-error sink options: colouring (ANSI) on or off.
void set_stderr_colour(bool on);

// Records every event (whatever the filter says) while it lives; the previous
// sink and filter come back when it is destroyed.
class Capture {
public:
    explicit Capture(Level min_level = Level::Trace);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Event> events() const;
    // True if an event with this level and target has exactly this message.
    bool contains(Level level, std::string_view target, std::string_view message) const;
    // True if any event's message contains the text (for secrets that must not appear).
    bool any_contains(std::string_view text) const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
    Sink previous_sink_;
    std::string previous_filter_;
};

}  // namespace quenlo::log

#define QLOG_AT(level, target, message, ...)                                              \
    do {                                                                                  \
        if (::quenlo::log::enabled((level), (target)))                                    \
            ::quenlo::log::emit((level), (target), (message) __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#define QLOG_TRACE(target, message, ...) QLOG_AT(::quenlo::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_DEBUG(target, message, ...) QLOG_AT(::quenlo::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_INFO(target, message, ...) QLOG_AT(::quenlo::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_WARN(target, message, ...) QLOG_AT(::quenlo::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_ERROR(target, message, ...) QLOG_AT(::quenlo::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
