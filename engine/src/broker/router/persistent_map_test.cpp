/*
 * Checks the persistent map against std::map under random updates, with a normal hash and with one
 * that collides heavily. Further tests check that an update leaves earlier versions as they were
 * and that erasing an absent key changes nothing.
 */
#include "broker/router/persistent_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace quenlo::broker::router {
namespace {

// Forces every key into a handful of hash values so that deep paths and
// collision nodes are exercised, not just the first level.
struct CollidingHash {
    using is_transparent = void;
    // Only the last character counts, giving three hash values: "k2" and "k15" end in codes 50 and
    // 53, both 2 modulo 3, so they collide.
    std::size_t operator()(std::string_view s) const { return s.empty() ? 0 : (s.back() % 3) * 0x9E3779B97F4A7C15ull; }
};

template <typename Map>
void expect_same(const Map& m, const std::map<std::string, int>& model) {
    ASSERT_EQ(m.size(), model.size());
    for (const auto& [k, v] : model) {
        const int* got = m.find(k);
        ASSERT_NE(got, nullptr) << k;
        EXPECT_EQ(*got, v) << k;
    }
    // Finding each visited key in the model does not reveal one visited twice; the count does.
    std::size_t visited = 0;
    m.for_each([&](const std::string& k, int v) {
        ++visited;
        auto it = model.find(k);
        ASSERT_NE(it, model.end()) << k;
        EXPECT_EQ(it->second, v);
    });
    EXPECT_EQ(visited, model.size());
}

template <typename Hash>
void random_walk_against_model(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> key_dist(0, 400);
    PersistentMap<std::string, int, Hash> m;
    std::map<std::string, int> model;
    // With 401 possible keys and about one step in three erasing, the walk also overwrites present
    // keys and erases absent ones. The fixed seed makes a failure repeatable.
    for (int step = 0; step < 4000; ++step) {
        const std::string key = "k" + std::to_string(key_dist(rng));
        if (rng() % 3 == 0) {
            m = m.erase(key);
            model.erase(key);
            EXPECT_EQ(m.find(key), nullptr);
        } else {
            m = m.set(key, step);
            model[key] = step;
        }
        if (step % 500 == 0) expect_same(m, model);
    }
    expect_same(m, model);
    for (auto it = model.begin(); it != model.end();) {
        // The map goes first, since model.erase() destroys the key that `it` refers to.
        m = m.erase(it->first);
        it = model.erase(it);
    }
    EXPECT_TRUE(m.empty());
}

TEST(PersistentMap, AgreesWithAnOrderedMapUnderRandomUpdates) {
    random_walk_against_model<StringHash>(1);
    random_walk_against_model<CollidingHash>(2);
}

TEST(PersistentMap, OldVersionsAreUnchangedByUpdates) {
    PersistentMap<std::string, int, CollidingHash> v0;
    auto v1 = v0.set("a", 1).set("b", 2).set("c", 3);
    // Starting from a=1, b=2, c=3, this leaves a=10, c=3 in v2, while v1 must keep all three.
    auto v2 = v1.set("a", 10).erase("b");
    EXPECT_TRUE(v0.empty());
    ASSERT_EQ(v1.size(), 3u);
    EXPECT_EQ(*v1.find("a"), 1);
    EXPECT_EQ(*v1.find("b"), 2);
    ASSERT_EQ(v2.size(), 2u);
    EXPECT_EQ(*v2.find("a"), 10);
    EXPECT_EQ(v2.find("b"), nullptr);
}

TEST(PersistentMap, ErasingAnAbsentKeyKeepsSize) {
    auto m = PersistentMap<std::string, int, StringHash>{}.set("x", 1);
    auto same = m.erase(std::string_view("y"));
    EXPECT_EQ(same.size(), 1u);
    EXPECT_EQ(*same.find(std::string_view("x")), 1);
}

}  // namespace
}  // namespace quenlo::broker::router
