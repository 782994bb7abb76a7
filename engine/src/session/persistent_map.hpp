#pragma once
// An immutable hash map whose updates share structure with the previous
// version (a hash array mapped trie). The router publishes its tables as
// snapshots, and a session's record shares its subscriptions with every copy
// of it; with a plain std::unordered_map every subscribe would copy the
// whole table, which turns a burst of N subscriptions into O(N²) work. Here an
// update copies only the nodes on one root-to-leaf path (at most 32 slots
// each, depth ~log32 N), so it costs O(log N) and the old version stays valid
// for readers that still hold it.
//
// Structure: each node consumes 5 bits of the 64-bit hash. A node keeps a
// bitmap of slots that hold an entry in place (`datamap`) and a bitmap of
// slots that hold a child node (`nodemap`); both arrays are dense and indexed
// by popcount. Once all 64 bits are used, colliding keys share a collision
// node searched linearly.
//
//   PersistentMap<std::string, int> a;
//   auto b = a.set("x", 1);        // a is still empty
//   auto c = b.erase("x");         // b still holds x
//
// Thread safety: a map value is immutable; any number of threads may read
// one. Copies are cheap (one shared pointer).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "session/string_hash.hpp"

namespace quenlo::session {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<>>
class PersistentMap {
public:
    PersistentMap() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The value stored under `key`, or nullptr. The pointer stays valid as
    // long as this map value (or any copy of it) lives.
    template <typename Q>
    const V* find(const Q& key) const {
        const std::uint64_t h = hash_of(key);
        const Node* node = root_.get();
        unsigned shift = 0;
        while (node != nullptr) {
            if (node->collision) {
                for (const Entry& e : node->data)
                    if (e.hash == h && Eq{}(e.key, key)) return &e.value;
                return nullptr;
            }
            const std::uint32_t bit = bit_at(h, shift);
            if (node->datamap & bit) {
                const Entry& e = node->data[index_of(node->datamap, bit)];
                return (e.hash == h && Eq{}(e.key, key)) ? &e.value : nullptr;
            }
            if (!(node->nodemap & bit)) return nullptr;
            node = node->nodes[index_of(node->nodemap, bit)].get();
            shift += kBits;
        }
        return nullptr;
    }

    template <typename Q>
    bool contains(const Q& key) const {
        return find(key) != nullptr;
    }

    // A new map with `key` mapped to `value` (inserted or replaced).
    PersistentMap set(K key, V value) const {
        const std::uint64_t h = hash_of(key);
        bool inserted = false;
        Entry entry{h, std::move(key), std::move(value)};
        PersistentMap out;
        out.root_ = root_ ? insert(*root_, std::move(entry), 0, inserted) : leaf(std::move(entry));
        out.size_ = size_ + (inserted || !root_ ? 1 : 0);
        return out;
    }

    // A new map without `key` (the same map when the key is absent).
    template <typename Q>
    PersistentMap erase(const Q& key) const {
        if (!root_) return *this;
        bool removed = false;
        NodePtr root = remove(*root_, hash_of(key), key, 0, removed);
        if (!removed) return *this;
        PersistentMap out;
        out.root_ = std::move(root);
        out.size_ = size_ - 1;
        return out;
    }

    // Visits every entry as fn(const K&, const V&), in hash order.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        if (root_) visit(*root_, fn);
    }

private:
    static constexpr unsigned kBits = 5;
    static constexpr unsigned kHashBits = 64;

    struct Entry {
        std::uint64_t hash;
        K key;
        V value;
    };
    struct Node;
    using NodePtr = std::shared_ptr<const Node>;
    struct Node {
        std::uint32_t datamap = 0;
        std::uint32_t nodemap = 0;
        bool collision = false;
        std::vector<Entry> data;
        std::vector<NodePtr> nodes;
    };

public:
    // Walks the entries in the order of for_each; *it is a pair of references
    // to the key and the value. Valid as long as the map value it came from.
    class const_iterator {
    public:
        std::pair<const K&, const V&> operator*() const {
            const auto& [node, i] = path_.back();
            return {node->data[i].key, node->data[i].value};
        }
        const_iterator& operator++() {
            ++path_.back().second;
            settle();
            return *this;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            if (a.path_.empty() || b.path_.empty()) return a.path_.empty() == b.path_.empty();
            return a.path_.back() == b.path_.back();
        }

