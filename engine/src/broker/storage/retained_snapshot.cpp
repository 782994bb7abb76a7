#include "broker/storage/retained_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>
#include <shared_mutex>

#include "broker/storage/log_target.hpp"
#include "broker/storage/record_reader.hpp"
#include "broker/storage/record_writer.hpp"
#include "log/log.hpp"
#include "runtime/async_rw_lock.hpp"

namespace quenlo::broker::storage {

Path snapshot_file_name(const Path& dir, std::size_t index) {
    return dir / (index == 0 ? "snapshot-a.json" : "snapshot-b.json");
}

Result<RetainedSnapshot::Loaded> RetainedSnapshot::load(const Path& base_dir, SystemTime now, StorageHold hold) {
    Path dir = base_dir / "retained";
    if (auto ec = create_private_dirs(dir))
        return fail(MqttError::io("Failed to create retained directory: " + error_text(ec)));

    // A file that does not decode is damaged, not lost: what stands whole in
    // it is kept in case no intact file is left.
    struct Damaged {
        std::size_t index;
        Path path;
        SnapshotFile salvaged;
        std::vector<SalvagedSnapshot::Skipped> skipped;
    };
    std::optional<SnapshotFile> chosen;
    std::size_t chosen_index = 0;
    std::vector<Damaged> damaged;
    for (std::size_t index = 0; index < 2; ++index) {
        Path path = snapshot_file_name(dir, index);
        auto content = read_whole_file(path);
        if (!content) return fail(MqttError::io("Failed to read retained snapshot: " + error_text(content.error())));
        if (!*content) continue;
        auto decoded = decode_snapshot(**content);
        if (!decoded) {
            QLOG_WARN(kRetainedSnapshotTarget, "Invalid retained snapshot " + path.string() + ": " + decoded.error());
            SalvagedSnapshot salvaged = salvage_snapshot(**content);
            damaged.push_back({index, std::move(path), std::move(salvaged.file), std::move(salvaged.skipped)});
            continue;
        }
        if (!chosen || decoded->generation > chosen->generation) {
            chosen = std::move(*decoded);
            chosen_index = index;
        }
    }

    // Without an intact file the broker starts with what the damaged ones
    // still hold, the newest of them; it writes a clean snapshot at the next flush.
    const Damaged* salvaged_from = nullptr;
    if (!chosen) {
        for (const Damaged& d : damaged)
            if (!salvaged_from || d.salvaged.generation > salvaged_from->salvaged.generation) salvaged_from = &d;
        if (salvaged_from) {
            chosen = salvaged_from->salvaged;
            chosen_index = salvaged_from->index;
        }
    }
    for (const Damaged& d : damaged) {
        auto aside = set_aside_damaged(d.path, now);
        const std::string kept =
            aside ? "kept as " + aside->string() : "could not be moved aside: " + error_text(aside.error());
        if (&d == salvaged_from)
            for (const auto& [which, error] : d.skipped)
                QLOG_WARN(kRetainedSnapshotTarget, "Skipped the retained message " + which + " in " + d.path.string() +
                                                       ", which is not a retained record: " + error);
        if (&d == salvaged_from)
            QLOG_WARN(kRetainedSnapshotTarget, "Started with the " + std::to_string(d.salvaged.messages.size()) +
                                                   " retained messages that could be read from " + d.path.string() +
                                                   "; the rest of the file was skipped (" + kept + ")");
        else if (aside)
            QLOG_INFO(kRetainedSnapshotTarget, "Damaged retained snapshot " + d.path.string() + " skipped, " + kept);
        else
            QLOG_WARN(kRetainedSnapshotTarget, "Damaged retained snapshot " + d.path.string() + " skipped, " + kept);
    }

    Loaded loaded;
    SnapshotState state;
    std::optional<std::size_t> on_disk;
    if (chosen) {
        if (!salvaged_from) on_disk = chosen->messages.size();
        bool dropped = false;
        for (auto& [topic, message] : chosen->messages) {
            message.restore_expiry();
            if (message.is_expired(now)) {
                dropped = true;
                continue;
            }
            loaded.messages.emplace(topic, std::make_shared<const RetainedMessage>(std::move(message)));
        }
        state.generation = chosen->generation + (dropped || salvaged_from ? 1 : 0);
        state.persisted_generation = chosen->generation;
        state.active = chosen_index;
    }
    loaded.snapshot = std::make_shared<RetainedSnapshot>(std::move(dir), state, std::move(hold), on_disk);
    return loaded;
}

RetainedSnapshot::RetainedSnapshot(Path dir, SnapshotState state, StorageHold hold, std::optional<std::size_t> on_disk)
    : dir_(std::move(dir)),
      hold_(std::move(hold)),
      state_(state),
      on_disk_(on_disk),
      write_turn_(std::make_unique<runtime::AsyncRwLock>()) {}

RetainedSnapshot::~RetainedSnapshot() = default;

void RetainedSnapshot::mark_dirty() {
    std::lock_guard lock(state_mutex_);
    ++state_.generation;
}

SnapshotState RetainedSnapshot::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

std::optional<std::size_t> RetainedSnapshot::messages_on_disk() const {
    std::lock_guard lock(state_mutex_);
    return on_disk_;
}

namespace {

// The generation a snapshot file of ours holds, from the head the writer
// puts first ({"generation":7,...}); none for a missing file or another head.
std::optional<std::uint64_t> generation_on_disk(const Path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::nullopt;
    char head[48];
    ssize_t n;
    do {
        n = ::read(fd.get(), head, sizeof head);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    std::string_view text(head, static_cast<std::size_t>(n));
    constexpr std::string_view prefix = "{\"generation\":";
    if (!text.starts_with(prefix)) return std::nullopt;
    text.remove_prefix(prefix.size());
    std::uint64_t generation = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), generation);
    if (ec != std::errc{} || end == text.data() + text.size() || *end != ',') return std::nullopt;
    return generation;
}

// Writes `text` to `target` in `dir` through its temporary file; the old
// target stays whole until the new one replaces it.
Result<void> write_snapshot_file(const Path& dir, const Path& target, const Encoded& text) {
    const Path tmp = temp_path_for(target);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
    if (!fd.ok()) return io_failure("Failed to create retained snapshot: ", last_system_error());
    // A failed write takes its temporary file with it.
    auto abandon = [&](Result<void> failure) {
        (void)remove_file(tmp);
        return failure;
    };
    if (!text) return abandon(fail(MqttError::io("Failed to write retained snapshot: " + text.error())));
    if (auto ec = write_all(fd.get(), *text)) return abandon(io_failure("Failed to write retained snapshot: ", ec));
    if (::fsync(fd.get()) != 0) return abandon(io_failure("Failed to sync retained snapshot: ", last_system_error()));
    if (auto ec = fd.close()) return abandon(io_failure("Failed to sync retained snapshot: ", ec));
    // rename() replaces the target in one step, so the older file stays whole
    // until the newer one is in place.
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return abandon(io_failure("Failed to publish retained snapshot: ", last_system_error()));
    if (auto ec = sync_dir(dir)) return io_failure("Failed to publish retained snapshot: ", ec);
    return {};
}

}  // namespace

