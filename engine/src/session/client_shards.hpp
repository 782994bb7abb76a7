#pragma once
// runtime::Shards keyed by client id, so that clients served on different
// threads take different locks and write different lines.
//
//   struct Shard { std::mutex mutex; std::unordered_map<...> map; };
//   session::ClientShards<Shard> shards;
//   Shard& shard = shards.of(client_id);       // always the same for an id
//   for (Shard& s : shards) ...                 // every shard, for a sweep

#include <cstddef>
#include <string_view>

#include "runtime/shards.hpp"
#include "session/string_hash.hpp"

namespace quenlo::session {

template <typename Shard, std::size_t N = 64>
class ClientShards : public runtime::Shards<Shard, N> {
public:
    Shard& of(std::string_view client_id) { return runtime::Shards<Shard, N>::of(StringHash{}(client_id)); }
};

}  // namespace quenlo::session
