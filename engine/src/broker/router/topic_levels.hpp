#pragma once
// Splitting a topic name or topic filter into its levels at every "/".
// Empty levels are kept: "a//b" has three levels, "/a" two, "" one. Up to 32
// levels live in place, so routing a message splits its topic without
// touching the heap; longer topics spill into a vector.
//
//   TopicLevels t("sensors/+/temp");   // t.size() == 3, t[1] == "+"

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace quenlo::broker::router {

class TopicLevels {
public:
    static constexpr std::size_t kInline = 32;

    explicit TopicLevels(std::string_view text);

    std::size_t size() const { return size_; }
    std::string_view operator[](std::size_t i) const { return i < kInline ? inline_[i] : spill_[i - kInline]; }
    bool spilled() const { return !spill_.empty(); }

private:
    std::array<std::string_view, kInline> inline_{};
    std::vector<std::string_view> spill_;
    std::size_t size_ = 0;
};

}  // namespace quenlo::broker::router
