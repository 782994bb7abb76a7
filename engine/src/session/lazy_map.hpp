#pragma once
// A hash map that costs one pointer until something is put in it: the tables
// every connection or session has (in-flight messages, held QoS 2 messages,
// topic aliases, a session's subscriptions) are empty on most of them for
// their whole life. Once made, the map stays until the owner goes, so a busy
// connection does not pay for making it again on every message.
//
//   LazyMap<std::uint16_t, Entry> m;   // no allocation
//   m.map().emplace(1, entry);         // the map is made here
//   if (const Entry* e = m.find(1)) ...
//   for (const auto& [k, v] : m) ...   // reading never makes the map
//
// A copy is a deep copy (and makes no map for an empty one); two maps are
// equal when they hold the same entries, made or not.
//
// Std-only. Thread safety: none.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <utility>

namespace quenlo::session {

template <typename K, typename V>
class LazyMap {
public:
    using Map = std::unordered_map<K, V>;
    using const_iterator = typename Map::const_iterator;

    LazyMap() = default;
    LazyMap(Map map) : map_(map.empty() ? nullptr : std::make_unique<Map>(std::move(map))) {}
    LazyMap(std::initializer_list<typename Map::value_type> entries) : LazyMap(Map(entries)) {}
    LazyMap(const LazyMap& other) : map_(other.empty() ? nullptr : std::make_unique<Map>(*other.map_)) {}
    LazyMap& operator=(const LazyMap& other) {
        if (this != &other) *this = LazyMap(other);
        return *this;
    }
    LazyMap(LazyMap&&) noexcept = default;
    LazyMap& operator=(LazyMap&&) noexcept = default;

    std::size_t size() const { return map_ ? map_->size() : 0; }
    bool empty() const { return size() == 0; }
    bool contains(const K& key) const { return map_ && map_->contains(key); }
    const V* find(const K& key) const {
        if (!map_) return nullptr;
        auto it = map_->find(key);
        return it == map_->end() ? nullptr : &it->second;
    }
    V* find(const K& key) {
        return const_cast<V*>(static_cast<const LazyMap&>(*this).find(key));
    }
    // Throws std::out_of_range when absent, as the map's own at() does.
    const V& at(const K& key) const { return map_ ? map_->at(key) : empty_map().at(key); }
    bool erase(const K& key) { return map_ && map_->erase(key) > 0; }

    const_iterator begin() const { return map_ ? map_->cbegin() : empty_map().cbegin(); }
    const_iterator end() const { return map_ ? map_->cend() : empty_map().cend(); }

    // The map itself, made on first use: for insertions.
    Map& map() {
        if (!map_) map_ = std::make_unique<Map>();
        return *map_;
    }
    V& operator[](const K& key) { return map()[key]; }
    // Takes every entry out; the map is empty afterwards.
    Map take_all() {
        if (!map_) return {};
        Map out = std::move(*map_);
        map_->clear();
        return out;
    }

    template <typename Pred>
    friend std::size_t erase_if(LazyMap& m, Pred pred) {
        return m.map_ ? std::erase_if(*m.map_, pred) : 0;
    }
    friend bool operator==(const LazyMap& a, const LazyMap& b) {
        if (a.empty() || b.empty()) return a.empty() == b.empty();
        return *a.map_ == *b.map_;
    }

private:
    static const Map& empty_map() {
        static const Map none;
        return none;
    }

    std::unique_ptr<Map> map_;
};

}  // namespace quenlo::session
