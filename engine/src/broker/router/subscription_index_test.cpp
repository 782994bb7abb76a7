/*
 * Checks topic splitting, the subscription index, one filter's record list and the slot bit sets
 * beneath them. Most index tests build an index by chaining with_record(), then compare the
 * clients a topic reaches with a table or with a second matcher written here. Two tests use random
 * input from a fixed seed, so a failure repeats on each run. Several keep an older version beside
 * a newer one, since edits must leave earlier values unchanged.
 */
#include "broker/router/subscription_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quenlo::broker::router {
namespace {

// Slot 0 is the default, so many tests put different clients in one slot. The records stay apart
// because a replacement also needs the same client, flow and share group.
SubscriptionPtr record(std::string client, std::uint32_t slot = 0, std::optional<std::string> group = {},
                       codec::QoS qos = codec::QoS::AtMostOnce) {
    auto s = std::make_shared<Subscription>();
    s->client_id = std::move(client);
    s->share_group = std::move(group);
    s->slot = slot;
    s->qos = qos;
    return s;
}

// Gives one name per record, in match order and with repeats kept, so callers can check both the
// order and double matches.
std::vector<std::string> matched_clients(const SubscriptionIndex& idx, std::string_view topic) {
    Matches m;
    idx.match(topic, m);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < m.size(); ++i)
        for (const SubscriptionPtr& r : m[i].records()) out.push_back(r->client_id);
    return out;
}

// Independent statement of the matching rules, used to cross-check the trie.
bool reference_match(std::string_view filter, std::string_view topic) {
    // A wildcard in the first level does not reach topics that begin with "$"; "$SYS/#" still
    // does, because its first level is literal.
    if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#'))
        return false;
    const TopicLevels f(filter), t(topic);
    std::size_t i = 0;
    for (; i < f.size(); ++i) {
        // Tested before the topic's length, so "#" also matches the parent level: for "a/#" and
        // "a", i is 1 and the topic has no level 1, yet they match.
        if (f[i] == "#") return true;
        if (i >= t.size()) return false;
        if (f[i] != "+" && f[i] != t[i]) return false;
    }
    // The filter is used up here, so leftover topic levels mean no match: "a/b" against "a/b/c"
    // stops with i = 2 of 3.
    return i == t.size();
}

TEST(TopicLevels, KeepsEmptyLevelsAndSpillsPast32) {
    struct Case {
        std::string text;
        std::vector<std::string> levels;
    };
    // Every slash separates two levels, even empty ones, so the empty text is one empty level and
    // "/" is two.
    const std::vector<Case> cases = {
        {"", {""}}, {"a", {"a"}}, {"/a", {"", "a"}}, {"a//b", {"a", "", "b"}}, {"a/", {"a", ""}}, {"/", {"", ""}},
    };
    for (const Case& c : cases) {
        TopicLevels t(c.text);
        ASSERT_EQ(t.size(), c.levels.size()) << c.text;
        for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i], c.levels[i]) << c.text;
    }
    // Builds "l0/l1/.../l39". Levels 31 and 32 are read below because they lie on either side of
    // the limit of 32.
    std::string long_topic;
    for (int i = 0; i < 40; ++i) long_topic += (i ? "/l" : "l") + std::to_string(i);
    TopicLevels t(long_topic);
    ASSERT_EQ(t.size(), 40u);
    EXPECT_TRUE(t.spilled());
    EXPECT_EQ(t[39], "l39");
    EXPECT_EQ(t[31], "l31");
    EXPECT_EQ(t[32], "l32");
}

