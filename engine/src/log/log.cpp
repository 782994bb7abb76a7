#include "log/log.hpp"

#include "log/control_escape.hpp"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace quenlo::log {
namespace {

struct Directive {
    std::string target;  // empty: the default level
    Level level;
};

std::optional<Level> parse_level(std::string_view s) {
    std::string lower(s);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Every connection's events pass through here from all worker threads: the
// common questions (a level below every directive's, or a filter that is one
// level for all targets) are answered without the lock, and the lock is
// never held while an event is written.
struct Registry {
    std::shared_mutex mutex;
    std::string filter_text = "info";
    std::vector<Directive> directives{{"", Level::Info}};
    std::shared_ptr<const Sink> sink;
    std::atomic<int> min_enabled{static_cast<int>(Level::Info)};
    // The level of a filter that is one level for every target, -1 when it
    // has target directives. One value, so a reader never pairs one filter's
    // kind with another filter's level.
    std::atomic<int> single_level{static_cast<int>(Level::Info)};
    std::atomic<bool> capture_all{false};
    std::shared_ptr<spdlog::logger> stderr_logger;
    bool colour = false;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Must be called under the registry's exclusive lock.
void apply_filter(Registry& r, std::string_view text) {
    std::vector<Directive> out;
    Level def = Level::Info;
    bool have_default = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        auto item = trim(text.substr(pos, comma - pos));
        pos = comma + 1;
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(item)) {
                def = *l;
                have_default = true;
            } else {
                out.push_back({std::string(item), Level::Trace});  // a bare target: everything
            }
        } else if (auto l = parse_level(trim(item.substr(eq + 1)))) {
            out.push_back({std::string(trim(item.substr(0, eq))), *l});
        }
    }
    (void)have_default;
    // Longest target first so the first prefix match is the most specific one.
    std::ranges::sort(out, [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    out.push_back({"", def});
    int min_level = static_cast<int>(Level::Off);
    for (const auto& d : out) min_level = std::min(min_level, static_cast<int>(d.level));
    r.directives = std::move(out);
    r.filter_text = std::string(text);
    r.min_enabled.store(min_level, std::memory_order_relaxed);
    r.single_level.store(r.directives.size() == 1 ? static_cast<int>(def) : -1, std::memory_order_relaxed);
}

bool target_matches(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

// Standard error, a line per write(2), and threads write at once: each
// formats with its own copy of the formatter, and the kernel keeps a line
// whole (a terminal, a file and a pipe do not interleave writes of up to
// PIPE_BUF bytes). spdlog's console sinks format and write under one
// process-wide mutex, which every worker thread queued on to log a connect
// or a disconnect. A longer line may go out in pieces, so it is written
// alone: lines share a lock that a long one takes for itself.
class StderrLineSink final : public spdlog::sinks::sink {
public:
    explicit StderrLineSink(bool colour) : colour_(colour) {}

    void log(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_here().format(msg, line);
        if (colour_ && msg.color_range_end > msg.color_range_start) {
            spdlog::memory_buf_t coloured;
            const auto part = [&](std::size_t from, std::size_t to) {
                coloured.append(line.data() + from, line.data() + to);
            };
            const std::string_view code = colour_of(msg.level);
            part(0, msg.color_range_start);
            coloured.append(code.data(), code.data() + code.size());
            part(msg.color_range_start, msg.color_range_end);
            coloured.append(kReset.data(), kReset.data() + kReset.size());
            part(msg.color_range_end, line.size());
            write_line(coloured);
        } else {
            write_line(line);
        }
    }

    void flush() override {}  // nothing is held back

    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }

    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard lock(mutex_);
        prototype_ = std::move(formatter);
        generation_.store(next_generation(), std::memory_order_release);
    }

private:
    static constexpr std::string_view kReset = "\033[m";

    // spdlog's console colours.
    static std::string_view colour_of(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace: return "\033[37m";
            case spdlog::level::debug: return "\033[36m";
            case spdlog::level::info: return "\033[32m";
            case spdlog::level::warn: return "\033[33m\033[1m";
            case spdlog::level::err: return "\033[31m\033[1m";
            case spdlog::level::critical: return "\033[1m\033[41m";
            default: return kReset;
        }
    }

