#pragma once
// The retained snapshot of the memory backend: the whole retained map as one
// compact JSON file, written only when the map changed, alternately to two
// files so that the newest complete snapshot is never the one being replaced.
//
//   <base_dir>/retained/snapshot-a.json   index 0
//   <base_dir>/retained/snapshot-b.json   index 1
//   (snapshot-a.tmp / snapshot-b.tmp while a write to that letter is under way)
//
// State: `generation` counts changes of the map (mark_dirty, called under the
// map's write lock); `persisted_generation` is what the newest file holds;
// `active` names that file. A write copies the map and reads `generation`
// under the map's read lock, so the generation written counts exactly the
// changes in the copy. Example: files a=4, b=5 -> b loaded, active 1; after
// one change the next write goes to a with generation 6.
//
// Lock order: the retained map's lock, then the state mutex; neither is held
// across file work. Writes are serialised by their own lock and run on the
// blocking pool; a flush waits for its turn (write_turn) before it takes a
// thread of the pool.
//
// The snapshot keeps the storage directory's hold (storage_hold.hpp) for as
// long as anything may write it. It never replaces a file that holds a
// generation newer than the last one it read or wrote: only another writer
// of the directory can have put that there, and its snapshot is kept.
//
// Thread safety: all members may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "broker/storage/file_ops.hpp"
#include "broker/storage/memory_backend.hpp"
#include "broker/storage/retained_handover.hpp"
#include "broker/storage/storage_hold.hpp"

namespace quenlo::runtime {
class AsyncRwLock;
}

namespace quenlo::broker::storage {

// "snapshot-a.json" for index 0, "snapshot-b.json" for any other, in `dir`.
Path snapshot_file_name(const Path& dir, std::size_t index);

struct SnapshotState {
    std::uint64_t generation = 0;
    std::uint64_t persisted_generation = 0;
    std::size_t active = 0;

    bool operator==(const SnapshotState&) const = default;
};

class RetainedSnapshot {
public:
    struct Loaded {
        std::shared_ptr<RetainedSnapshot> snapshot;
        RetainedMap messages;
    };

    // Creates <base_dir>/retained and loads the newer valid snapshot file,
    // leaving out messages that expired by `now`. A file that does not decode
    // is moved aside with the time of `now` in its name; when no valid file is
    // left, the messages that stand whole in the newest damaged one are
    // loaded instead, and the next write replaces it. The snapshot keeps
    // `hold`. Blocking.
    static Result<Loaded> load(const Path& base_dir, SystemTime now, StorageHold hold = {});

    // `on_disk`: the messages the newest file holds, none without one.
    RetainedSnapshot(Path dir, SnapshotState state, StorageHold hold = {},
                     std::optional<std::size_t> on_disk = std::nullopt);
    ~RetainedSnapshot();

    // One more change of the retained map.
    void mark_dirty();

    // Writes the map to the file that is not active when it changed since the
    // last write; nothing otherwise. A failed write is logged at ERROR with
    // the file and the cause, and the next write tries again. Blocking.
    Result<void> write(const RetainedStore& store);

    SnapshotState state() const;
    // How many messages the newest complete file on disk holds, which the
    // next start reads; none when there is no such file (nothing written yet,
    // or only a damaged one that was moved aside).
    std::optional<std::size_t> messages_on_disk() const;
    const Path& dir() const { return dir_; }
    // Where a flush waits for its turn to write, without holding a thread of
    // the blocking pool while another write (of this broker, or of a stopped
    // one that shares the snapshot) runs.
    runtime::AsyncRwLock& write_turn() const { return *write_turn_; }

private:
    Path dir_;
    StorageHold hold_;
    mutable std::mutex state_mutex_;
    SnapshotState state_;
    std::optional<std::size_t> on_disk_;
    std::uint64_t attempted_ = 0;  // the newest generation a write was begun with
    std::mutex write_lock_;
    std::unique_ptr<runtime::AsyncRwLock> write_turn_;
};

}  // namespace quenlo::broker::storage
