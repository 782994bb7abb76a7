#pragma once
// The router's tables are session::PersistentMap values (see there).

#include "session/persistent_map.hpp"

namespace quenlo::broker::router {

using session::PersistentMap;
using session::StringHash;

}  // namespace quenlo::broker::router