TEST(SubscriptionIndex, FindsTheFiltersATopicReaches) {
    struct Case {
        const char* filter;
        const char* topic;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"a/b", "a/b", true},
        {"a/b", "a/b/c", false},
        {"a/+", "a/b", true},
        {"a/+", "a", false},
        {"a/+", "a/b/c", false},
        {"a/+", "a/", true},
        {"a/#", "a", true},
        {"a/#", "a/b", true},
        {"a/#", "a/b/c", true},
        {"a/#", "ab", false},
        {"+/b", "x/b", true},
        {"+/b", "$SYS/b", false},
        {"#", "anything/at/all", true},
        {"#", "$SYS/broker/uptime", false},
        {"#", "", true},
        {"$SYS/#", "$SYS/broker/uptime", true},
        {"$SYS/+/uptime", "$SYS/broker/uptime", true},
        {"a/+/b", "a//b", true},
        {"+", "", true},
        {"+/+", "/", true},
        {"/+", "/x", true},
        {"+/#", "$x/y", false},
        {"a/+/#", "a/b", true},
        {"a/+/#", "a", false},
    };
    for (const Case& c : cases) {
        // Each case gets an index with a single filter, so the number of matched clients is 1 or 0
        // and other filters cannot hide a wrong answer.
        auto [idx, added] = SubscriptionIndex{}.with_record(c.filter, record("c"));
        EXPECT_TRUE(added);
        EXPECT_EQ(matched_clients(idx, c.topic).size(), c.matches ? 1u : 0u) << c.filter << " vs " << c.topic;
    }
}

TEST(SubscriptionIndex, AgreesWithTheReferenceMatcherOnManyFilters) {
    const std::vector<std::string> words = {"a", "b", "", "$SYS", "+", "#"};
    std::mt19937 rng(7);
    std::vector<std::string> filters;
    for (int i = 0; i < 300; ++i) {
        const int n = 1 + static_cast<int>(rng() % 4);
        std::string f;
        for (int l = 0; l < n; ++l) {
            std::string w = words[rng() % words.size()];
            // "#" is valid only as the last level, and the index assumes valid filters, so an
            // earlier one becomes "+".
            if (w == "#" && l != n - 1) w = "+";
            f += (l ? "/" : "") + w;
        }
        filters.push_back(f);
    }
    // The same filter text may be drawn twice. Each draw has its own client name, so repeats
    // become separate records in one list instead of replacing each other.
    SubscriptionIndex idx;
    for (std::size_t i = 0; i < filters.size(); ++i)
        idx = idx.with_record(filters[i], record("c" + std::to_string(i))).first;
    // No filter contains the word "c", so a topic level "c" can be matched only by a wildcard.
    const std::vector<std::string> topic_words = {"a", "b", "", "$SYS", "c"};
    for (int i = 0; i < 400; ++i) {
        const int n = 1 + static_cast<int>(rng() % 4);
        std::string t;
        for (int l = 0; l < n; ++l) t += (l ? "/" : "") + topic_words[rng() % topic_words.size()];
        // Multisets ignore the walk order but still show a record that was matched twice.
        std::multiset<std::string> expected;
        for (std::size_t f = 0; f < filters.size(); ++f)
            if (reference_match(filters[f], t)) expected.insert("c" + std::to_string(f));
        const auto got = matched_clients(idx, t);
        EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), expected) << t;
    }
}

TEST(SubscriptionIndex, ForFortyLevelTopicsMatchesLikeShortOnes) {
    std::string topic, filter;
    for (int i = 0; i < 40; ++i) {
        topic += (i ? "/l" : "l") + std::to_string(i);
        // The "+" stands at level 35, so the walk has to match a wildcard beyond the first 32
        // levels.
        filter += (i ? "/" : "") + std::string(i == 35 ? "+" : "l" + std::to_string(i));
    }
    SubscriptionIndex idx = SubscriptionIndex{}.with_record(filter, record("deep")).first;
    idx = idx.with_record("l0/#", record("hash")).first;
    // "hash" comes first because the walk takes the "#" below "l0" before it goes down to level
    // 39.
    EXPECT_EQ(matched_clients(idx, topic), (std::vector<std::string>{"hash", "deep"}));
}

