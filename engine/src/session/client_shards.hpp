#pragma once
// State split by client id over shards, each on a cache line of its own, so
// that clients served on different threads take different locks and write
// different lines.
//
//   struct Shard { std::mutex mutex; std::unordered_map<...> map; };
//   session::ClientShards<Shard> shards;
//   Shard& shard = shards.of(client_id);       // always the same for an id
//   for (Shard& s : shards) ...                 // every shard, for a sweep
//
// Thread safety: of() and the iteration only read; each shard guards itself.

#include <array>
#include <cstddef>
#include <string_view>

#include "session/string_hash.hpp"

namespace quenlo::session {

template <typename Shard, std::size_t N = 64>
class ClientShards {
    struct alignas(64) Padded : Shard {};

public:
    Shard& of(std::string_view client_id) { return shards_[StringHash{}(client_id) % N]; }

    auto begin() { return shards_.begin(); }
    auto end() { return shards_.end(); }

private:
    std::array<Padded, N> shards_;
};

}  // namespace quenlo::session
