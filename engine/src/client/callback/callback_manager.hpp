#pragma once
// The client's message callbacks by topic filter, and the delivery of every
// received PUBLISH to those whose filter matches.
//
//   CallbackManager callbacks;
//   auto id = callbacks.register_callback("$share/g/a/+", on_message, /*inline=*/false);
//   callbacks.dispatch_message(publish);         // topic "a/b": on_message, on a dispatch thread
//
// Filters are kept by their text with any "$share/group/" prefix removed:
// filters without wildcards in a map, the others in a list. Inline callbacks
// run at once on the dispatching task; the others go to the dispatch pool,
// started on first need. A full queue drops a QoS 0 message (counted) and
// runs a QoS 1/2 one inline instead, so those are never lost.
//
// Every callback stays known by its id until its filter is unregistered, so a
// reconnection can put it back (restore_callback) after the tables lost it.
//
// Thread safety: every member may be called from any thread; three short
// mutexes, never nested, never held while a callback runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/callback/dispatch_pool.hpp"
#include "codec/packet.hpp"

namespace quenlo::client::callback {

using MessageCallback = std::function<void(codec::PublishPacket)>;

struct CallbackEntry {
    std::string filter;  // as registered, with its "$share/" prefix
    std::shared_ptr<const MessageCallback> callback;
    std::uint64_t id = 0;
    bool is_inline = false;
};

class CallbackManager {
public:
    // `processors`: the size the dispatch pool is made for (the system's count by default).
    explicit CallbackManager(std::size_t processors = std::thread::hardware_concurrency());
    ~CallbackManager();

    std::uint64_t register_callback(const std::string& filter, MessageCallback callback, bool is_inline);
    bool unregister_callbacks(const std::string& filter);
    bool restore_callback(std::uint64_t id);
    void dispatch_message(const codec::PublishPacket& message);

    std::uint64_t dropped_messages() const { return dropped_.load(); }
    bool pool_started() const;
    // The pool, started if it is not yet (tests fill its queues).
    DispatchPool& pool();

private:
    void add_entry(const CallbackEntry& entry);

    std::mutex exact_mutex_;
    std::map<std::string, std::vector<CallbackEntry>, std::less<>> exact_;
    std::mutex wildcard_mutex_;
    std::vector<CallbackEntry> wildcard_;
    std::mutex by_id_mutex_;
    std::map<std::uint64_t, CallbackEntry> by_id_;
    std::atomic<std::uint64_t> next_id_{1};
    std::atomic<std::uint64_t> dropped_{0};
    const std::size_t processors_;
    mutable std::once_flag pool_once_;
    std::unique_ptr<DispatchPool> pool_;
    std::atomic<bool> pool_started_{false};
};

}  // namespace quenlo::client::callback