TEST(SubscriptionIndex, OrdersExactFirstThenWalkOrder) {
    SubscriptionIndex idx;
    // The insertion order differs from the expected one, so the result cannot come from the order
    // of subscribing.
    for (const char* f : {"a/+", "#", "a/b", "+/b", "a/#"}) idx = idx.with_record(f, record(f)).first;
    // exact, then root "#", then the named child (its "#", then its "+"), then the root's "+" subtree.
    EXPECT_EQ(matched_clients(idx, "a/b"), (std::vector<std::string>{"a/b", "#", "a/#", "a/+", "+/b"}));
}

TEST(SubscriptionIndex, ReplacesTheRecordOfTheSameClientFlowAndGroupInPlace) {
    SubscriptionIndex idx;
    idx = idx.with_record("a/b", record("one")).first;
    idx = idx.with_record("a/b", record("two")).first;
    // Same client and slot as the first record; only the share group makes it another
    // subscription.
    auto shared = record("one", 0, "g");
    auto [with_shared, added_shared] = idx.with_record("a/b", shared);
    EXPECT_TRUE(added_shared) << "a shared subscription is not the plain one";
    auto upgraded = record("one", 0, "g", codec::QoS::AtLeastOnce);
    auto [replaced, added] = with_shared.with_record("a/b", upgraded);
    EXPECT_FALSE(added);
    const FilterEntry* e = replaced.entry("a/b");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->records().size(), 3u);
    // Compares pointers: position 2, where the first shared record stood, must now hold this very
    // object.
    EXPECT_EQ(e->records()[2], upgraded) << "replaced in place";
    ASSERT_EQ(e->plain().size(), 2u);
    ASSERT_EQ(e->groups().size(), 1u);
    EXPECT_EQ(e->groups()[0].name, "g");

    // Copies the record before changing it, because records already in an index are shared and
    // must not be altered.
    auto flow_bound = std::make_shared<Subscription>(*record("one"));
    flow_bound->flow_id = 9;
    auto [with_flow, added_flow] = replaced.with_record("a/b", flow_bound);
    EXPECT_TRUE(added_flow) << "another flow of the same client is another record";
    EXPECT_EQ(with_flow.entry("a/b")->records().size(), 4u);
    EXPECT_EQ(replaced.entry("a/b")->records().size(), 3u) << "the older index is untouched";
}

TEST(SubscriptionIndex, RemovingTheLastRecordErasesTheFilterFromTableAndTrie) {
    SubscriptionIndex idx;
    idx = idx.with_record("a/+", record("x")).first;
    idx = idx.with_record("a/+", record("y")).first;
    idx = idx.with_record("k", record("x")).first;
    // Counts filters, not records: three records are listed under two filters.
    EXPECT_EQ(idx.filter_count(), 2u);

    // Makes a predicate for the overload without a slot, which walks the whole list. All records
    // here share slot 0.
    auto by = [](const char* c) { return [c](const Subscription& s) { return s.client_id == c; }; };
    auto [one_left, n1] = idx.without_records("a/+", by("x"));
    EXPECT_EQ(n1, 1u);
    EXPECT_EQ(one_left.filter_count(), 2u);
    EXPECT_EQ(matched_clients(one_left, "a/q"), std::vector<std::string>{"y"});

    auto [none_left, n2] = one_left.without_records("a/+", by("y"));
    EXPECT_EQ(n2, 1u);
    EXPECT_EQ(none_left.filter_count(), 1u);
    // Removing the last wildcard filter must leave no trie at all, not just a root without
    // entries.
    EXPECT_TRUE(none_left.wildcard_empty());
    EXPECT_TRUE(matched_clients(none_left, "a/q").empty());

    auto [same, n3] = none_left.without_records("nothing/here", by("y"));
    EXPECT_EQ(n3, 0u);
    EXPECT_EQ(same.filter_count(), 1u);
}

