#include "session/lazy_map.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quenlo::session {
namespace {

using Map = LazyMap<std::string, int>;

// Sessions are changed by copying the record and replacing it: a copy that
// shared its entries with the original would change a record others hold.
TEST(LazyMap, CopiesAreDeepAndEqualityIgnoresWhetherTheMapWasMade) {
    Map original{{"a", 1}};
    Map copy = original;
    copy["a"] = 2;
    copy["b"] = 3;
    EXPECT_EQ(original.at("a"), 1);
    EXPECT_FALSE(original.contains("b"));
    EXPECT_FALSE(original == copy);

    Map made;
    made.map();  // made, but empty
    EXPECT_TRUE(made == Map{});
    EXPECT_TRUE(Map{} == made);
    copy = made;
    EXPECT_TRUE(copy.empty());
}

TEST(LazyMap, ReadingAnUnmadeMapBehavesAsAnEmptyOne) {
    Map none;
    EXPECT_EQ(none.begin(), none.end());
    EXPECT_EQ(none.find("a"), nullptr);
    EXPECT_THROW((void)none.at("a"), std::out_of_range);
    EXPECT_FALSE(none.erase("a"));
    EXPECT_EQ(erase_if(none, [](const auto&) { return true; }), 0u);

    Map some{{"a", 1}, {"b", 2}, {"c", 3}};
    EXPECT_EQ(erase_if(some, [](const auto& e) { return e.second != 2; }), 2u);
    EXPECT_EQ(some.size(), 1u);
    EXPECT_EQ(some.at("b"), 2);
}

}  // namespace
}  // namespace quenlo::session
