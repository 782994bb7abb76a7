#pragma once
// State split by key over shards, each on a cache line of its own, so that
// threads working on different keys take different locks and write
// different lines.
//
//   struct Shard { std::mutex mutex; std::unordered_map<...> map; };
//   runtime::Shards<Shard, 16> shards;
//   Shard& shard = shards.of(connection_id);   // always the same for a key
//   for (Shard& s : shards) ...                 // every shard, for a sweep
//
// Thread safety: of() and the iteration only read; each shard guards itself.

#include <array>
#include <cstddef>

namespace quenlo::runtime {

template <typename Shard, std::size_t N>
class Shards {
    struct alignas(64) Padded : Shard {};

public:
    Shard& of(std::size_t key) { return shards_[key % N]; }

    auto begin() { return shards_.begin(); }
    auto end() { return shards_.end(); }
    auto begin() const { return shards_.begin(); }
    auto end() const { return shards_.end(); }

private:
    std::array<Padded, N> shards_;
};

}  // namespace quenlo::runtime
