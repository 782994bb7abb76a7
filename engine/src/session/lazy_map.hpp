#pragma once
// A hash map that costs one pointer until something is put in it: the
// flow-control tables every connection has (in-flight messages, held QoS 2
// messages, topic aliases) are empty on most connections for their whole life.
// Once made, the map stays until the owner goes, so a busy connection does not
// pay for making it again on every message.
//
//   LazyMap<std::uint16_t, Entry> m;   // no allocation
//   m.map().emplace(1, entry);         // the map is made here
//   if (const Entry* e = m.find(1)) ...
//
// Std-only. Thread safety: none.

#include <cstddef>
#include <memory>
#include <unordered_map>

namespace quenlo::session {

template <typename K, typename V>
class LazyMap {
public:
    using Map = std::unordered_map<K, V>;

    LazyMap() = default;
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
    bool erase(const K& key) { return map_ && map_->erase(key) > 0; }

    // The map itself, made on first use: for insertions.
    Map& map() {
        if (!map_) map_ = std::make_unique<Map>();
        return *map_;
    }
    // Takes every entry out; the map is empty afterwards.
    Map take_all() {
        if (!map_) return {};
        Map out = std::move(*map_);
        map_->clear();
        return out;
    }

private:
    std::unique_ptr<Map> map_;
};

}  // namespace quenlo::session
