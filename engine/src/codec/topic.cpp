/*
 * Validates, matches and splits topic texts without copying them, except when an error carries the
 * topic. Filter validation and matching both walk the "/"-separated levels through the same
 * cursor, so they agree on empty levels. Matching does not validate its inputs.
 */
#include "codec/topic.hpp"

#include <string>

namespace quenlo::codec {
namespace {

constexpr std::size_t kMaxTopicLength = 0xFFFF;

// Yields the "/"-separated levels of a text, empty ones included
// ("a//b" has three, "" has one).
class Levels {
public:
    explicit Levels(std::string_view s) : s_(s) {}
    // After "a/" has yielded "a" this is still true, because the empty last level is yet to come.
    bool has_next() const { return !done_; }
    std::optional<std::string_view> next() {
        if (done_) return std::nullopt;
        const std::size_t slash = s_.find('/', pos_);
        if (slash == std::string_view::npos) {
            done_ = true;
            return s_.substr(pos_);
        }
        std::string_view level = s_.substr(pos_, slash - pos_);
        pos_ = slash + 1;
        return level;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

}  // namespace

bool validate_topic_name(std::string_view topic) {
    if (topic.empty() || topic.size() > kMaxTopicLength) return false;
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    return topic.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

Result<void> check_topic_name(std::string_view topic) {
    if (validate_topic_name(topic)) return {};
    return fail(MqttError(ErrorKind::InvalidTopicName, std::string(topic)));
}

bool validate_topic_filter(std::string_view filter) {
    if (filter.empty() || filter.size() > kMaxTopicLength) return false;
    if (filter.find('\0') != std::string_view::npos) return false;
    Levels levels(filter);
    while (auto level = levels.next()) {
        const bool has_plus = level->find('+') != std::string_view::npos;
        const bool has_hash = level->find('#') != std::string_view::npos;
        if (has_plus && *level != "+") return false;
        // next() has already consumed this level, so has_next() tells whether another follows:
        // "a/#/b" fails here, "a/#" passes.
        if (has_hash && (*level != "#" || levels.has_next())) return false;
    }
    return true;
}

bool topic_matches_filter(std::string_view topic, std::string_view filter) {
    if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
        return false;
    }
    Levels t(topic);
    Levels f(filter);
    for (;;) {
        auto fl = f.next();
        // The filter is used up, so the topic must be too: "a/b" against "a/b/c" fails here.
        if (!fl) return !t.has_next();
        // Tested before a topic level is taken, which lets "a/#" match "a".
        if (*fl == "#") return true;
        auto tl = t.next();
        if (!tl) return false;
        if (*fl != "+" && *fl != *tl) return false;
    }
}

SharedSubscription split_shared_subscription(std::string_view text) {
    constexpr std::string_view kPrefix = "$share/";
    if (text.size() > 6 && text.starts_with(kPrefix)) {
        const std::size_t slash = text.find('/', kPrefix.size());
        if (slash != std::string_view::npos) {
            // For "$share/g/a/#" the slash is at 8: the name is the one byte from 7, the filter
            // starts at 9. Both are views into text, which must outlive them.
            return {text.substr(slash + 1), text.substr(kPrefix.size(), slash - kPrefix.size())};
        }
    }
    return {text, std::nullopt};
}

// An empty id passes.
bool validate_client_id(std::string_view client_id) {
    if (client_id.size() > 128) return false;
    return client_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quenlo::codec
