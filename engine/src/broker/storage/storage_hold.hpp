#pragma once
// One broker's hold on its storage directory: an exclusive flock(2) on the
// directory itself, taken before the broker opens anything in it and kept by
// whatever writes there (the file backend, or the retained snapshot) until
// the last of them lets go. A second broker, in this process or another, is
// refused with the directory, the process that holds it and the setting that
// moves it:
//
//   auto hold = StorageHold::take("/home/u/.local/state/vantrel/storage");
//   // Configuration error: Storage directory /home/u/.local/state/vantrel/storage is
//   // in use by another broker (process 4242, vantrel): ...
//
// Nothing is written into the directory. The lock belongs to the open
// descriptor, so the system drops it when the process ends, a crash or a
// kill -9 included: no directory ever needs clearing by hand. The holder is
// read from /proc/locks, which names the process that took each lock.
//
// A file system without such locks (some network shares) gives a hold that
// holds nothing, with a warning: the broker then runs as it did without holds.
//
// Thread safety: a hold belongs to one owner; nothing in it is shared.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/mqtt_error.hpp"

namespace quenlo::broker::storage {

class StorageHold {
public:
    // Creates the directory when it is missing (private, as the stores do),
    // then locks it. Blocking, but never waits for another holder.
    static Result<StorageHold> take(const std::filesystem::path& dir);

    // A hold of nothing.
    StorageHold() = default;
    ~StorageHold();
    StorageHold(StorageHold&& other) noexcept;
    StorageHold& operator=(StorageHold&& other) noexcept;
    StorageHold(const StorageHold&) = delete;
    StorageHold& operator=(const StorageHold&) = delete;

    bool holds() const { return fd_ >= 0; }

private:
    explicit StorageHold(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The process that holds a flock on the file (device major:minor, inode), as
// /proc/locks lists it: "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953073 0 EOF"
// (the device in hex). None when no line matches; waiters ("1: -> FLOCK ...")
// are not holders.
std::optional<std::int64_t> flock_holder(std::string_view proc_locks, unsigned major, unsigned minor,
                                         std::uint64_t inode);

// The refusal of a directory another broker holds; `holder` is "process 4242
// (vantrel)" or empty when unknown.
std::string storage_in_use_message(const std::filesystem::path& dir, std::string_view holder);

}  // namespace quenlo::broker::storage
