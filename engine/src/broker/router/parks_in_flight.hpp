#pragma once
// Offline-queue writes that routing has decided on and the file backend has
// not finished yet, counted per client. A connection that has just registered
// waits until its client has none before it reads the queue: a message parked
// a moment before the registration would otherwise be written behind a queue
// already read, and wait there for the client's next connection.
//
//   QueuedWrite w{std::move(message), false, parks.take(client_id)};  // counted
//   co_await storage.queue_message(...); w.ticket = {};                // written
//   co_await settled(parks, client_id);  // on another thread: returns once none are left
//                                        // (parks_settled.hpp)
//
// The header stays free of Asio: the router's header includes it.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quenlo::runtime {
class Notify;
}

namespace quenlo::broker::router {

class ParksInFlight : public std::enable_shared_from_this<ParksInFlight> {
public:
    // One counted write; it stops counting when destroyed or replaced.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept = default;
        Ticket& operator=(Ticket&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::move(other.owner_);
                client_id_ = std::move(other.client_id_);
            }
            return *this;
        }
        ~Ticket() { release(); }

    private:
        friend class ParksInFlight;
        Ticket(std::shared_ptr<ParksInFlight> owner, std::string client_id)
            : owner_(std::move(owner)), client_id_(std::move(client_id)) {}
        void release() noexcept {
            if (owner_) std::exchange(owner_, nullptr)->release(client_id_);
        }

        std::shared_ptr<ParksInFlight> owner_;
        std::string client_id_;
    };

    Ticket take(std::string_view client_id);
    // Null when the client has no ticket left; otherwise a notification that
    // fires when its last ticket goes (check again then: a new one may exist).
    std::shared_ptr<runtime::Notify> wake_when_settled(const std::string& client_id);

private:
    struct Entry {
        std::uint32_t count = 0;
        std::vector<std::shared_ptr<runtime::Notify>> waiters;
    };

    void release(const std::string& client_id) noexcept;

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quenlo::broker::router