TEST(SubscriptionIndex, KeepsSlotSetsOnlyForAllSimpleFilters) {
    SubscriptionIndex idx;
    idx = idx.with_record("t", record("a", 3)).first;
    // Slots 3 and 70 fall into different 64-bit words (0 and 1), so the set has to grow.
    idx = idx.with_record("t", record("b", 70)).first;
    // Points into an entry that `idx` owns, so it is used only until `idx` is assigned again
    // below.
    const SlotSet* s = idx.exact_entry("t")->fast_slots();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->contains(3) && s->contains(70) && !s->contains(4));

    idx = idx.with_record("t", record("c", 5, {}, codec::QoS::AtLeastOnce)).first;
    EXPECT_EQ(idx.exact_entry("t")->fast_slots(), nullptr) << "a QoS 1 record needs per-subscriber handling";

    idx = idx.with_record("#", record("h", 1)).first;
    ASSERT_NE(idx.all_topics(), nullptr);
    EXPECT_TRUE(idx.all_topics()->contains(1));
    auto narrowing = idx.with_record("a/+", record("w", 2)).first;
    EXPECT_EQ(narrowing.all_topics(), nullptr) << "the fast path cannot skip the trie any more";
    EXPECT_NE(idx.all_topics(), nullptr);
    // Here "#" is still the only wildcard filter, but a record with a share group is not simple,
    // so its entry offers no slot set.
    auto shared_hash = idx.with_record("#", record("g", 4, "grp")).first;
    EXPECT_EQ(shared_hash.all_topics(), nullptr);
}

// A filter's list against a plain vector, through lengths that cross the scan
// limit of the slot index and the 64-record chunks, with replacements and
// removals by slot, and with each older version checked to be unchanged.
TEST(FilterEntry, KeepsListOrderAndSlotsAcrossTheScanLimitAndChunks) {
    std::mt19937 rng(7);
    FilterEntryPtr entry = std::make_shared<const FilterEntry>();
    // The expected list, in order. Each slot belongs to one client, so a slot is enough to find
    // its record.
    std::vector<SubscriptionPtr> model;
    std::vector<std::pair<FilterEntryPtr, std::vector<SubscriptionPtr>>> kept;
    auto listed = [](const FilterEntryPtr& e) {
        std::vector<SubscriptionPtr> out;
        // A null entry stands for an empty list, which is what removing the last record returns.
        if (e)
            for (const SubscriptionPtr& r : e->records()) out.push_back(r);
        return out;
    };
    for (int step = 0; step < 3000; ++step) {
        // Records are put in about twice as often as removals are tried, so the list settles near
        // 100 of the 150 slots, well past one chunk of 64.
        const std::uint32_t slot = rng() % 150;
        const bool qos1 = rng() % 5 == 0;
        auto rec = record("c" + std::to_string(slot), slot, {}, qos1 ? codec::QoS::AtLeastOnce : codec::QoS::AtMostOnce);
        // Found before the entry changes: it predicts whether the step adds, replaces or removes,
        // and the iterator is used before the model's size changes.
        const auto same = std::find_if(model.begin(), model.end(), [&](const SubscriptionPtr& r) { return r->slot == slot; });
        if (rng() % 3 == 0) {
            auto [next, removed] = entry ? entry->without(slot, [](const Subscription&) { return true; })
                                         : std::pair<FilterEntryPtr, std::size_t>{nullptr, 0};
            ASSERT_EQ(removed, same == model.end() ? 0u : 1u) << "step " << step;
            if (removed == 0) continue;
            model.erase(same);
            entry = next;
        } else {
            auto [next, added] = (entry ? entry : std::make_shared<const FilterEntry>())->with(rec);
            ASSERT_EQ(added, same == model.end()) << "step " << step;
            if (added)
                model.push_back(rec);
            else
                *same = rec;
            entry = next;
        }
        // Pointers are compared, so a replacement must hold the new record at the old position.
        ASSERT_EQ(listed(entry), model) << "step " << step;
        ASSERT_EQ(entry ? entry->records().size() : 0u, model.size());
        const bool all_simple = std::all_of(model.begin(), model.end(), [](const SubscriptionPtr& r) { return r->simple(); });
        if (!model.empty() && all_simple) {
            ASSERT_NE(entry->fast_slots(), nullptr);
            for (const SubscriptionPtr& r : model) ASSERT_TRUE(entry->fast_slots()->contains(r->slot));
        }
        // Holding the pointer keeps this version alive while later steps build on it; the copied
        // model records what it must still list at the end.
        if (step % 100 == 0) kept.emplace_back(entry, model);
    }
    for (const auto& [old, records] : kept) EXPECT_EQ(listed(old), records) << "an older version changed";
}

