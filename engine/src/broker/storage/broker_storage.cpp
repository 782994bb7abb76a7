/*
 * Passes each storage call to the one backend held and returns that backend's result. A memory
 * backend can also have a retained snapshot, which flush writes on the blocking pool, one writer
 * at a time. create_storage takes the hold of the directory first, then opens the file backend or
 * loads the snapshot, so that no file is read before the directory is held. take_over_storage
 * skips the load and shares a running store's retained set instead.
 */
#include "broker/storage/broker_storage.hpp"

#include "broker/storage/retained_snapshot.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/blocking_pool.hpp"

// GCC (with sanitizers) mistakes Asio's recycling coroutine-frame allocator
// for a new/delete mismatch in these coroutines' frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quenlo::broker::storage {

// The operations below test this pointer and otherwise use file() unchecked, which works because
// the variant has just these two alternatives. The pointer given to the constructor must not be
// null: a null memory backend would look like a file one here, and file() would then be null too.
MemoryBackend* BrokerStorage::memory() const {
    auto* p = std::get_if<std::unique_ptr<MemoryBackend>>(&backend_);
    return p ? p->get() : nullptr;
}

FileBackend* BrokerStorage::file() const {
    auto* p = std::get_if<std::unique_ptr<FileBackend>>(&backend_);
    return p ? p->get() : nullptr;
}

// Memory backend operations never suspend and never fail; the file backend's
// run their file work on the blocking pool.

Task<void> BrokerStorage::store_retained(std::string topic, RetainedMessage message) {
    // The parameters are taken by value throughout, so that the coroutine's frame owns them if the
    // file backend suspends after the caller's own strings are gone.
    if (auto* m = memory()) {
        m->store_retained(topic, std::move(message));
        co_return Result<void>{};
    }
    co_return co_await file()->store_retained(std::move(topic), std::move(message));
}

Task<void> BrokerStorage::remove_retained(std::string topic) {
    if (auto* m = memory()) {
        m->remove_retained(topic);
        co_return Result<void>{};
    }
    co_return co_await file()->remove_retained(std::move(topic));
}

Task<std::vector<RetainedPair>> BrokerStorage::get_retained_messages(std::string filter) {
    if (auto* m = memory()) co_return m->get_retained_messages(filter);
    co_return co_await file()->get_retained_messages(std::move(filter));
}

Task<void> BrokerStorage::store_session(ClientSession session) {
    if (auto* m = memory()) {
        m->store_session(std::move(session));
        co_return Result<void>{};
    }
    co_return co_await file()->store_session(std::move(session));
}

Task<void> BrokerStorage::store_session(std::shared_ptr<const ClientSession> session) {
    if (auto* m = memory()) {
        m->store_session(std::move(session));
        co_return Result<void>{};
    }
    // The record is const and may be shared, so it is passed on without a move; the pointer in
    // this frame keeps it alive until the file backend is done.
    co_return co_await file()->store_session(*session);
}

Task<std::optional<ClientSession>> BrokerStorage::get_session(std::string client_id) {
    if (auto* m = memory()) co_return m->get_session(client_id);
    co_return co_await file()->get_session(std::move(client_id));
}

Task<void> BrokerStorage::remove_session(std::string client_id) {
    if (auto* m = memory()) {
        m->remove_session(client_id);
        co_return Result<void>{};
    }
    co_return co_await file()->remove_session(std::move(client_id));
}

Task<void> BrokerStorage::queue_message(QueuedMessage message) {
    if (auto* m = memory()) {
        m->queue_message(std::move(message));
        co_return Result<void>{};
    }
    co_return co_await file()->queue_message(std::move(message));
}

Task<std::vector<QueuedMessage>> BrokerStorage::get_queued_messages(std::string client_id) {
    if (auto* m = memory()) co_return m->get_queued_messages(client_id);
    co_return co_await file()->get_queued_messages(std::move(client_id));
}

Task<std::vector<QueuedMessage>> BrokerStorage::take_queued_messages(std::string client_id, std::size_t max) {
    if (auto* m = memory()) co_return m->take_queued_messages(client_id, max);
    co_return co_await file()->take_queued_messages(std::move(client_id), max);
}

Task<void> BrokerStorage::remove_queued_messages(std::string client_id) {
    if (auto* m = memory()) {
        m->remove_queued_messages(client_id);
        co_return Result<void>{};
    }
    co_return co_await file()->remove_queued_messages(std::move(client_id));
}

Task<void> BrokerStorage::store_inflight(InflightMessage message) {
    if (auto* m = memory()) {
        m->store_inflight(std::move(message));
        co_return Result<void>{};
    }
    co_return co_await file()->store_inflight(std::move(message));
}

Task<std::vector<InflightMessage>> BrokerStorage::get_inflight(std::string client_id) {
    if (auto* m = memory()) co_return m->get_inflight(client_id);
    co_return co_await file()->get_inflight(std::move(client_id));
}

Task<void> BrokerStorage::remove_inflight(std::string client_id, std::uint16_t packet_id,
                                          InflightDirection direction) {
    if (auto* m = memory()) {
        m->remove_inflight(client_id, packet_id, direction);
        co_return Result<void>{};
    }
    co_return co_await file()->remove_inflight(std::move(client_id), packet_id, direction);
}

Task<void> BrokerStorage::remove_all_inflight(std::string client_id) {
    if (auto* m = memory()) {
        m->remove_all_inflight(client_id);
        co_return Result<void>{};
    }
    co_return co_await file()->remove_all_inflight(std::move(client_id));
}

