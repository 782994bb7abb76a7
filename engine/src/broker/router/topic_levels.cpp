/*
 * Cuts the text into views, not copies, so the characters passed in must outlive the object.
 */
#include "broker/router/topic_levels.hpp"

namespace quenlo::broker::router {

TopicLevels::TopicLevels(std::string_view text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        const std::string_view level =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (size_ < kInline)
            inline_[size_] = level;
        else
            spill_.push_back(level);
        ++size_;
        // Checked after the level is stored, so "a/" still yields its empty second level.
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

}  // namespace quenlo::broker::router