TEST(SlotSet, UnionVisitsEachSlotOnceInOrder) {
    SlotSet a, b;
    // Slots 1, 64 and 200 lie in words 0, 1 and 3, so the walk crosses an empty word; slot 1 is in
    // both sets and must be visited once.
    for (std::uint32_t s : {1u, 64u, 200u}) a.add(s);
    for (std::uint32_t s : {1u, 2u}) b.add(s);
    std::vector<std::uint32_t> seen;
    SlotSet::for_each_in_union(&a, &b, [&](std::uint32_t s) { seen.push_back(s); });
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 64, 200}));
    seen.clear();
    SlotSet::for_each_in_union(nullptr, &b, [&](std::uint32_t s) { seen.push_back(s); });
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2}));
}

// A set keeps the words from its lowest slot to its highest only: a filter of
// one client in a high slot is one word, and sets whose words begin at
// different places still unite in order.
TEST(SlotSet, KeepsOnlyTheWordsBetweenItsLowestAndHighestSlot) {
    struct Case {
        std::vector<std::uint32_t> a, b;
        std::size_t a_words;
    };
    // Expected words come from slot / 64: 20000 and 19900 give 312 and 310, so three words are
    // kept; 300, 20 and 150 give 4, 0 and 2, so the set grows downwards to five.
    const Case cases[] = {
        {{20000}, {}, 1},
        {{20000, 19900}, {5}, 3},
        {{300, 20, 150}, {20000, 21}, 5},
        {{130, 129, 128}, {64, 191, 1000000}, 1},
    };
    for (const Case& c : cases) {
        SlotSet a, b;
        for (std::uint32_t s : c.a) a.add(s);
        for (std::uint32_t s : c.b) b.add(s);
        EXPECT_EQ(a.word_count(), c.a_words);
        // A std::set is sorted and free of repeats, which is just what the union walk must
        // produce.
        std::set<std::uint32_t> want(c.a.begin(), c.a.end());
        want.insert(c.b.begin(), c.b.end());
        std::vector<std::uint32_t> seen;
        SlotSet::for_each_in_union(&a, &b, [&](std::uint32_t s) { seen.push_back(s); });
        EXPECT_EQ(seen, std::vector<std::uint32_t>(want.begin(), want.end()));
        for (std::uint32_t s : c.a) EXPECT_TRUE(a.contains(s)) << s;
        EXPECT_FALSE(a.contains(c.a.front() + 1));
        // In sets whose first word lies above 0, slot 0 is outside the kept words and must read as
        // absent.
        EXPECT_FALSE(a.contains(0));
        a.remove(c.a.front());
        EXPECT_FALSE(a.contains(c.a.front()));
    }
    // A set that never held a slot keeps no words, and the union walk treats it like a null one.
    SlotSet none;
    EXPECT_TRUE(none.empty());
    std::size_t visits = 0;
    SlotSet::for_each_in_union(&none, nullptr, [&](std::uint32_t) { ++visits; });
    EXPECT_EQ(visits, 0u);
}

}  // namespace
}  // namespace quenlo::broker::router