Task<std::uint64_t> BrokerStorage::cleanup_expired() {
    if (auto* m = memory()) co_return m->cleanup_expired();
    co_return co_await file()->cleanup_expired();
}

Task<void> BrokerStorage::flush() {
    if (auto* m = memory()) co_return co_await flush_memory_backend(*m);
    co_return co_await file()->flush();
}

// Nothing is closed here: the backend stays usable, and what it holds is let go when the storage
// is destroyed.
Task<void> BrokerStorage::shutdown() { co_return co_await flush(); }

RetainedHandOver BrokerStorage::retained_handover() const {
    const MemoryBackend* m = memory();
    if (!m || !m->snapshot()) return {};
    return {m->retained(), m->snapshot()};
}

Task<void> flush_memory_backend(MemoryBackend& backend) {
    // A pointer of its own keeps the snapshot alive across the suspensions below. Without a
    // snapshot, flushing is a success that does nothing.
    std::shared_ptr<RetainedSnapshot> snapshot = backend.snapshot();
    if (!snapshot) co_return Result<void>{};
    // A write in progress, this broker's or a stopped one's that shares the
    // snapshot, is waited for here rather than on a thread of the pool.
    auto turn = co_await snapshot->write_turn().write();
    // The job's own result travels inside a wrapper, so that a job that dies
    // is told apart from a write that failed.
    struct Outcome {
        Result<void> written;
    };
    // The job uses this frame's variables by reference, which holds because the coroutine stays
    // suspended until the job has ended. The turn is kept until the coroutine returns, so the next
    // writer starts after this write. The caller must keep the backend alive as long.
    auto outcome = co_await runtime::run_blocking([&] { return Outcome{snapshot->write(*backend.retained())}; });
    if (!outcome) co_return fail(MqttError::io("Retained snapshot task failed: " + outcome.error().text()));
    // The job ran to its end; whether the write itself succeeded is in the inner result, passed on
    // as it is.
    co_return std::move(outcome->written);
}

// The file backend counts whatever persist_retained_only says; the memory backend counts just with
// that flag set.
bool keeps_files(const config::StorageConfig& config) {
    return config.backend == config::StorageBackend::File || config.persist_retained_only;
}

Result<StorageHold> hold_storage_dir(const config::StorageConfig& config) {
    if (!keeps_files(config)) return StorageHold();
    // A directory that cannot be made fails as the snapshot's load says it,
    // which makes its folder, and with it the directory, first.
    if (config.backend != config::StorageBackend::File) {
        if (auto ec = create_private_dirs(config.base_dir / "retained"))
            return fail(MqttError::io("Failed to create retained directory: " + error_text(ec)));
    }
    return StorageHold::take(config.base_dir);
}

Task<std::shared_ptr<BrokerStorage>> create_storage(const config::StorageConfig& config, StorageOptions options,
                                                    std::optional<StorageHold> held) {
    // A hold passed in is used as it is, even a hold of nothing, so the caller must have taken it
    // for this same configuration. The configuration is a reference read after suspensions and
    // must outlive the task.
    if (!held) {
        auto taken = co_await runtime::run_blocking([&] { return hold_storage_dir(config); });
        if (!taken) co_return fail(taken.error());
        // From here on held has a value on both paths, so it is dereferenced below without a test.
        held = std::move(*taken);
    }
    if (config.backend == config::StorageBackend::File) {
        auto file = co_await FileBackend::open(config.base_dir, options.now, options.max_queued_per_client,
                                               options.max_queued_bytes, std::move(*held));
        if (!file) co_return fail(file.error());
        co_return std::make_shared<BrokerStorage>(std::move(*file));
    }
    auto memory =
        std::make_unique<MemoryBackend>(options.now, options.max_queued_per_client, options.max_queued_bytes);
    if (config.persist_retained_only) {
        const Path base_dir = config.base_dir;
        // The clock is read once, here and not on the pool's thread, so the load works with a
        // single time.
        const SystemTime now = options.now();
        auto loaded = co_await runtime::run_blocking(
            [&] { return RetainedSnapshot::load(base_dir, now, std::move(*held)); });
        if (!loaded) co_return fail(loaded.error());
        // No other task has this backend yet, so its map is filled without the lock that later
        // readers take.
        memory->retained()->map = std::move(loaded->messages);
        memory->attach_snapshot(std::move(loaded->snapshot));
    }
    co_return std::make_shared<BrokerStorage>(std::move(memory));
}

std::shared_ptr<BrokerStorage> take_over_storage(const config::StorageConfig& config, const RetainedHandOver& from,
                                                 StorageOptions options) {
    // A file backend is refused even with persist_retained_only set, since it has no snapshot to
    // share.
    if (!from || config.backend != config::StorageBackend::Memory || !config.persist_retained_only) return nullptr;
    // The same directory however it is written (a link, a relative path).
    std::error_code ec;
    // Both folders must exist to be compared; one that cannot be examined counts as another
    // directory and gives null.
    if (!std::filesystem::equivalent(from.snapshot->dir(), config.base_dir / "retained", ec) || ec) return nullptr;
    auto memory =
        std::make_unique<MemoryBackend>(options.now, options.max_queued_per_client, options.max_queued_bytes);
    // Just the retained set is shared: sessions, queues and in-flight records start empty. Both
    // brokers then flush through the same snapshot and wait for its one write turn.
    memory->share_retained(from.store, from.snapshot);
    return std::make_shared<BrokerStorage>(std::move(memory));
}

}  // namespace quenlo::broker::storage