    // Generations are unique across sinks, so a thread's copy made for a sink
    // now gone is never taken for a new one at the same address.
    static std::uint64_t next_generation() {
        static std::atomic<std::uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    spdlog::formatter& formatter_here() {
        struct Copy {
            std::uint64_t generation = 0;
            std::unique_ptr<spdlog::formatter> formatter;
        };
        thread_local Copy copy;
        const std::uint64_t now = generation_.load(std::memory_order_acquire);
        if (copy.generation != now || !copy.formatter) {
            std::lock_guard lock(mutex_);
            copy.formatter = prototype_->clone();
            copy.generation = generation_.load(std::memory_order_relaxed);
        }
        return *copy.formatter;
    }

    void write_line(const spdlog::memory_buf_t& line) {
        std::shared_lock<std::shared_mutex> shared;
        std::unique_lock<std::shared_mutex> alone;
        if (line.size() > PIPE_BUF) {
            alone = std::unique_lock(writing_);
        } else {
            shared = std::shared_lock(writing_);
        }
        const char* at = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(STDERR_FILENO, at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nowhere to report a failing standard error
            at += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    const bool colour_;
    std::mutex mutex_;  // the prototype
    std::unique_ptr<spdlog::formatter> prototype_ = std::make_unique<spdlog::pattern_formatter>();
    std::atomic<std::uint64_t> generation_{next_generation()};
    std::shared_mutex writing_;
};

// The standard-error logger, made on first use.
std::shared_ptr<spdlog::logger> stderr_logger(Registry& r) {
    {
        std::shared_lock lock(r.mutex);
        if (r.stderr_logger) return r.stderr_logger;
    }
    std::unique_lock lock(r.mutex);
    if (!r.stderr_logger) {
        auto logger = std::make_shared<spdlog::logger>("quenlo", std::make_shared<StderrLineSink>(r.colour));
        logger->set_level(spdlog::level::trace);
        logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
        r.stderr_logger = std::move(logger);
    }
    return r.stderr_logger;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: return "OFF";
    }
    return "?";
}

std::string Event::rendered() const {
    std::string out = message;
    for (const auto& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        out += f.value;
    }
    return out;
}

void set_filter(std::string_view directives) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    apply_filter(r, directives.empty() ? std::string_view("info") : directives);
}

bool enabled(Level level, std::string_view target) {
    auto& r = registry();
    if (r.capture_all.load(std::memory_order_relaxed)) return true;
    if (static_cast<int>(level) < r.min_enabled.load(std::memory_order_relaxed)) return false;
    if (const int single = r.single_level.load(std::memory_order_relaxed); single >= 0) {
        return static_cast<int>(level) >= single;
    }
    std::shared_lock lock(r.mutex);
    for (const auto& d : r.directives) {
        if (target_matches(d.target, target)) return level >= d.level;
    }
    return false;
}

void emit(Level level, std::string_view target, std::string message, Fields fields) {
    auto& r = registry();
    if (!enabled(level, target)) return;
    // The one place where outside values reach a log line: every sink gets
    // them escaped.
    if (has_controls(message)) message = escape_controls(message);
    for (Field& f : fields) {
        if (has_controls(f.value)) f.value = escape_controls(f.value);
    }
    Event e{level, std::string(target), std::move(message), std::move(fields)};
    std::shared_ptr<const Sink> sink;
    {
        std::shared_lock lock(r.mutex);
        sink = r.sink;
    }
    if (sink) {
        (*sink)(e);
        return;
    }
    stderr_logger(r)->log(to_spdlog(e.level), "{}: {}", e.target, e.rendered());
}

void set_sink(Sink sink) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void set_stderr_colour(bool on) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.colour = on;
    r.stderr_logger.reset();
}

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<Event> events;
    Level min_level;
};

Capture::Capture(Level min_level) : state_(std::make_shared<State>()) {
    state_->min_level = min_level;
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    previous_sink_ = r.sink ? *r.sink : Sink{};
    previous_filter_ = r.filter_text;
    apply_filter(r, "trace");
    r.capture_all.store(true);
    auto state = state_;
    r.sink = std::make_shared<const Sink>([state](const Event& e) {
        if (e.level < state->min_level) return;
        std::lock_guard g(state->mutex);
        state->events.push_back(e);
    });
}

Capture::~Capture() {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.sink = previous_sink_ ? std::make_shared<const Sink>(std::move(previous_sink_)) : nullptr;
    r.capture_all.store(false);
    apply_filter(r, previous_filter_);
}

std::vector<Event> Capture::events() const {
    std::lock_guard g(state_->mutex);
    return state_->events;
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard g(state_->mutex);
    return std::ranges::any_of(
        state_->events, [&](const Event& e) { return e.level == level && e.target == target && e.message == message; });
}

bool Capture::any_contains(std::string_view text) const {
    std::lock_guard g(state_->mutex);
    return std::ranges::any_of(state_->events, [&](const Event& e) {
        return e.rendered().find(text) != std::string::npos || e.target.find(text) != std::string::npos;
    });
}

void Capture::clear() {
    std::lock_guard g(state_->mutex);
    state_->events.clear();
}

}  // namespace quenlo::log
