/*
 * Finds filters by their text and builds changed tries: the recursion goes down the filter's
 * levels and makes the new nodes on its way back up. Lookup and change set a final "#" apart in
 * the same way, so an entry is found where it was put.
 */
#include "broker/router/wildcard_trie.hpp"

namespace quenlo::broker::router {
namespace {

TrieNodePtr update(const TrieNode* node, const TopicLevels& levels, std::size_t depth, std::size_t end, bool multi,
                   FilterEntryPtr& entry) {
    // A missing node starts out blank, which is how a new filter gets its path.
    TrieNode copy = node ? *node : TrieNode{};
    if (depth == end) {
        (multi ? copy.multi_level : copy.ends_here) = std::move(entry);
    } else if (levels[depth] == "+") {
        copy.plus = update(copy.plus.get(), levels, depth + 1, end, multi, entry);
    } else {
        const TrieNodePtr* child = copy.children.find(levels[depth]);
        TrieNodePtr next = update(child ? child->get() : nullptr, levels, depth + 1, end, multi, entry);
        copy.children = next ? copy.children.set(std::string(levels[depth]), std::move(next))
                             : copy.children.erase(levels[depth]);
    }
    // A node left with nothing becomes null and its parent then drops it: removing a lone "s/#"
    // empties the whole trie.
    if (copy.empty()) return nullptr;
    return std::make_shared<const TrieNode>(std::move(copy));
}

}  // namespace

const FilterEntryPtr* trie_find(const TrieNode* root, std::string_view filter) {
    const TopicLevels levels(filter);
    const bool multi = levels[levels.size() - 1] == "#";
    // "a/#" has two levels and end 1; for "#" end is 0, the root itself.
    const std::size_t end = multi ? levels.size() - 1 : levels.size();
    const TrieNode* node = root;
    for (std::size_t depth = 0; node != nullptr && depth < end; ++depth) {
        if (levels[depth] == "+") {
            node = node->plus.get();
        } else {
            const TrieNodePtr* child = node->children.find(levels[depth]);
            node = child ? child->get() : nullptr;
        }
    }
    if (node == nullptr) return nullptr;
    const FilterEntryPtr& held = multi ? node->multi_level : node->ends_here;
    return held ? &held : nullptr;
}

TrieNodePtr trie_with_filter(const TrieNodePtr& root, std::string_view filter, FilterEntryPtr entry) {
    const TopicLevels levels(filter);
    const bool multi = levels[levels.size() - 1] == "#";
    return update(root.get(), levels, 0, multi ? levels.size() - 1 : levels.size(), multi, entry);
}

}  // namespace quenlo::broker::router