    private:
        friend class PersistentMap;
        explicit const_iterator(const Node* root) {
            if (root) path_.emplace_back(root, 0);
            settle();
        }
        // From the current place on to the next entry: a node's own entries
        // first, then its children's.
        void settle() {
            while (!path_.empty()) {
                auto& [node, i] = path_.back();
                if (i < node->data.size()) return;
                const std::size_t child = i - node->data.size();
                if (child < node->nodes.size()) {
                    ++i;
                    path_.emplace_back(node->nodes[child].get(), 0);
                    continue;
                }
                path_.pop_back();
            }
        }
        std::vector<std::pair<const Node*, std::size_t>> path_;
    };

    const_iterator begin() const { return const_iterator(root_.get()); }
    const_iterator end() const { return const_iterator(nullptr); }

private:

    template <typename Q>
    static std::uint64_t hash_of(const Q& key) {
        return static_cast<std::uint64_t>(Hash{}(key));
    }
    static std::uint32_t bit_at(std::uint64_t h, unsigned shift) {
        return std::uint32_t{1} << ((h >> shift) & 31u);
    }
    static std::size_t index_of(std::uint32_t map, std::uint32_t bit) { return popcount32(map & (bit - 1)); }
    // Without a POPCNT target std::popcount becomes a library call on every
    // level of every lookup; the same count inline is a dozen instructions.
    static std::size_t popcount32(std::uint32_t x) {
#if defined(__POPCNT__) || !(defined(__x86_64__) || defined(__i386__))
        return static_cast<std::size_t>(std::popcount(x));
#else
        x = x - ((x >> 1) & 0x55555555u);
        x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
        x = (x + (x >> 4)) & 0x0F0F0F0Fu;
        return (x * 0x01010101u) >> 24;
#endif
    }

    static NodePtr leaf(Entry e) {
        auto n = std::make_shared<Node>();
        n->datamap = bit_at(e.hash, 0);
        n->data.push_back(std::move(e));
        return n;
    }

    // A node at `shift` holding two entries whose hashes agree below `shift`.
    static NodePtr pair_node(Entry a, Entry b, unsigned shift) {
        auto n = std::make_shared<Node>();
        if (shift >= kHashBits) {
            n->collision = true;
            n->data.push_back(std::move(a));
            n->data.push_back(std::move(b));
            return n;
        }
        const std::uint32_t ba = bit_at(a.hash, shift);
        const std::uint32_t bb = bit_at(b.hash, shift);
        if (ba == bb) {
            n->nodemap = ba;
            n->nodes.push_back(pair_node(std::move(a), std::move(b), shift + kBits));
            return n;
        }
        n->datamap = ba | bb;
        if (ba < bb) {
            n->data.push_back(std::move(a));
            n->data.push_back(std::move(b));
        } else {
            n->data.push_back(std::move(b));
            n->data.push_back(std::move(a));
        }
        return n;
    }

    // A copy of `node` with room for `data_room` more entries and `node_room`
    // more children: the change that follows does not reallocate, which
    // would leave up to twice the room behind in a node that may live for
    // as long as the map.
    static std::shared_ptr<Node> copy_of(const Node& node, std::size_t data_room = 0, std::size_t node_room = 0) {
        auto n = std::make_shared<Node>();
        n->datamap = node.datamap;
        n->nodemap = node.nodemap;
        n->collision = node.collision;
        n->data.reserve(node.data.size() + data_room);
        n->data.assign(node.data.begin(), node.data.end());
        n->nodes.reserve(node.nodes.size() + node_room);
        n->nodes.assign(node.nodes.begin(), node.nodes.end());
        return n;
    }

