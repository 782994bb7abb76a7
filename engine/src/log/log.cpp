#include "log/log.hpp"

#include "log/control_escape.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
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

// The standard-error logger, made on first use. spdlog's sink serialises the
// writes itself.
std::shared_ptr<spdlog::logger> stderr_logger(Registry& r) {
    {
        std::shared_lock lock(r.mutex);
        if (r.stderr_logger) return r.stderr_logger;
    }
    std::unique_lock lock(r.mutex);
    if (!r.stderr_logger) {
        std::shared_ptr<spdlog::logger> logger;
        if (r.colour) {
            logger = std::make_shared<spdlog::logger>("quenlo", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
        } else {
            logger = std::make_shared<spdlog::logger>(
                "quenlo", std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never));
        }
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
    return std::ranges::any_of(state_->events, [&](const Event& e) {
        return e.level == level && e.target == target && e.message == message;
    });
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