Result<void> RetainedSnapshot::write(const RetainedStore& store) {
    std::lock_guard serial(write_lock_);

    std::uint64_t generation;
    std::uint64_t persisted;
    std::size_t target_index;
    RetainedMap copy;
    {
        std::shared_lock map_lock(store.mutex);
        std::lock_guard state_lock(state_mutex_);
        if (state_.generation == state_.persisted_generation) return {};
        generation = state_.generation;
        // A file whose write failed after its rename holds a generation of
        // ours that was never counted as written.
        persisted = std::max(state_.persisted_generation, attempted_);
        target_index = 1 - state_.active;
        copy = store.map;  // shares the records
    }

    const Path target = snapshot_file_name(dir_, target_index);
    // Every failed write is an ERROR of its own, here where the file is
    // known: the one at the broker's stop is reported by nobody else, and
    // what changed since the last snapshot is lost with the process. The
    // state stays as it was, so the next flush writes the same file again.
    const auto not_written = [&target](Result<void> failure) {
        QLOG_ERROR(kRetainedSnapshotTarget,
                   "Retained snapshot " + target.string() + " not written: " + failure.error().text());
        return failure;
    };
    if (const auto found = generation_on_disk(target); found && *found > persisted)
        return not_written(fail(MqttError::io(
            "Failed to replace retained snapshot: it holds generation " + std::to_string(*found) +
            ", newer than the generation " + std::to_string(persisted) +
            " this broker read or wrote; another broker writes this directory, and its snapshot is kept")));

    {
        std::lock_guard state_lock(state_mutex_);
        attempted_ = std::max(attempted_, generation);
    }
    const std::size_t count = copy.size();
    auto text = encode_snapshot(generation, copy);
    copy.clear();
    if (auto written = write_snapshot_file(dir_, target, text); !written) return not_written(std::move(written));

    std::lock_guard state_lock(state_mutex_);
    state_.persisted_generation = generation;
    state_.active = target_index;
    on_disk_ = count;
    return {};
}

}  // namespace quenlo::broker::storage
