#pragma once
// BrokerStorage: the broker's one storage value, holding exactly one backend,
// the file backend or the memory backend. Every operation looks at which one
// it holds and runs that backend's own implementation; results and errors
// pass through unchanged. There is no table of virtual operations.
//
//   auto storage = co_await create_storage(config.storage_config);   // shared
//   co_await (*storage)->store_session(session);
//   auto queued = co_await (*storage)->take_queued_messages("c1");
//
// Created once while the broker is built, only with `enable_persistence`;
// shared by the broker, the router, every client handler and the storage
// tasks; never replaced while the broker runs.
//
// Thread safety: every operation may be called from any task at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "broker/config/storage_config.hpp"
#include "broker/storage/file_backend.hpp"
#include "broker/storage/memory_backend.hpp"
#include "broker/storage/retained_snapshot.hpp"
#include "broker/storage/storage_hold.hpp"

namespace quenlo::broker::storage {

// Settings that no configuration file carries (tests use them).
struct StorageOptions {
    NowFn now = system_now;
    std::size_t max_queued_per_client = kMaxQueuedPerClient;
    QueueBytes max_queued_bytes;
};

class BrokerStorage {
public:
    explicit BrokerStorage(std::unique_ptr<FileBackend> file) : backend_(std::move(file)) {}
    explicit BrokerStorage(std::unique_ptr<MemoryBackend> memory) : backend_(std::move(memory)) {}

    bool is_memory() const { return std::holds_alternative<std::unique_ptr<MemoryBackend>>(backend_); }
    // The backend held, or nullptr for the other kind. The router reads the
    // memory backend's retained map directly (under its read lock).
    MemoryBackend* memory() const;
    FileBackend* file() const;

    Task<void> store_retained(std::string topic, RetainedMessage message);
    Task<void> remove_retained(std::string topic);
    // (topic, message) pairs whose topic matches the filter, expired ones left out.
    Task<std::vector<RetainedPair>> get_retained_messages(std::string filter);

    Task<void> store_session(ClientSession session);
    // The memory backend keeps this very record, not a copy of it.
    Task<void> store_session(std::shared_ptr<const ClientSession> session);
    // The stored session, or nothing when there is none or it has expired
    // (an expired one is removed).
    Task<std::optional<ClientSession>> get_session(std::string client_id);
    Task<void> remove_session(std::string client_id);

    // Appends to the client's offline queue (at most kMaxQueuedPerClient
    // messages: beyond it the oldest is dropped).
    Task<void> queue_message(QueuedMessage message);
    // The unexpired queued messages, oldest first; the queue is left as it is.
    Task<std::vector<QueuedMessage>> get_queued_messages(std::string client_id);
    // The unexpired queued messages, oldest first, removed in the same step:
    // a message queued while this runs is returned or stays queued, never
    // deleted unread. Use this to deliver a queue; `max` takes only the
    // oldest that many, leaving the rest queued.
    Task<std::vector<QueuedMessage>> take_queued_messages(std::string client_id,
                                                          std::size_t max = static_cast<std::size_t>(-1));
    Task<void> remove_queued_messages(std::string client_id);

    // Stores under (client, packet id, direction), replacing an earlier record.
    Task<void> store_inflight(InflightMessage message);
    Task<std::vector<InflightMessage>> get_inflight(std::string client_id);
    Task<void> remove_inflight(std::string client_id, std::uint16_t packet_id, InflightDirection direction);
    Task<void> remove_all_inflight(std::string client_id);

    // Removes every expired record; the number removed.
    Task<std::uint64_t> cleanup_expired();
    // File backend: writes the dirty sessions. Memory backend: writes the
    // retained snapshot when one is attached and the map changed.
    Task<void> flush();
    // The final flush when the broker stops.
    Task<void> shutdown();

    // The retained set with its snapshot, for a broker started after this
    // one's (RetainedHandOver); empty unless this is a memory store that
    // keeps a snapshot.
    RetainedHandOver retained_handover() const;

private:
    std::variant<std::unique_ptr<FileBackend>, std::unique_ptr<MemoryBackend>> backend_;
};

// Whether the storage keeps files under `base_dir`: the file backend, or the
// memory backend's retained snapshot.
bool keeps_files(const config::StorageConfig& config);

// The hold of `base_dir` (storage_hold.hpp) when the storage keeps files
// there; a hold of nothing otherwise. Blocking.
Result<StorageHold> hold_storage_dir(const config::StorageConfig& config);

// Builds the storage from its configuration: the file backend in `base_dir`;
// the memory backend; or, with `persist_retained_only`, the memory backend
// with its retained messages loaded from and kept in a snapshot under
// `base_dir`. The storage keeps the directory's hold: `held` when the caller
// took it already, else one it takes first (a directory another broker holds
// fails the creation). `cleanup_interval` is the caller's.
Task<std::shared_ptr<BrokerStorage>> create_storage(const config::StorageConfig& config, StorageOptions options = {},
                                                    std::optional<StorageHold> held = std::nullopt);

// The memory store of a broker that takes `from` over: it keeps its retained
// snapshot in the very directory `from` does, so it starts with that retained
// set and snapshot instead of reading the files, and holds the directory
// through them. Null when `config` keeps no snapshot there (another
// directory, another backend, or none).
std::shared_ptr<BrokerStorage> take_over_storage(const config::StorageConfig& config, const RetainedHandOver& from,
                                                 StorageOptions options = {});

// The memory backend's half of flush: writes the retained snapshot, if any.
Task<void> flush_memory_backend(MemoryBackend& backend);

}  // namespace quenlo::broker::storage
