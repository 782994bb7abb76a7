#pragma once
// A broker's retained set and its snapshot, handed to the broker started after
// it in the same process: taking both over, the new broker neither reads the
// snapshot files again nor opens the directory the stopped one may still be
// writing (retained_snapshot.hpp). The two brokers then share one map, one
// change count and one write lock, so whichever writes last writes everything,
// the files still alternate and the generations only grow.
//
//   RetainedHandOver from = old_storage.retained_handover();   // empty without a snapshot
//   auto storage = take_over_storage(config.storage_config, from);   // null: another directory

#include <memory>

namespace quenlo::broker::storage {

struct RetainedStore;
class RetainedSnapshot;

struct RetainedHandOver {
    std::shared_ptr<RetainedStore> store;
    std::shared_ptr<RetainedSnapshot> snapshot;

    explicit operator bool() const { return store && snapshot; }
};

}  // namespace quenlo::broker::storage