    static NodePtr insert(const Node& node, Entry e, unsigned shift, bool& inserted) {
        if (node.collision) {
            for (std::size_t i = 0; i < node.data.size(); ++i) {
                if (node.data[i].hash == e.hash && Eq{}(node.data[i].key, e.key)) {
                    auto n = copy_of(node);
                    n->data[i].value = std::move(e.value);
                    return n;
                }
            }
            auto n = copy_of(node, 1);
            n->data.push_back(std::move(e));
            inserted = true;
            return n;
        }
        const std::uint32_t bit = bit_at(e.hash, shift);
        if (node.datamap & bit) {
            const std::size_t i = index_of(node.datamap, bit);
            const Entry& old = node.data[i];
            if (old.hash == e.hash && Eq{}(old.key, e.key)) {
                auto n = copy_of(node);
                n->data[i].value = std::move(e.value);
                return n;
            }
            auto n = copy_of(node, 0, 1);
            Entry moved = std::move(n->data[i]);
            n->data.erase(n->data.begin() + static_cast<std::ptrdiff_t>(i));
            n->datamap &= ~bit;
            n->nodemap |= bit;
            n->nodes.insert(n->nodes.begin() + static_cast<std::ptrdiff_t>(index_of(n->nodemap, bit)),
                            pair_node(std::move(moved), std::move(e), shift + kBits));
            inserted = true;
            return n;
        }
        if (node.nodemap & bit) {
            const std::size_t i = index_of(node.nodemap, bit);
            auto n = copy_of(node);
            n->nodes[i] = insert(*node.nodes[i], std::move(e), shift + kBits, inserted);
            return n;
        }
        auto n = copy_of(node, 1);
        n->datamap |= bit;
        n->data.insert(n->data.begin() + static_cast<std::ptrdiff_t>(index_of(n->datamap, bit)), std::move(e));
        inserted = true;
        return n;
    }

    // Returns the replacement for `node` (nullptr when it became empty).
    template <typename Q>
    static NodePtr remove(const Node& node, std::uint64_t h, const Q& key, unsigned shift, bool& removed) {
        if (node.collision) {
            for (std::size_t i = 0; i < node.data.size(); ++i) {
                if (node.data[i].hash == h && Eq{}(node.data[i].key, key)) {
                    removed = true;
                    if (node.data.size() == 1) return nullptr;
                    auto n = copy_of(node);
                    n->data.erase(n->data.begin() + static_cast<std::ptrdiff_t>(i));
                    return n;
                }
            }
            return nullptr;  // not found: caller checks `removed`
        }
        const std::uint32_t bit = bit_at(h, shift);
        if (node.datamap & bit) {
            const std::size_t i = index_of(node.datamap, bit);
            if (!(node.data[i].hash == h && Eq{}(node.data[i].key, key))) return nullptr;
            removed = true;
            if (node.data.size() == 1 && node.nodes.empty()) return nullptr;
            auto n = copy_of(node);
            n->data.erase(n->data.begin() + static_cast<std::ptrdiff_t>(i));
            n->datamap &= ~bit;
            return n;
        }
        if (!(node.nodemap & bit)) return nullptr;
        const std::size_t i = index_of(node.nodemap, bit);
        NodePtr child = remove(*node.nodes[i], h, key, shift + kBits, removed);
        if (!removed) return nullptr;
        const bool pull_up = child && child->nodes.empty() && child->data.size() == 1;
        auto n = copy_of(node, pull_up ? 1 : 0);
        if (!child) {
            n->nodes.erase(n->nodes.begin() + static_cast<std::ptrdiff_t>(i));
            n->nodemap &= ~bit;
            if (n->data.empty() && n->nodes.empty()) return nullptr;
        } else if (pull_up) {
            // Pull a lone entry up so that paths stay short after removals.
            n->nodes.erase(n->nodes.begin() + static_cast<std::ptrdiff_t>(i));
            n->nodemap &= ~bit;
            n->datamap |= bit;
            n->data.insert(n->data.begin() + static_cast<std::ptrdiff_t>(index_of(n->datamap, bit)), child->data.front());
        } else {
            n->nodes[i] = std::move(child);
        }
        return n;
    }

    template <typename Fn>
    static void visit(const Node& node, Fn& fn) {
        for (const Entry& e : node.data) fn(e.key, e.value);
        for (const NodePtr& c : node.nodes) visit(*c, fn);
    }

    NodePtr root_;
    std::size_t size_ = 0;
};

}  // namespace quenlo::session
