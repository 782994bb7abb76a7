#pragma once
// The wildcard index: a trie over the levels of every filter that contains
// "+" or "#". A filter without "#" is held by the node its levels lead to
// ("+" levels through `plus`, others through `children`); a filter ending in
// "#" is held, in the separate `multi_level` field, by the node reached by
// the levels before the "#" (the root for "#"). Keeping the two apart is what
// the walk needs: `multi_level` matches whenever the walk passes the node,
// `ends_here` only when the topic ends there.
//
//   filters  a/+   a/#   #        root ─ multi_level: "#"
//                                   └ "a" ─ multi_level: "a/#"
//                                          └ + ─ ends_here: "a/+"
//
// Nodes are immutable and shared between versions: changing one filter
// copies only the nodes on its path. A filter whose first level is "+" or
// "#" never matches a topic that begins with "$" [MQTT-4.7.2-1].

#include <memory>
#include <string>
#include <string_view>

#include "broker/router/filter_entry.hpp"
#include "broker/router/persistent_map.hpp"
#include "broker/router/topic_levels.hpp"

namespace quenlo::broker::router {

struct TrieNode;
using TrieNodePtr = std::shared_ptr<const TrieNode>;

struct TrieNode {
    FilterEntryPtr ends_here;
    FilterEntryPtr multi_level;
    PersistentMap<std::string, TrieNodePtr, StringHash> children;
    TrieNodePtr plus;

    bool empty() const { return !ends_here && !multi_level && children.empty() && !plus; }
};

// The root after putting `entry` under `filter` (or removing the filter when
// `entry` is null); nullptr stands for the empty trie.
TrieNodePtr trie_with_filter(const TrieNodePtr& root, std::string_view filter, FilterEntryPtr entry);

// The entry held for `filter` (a filter with "+" or "#"), or nullptr. The
// pointer is valid as long as the trie version it came from.
const FilterEntryPtr* trie_find(const TrieNode* root, std::string_view filter);

// Calls fn(const FilterEntry&) once for every filter the trie holds.
template <typename Fn>
void trie_for_each(const TrieNode* node, Fn&& fn) {
    if (node == nullptr) return;
    if (node->multi_level) fn(*node->multi_level);
    if (node->ends_here) fn(*node->ends_here);
    node->children.for_each([&](const std::string&, const TrieNodePtr& child) { trie_for_each(child.get(), fn); });
    trie_for_each(node->plus.get(), fn);
}

// Calls fn(const FilterEntry&) for every filter of the trie that matches the
// topic, in walk order: a node's own filters, then the subtree of the named
// child, then the subtree of `plus`.
template <typename Fn>
void trie_match(const TrieNode* root, const TopicLevels& topic, bool dollar_topic, Fn&& fn);

namespace detail {
template <typename Fn>
void trie_walk(const TrieNode& node, const TopicLevels& topic, std::size_t depth, bool dollar_root, Fn& fn) {
    if (node.multi_level && !dollar_root) fn(*node.multi_level);
    if (depth == topic.size()) {
        if (node.ends_here) fn(*node.ends_here);
        return;
    }
    if (const TrieNodePtr* child = node.children.find(topic[depth])) trie_walk(**child, topic, depth + 1, false, fn);
    if (node.plus && !dollar_root) trie_walk(*node.plus, topic, depth + 1, false, fn);
}
}  // namespace detail

template <typename Fn>
void trie_match(const TrieNode* root, const TopicLevels& topic, bool dollar_topic, Fn&& fn) {
    if (root != nullptr) detail::trie_walk(*root, topic, 0, dollar_topic, fn);
}

}  // namespace quenlo::broker::router
