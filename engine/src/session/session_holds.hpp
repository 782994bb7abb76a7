#pragma once
// Who holds each client identifier's session: one connection at a time.
//
// A connection that comes with the identifier of a connected client claims
// the session. The holder is asked to let go (its connection ends as taken
// over), and the claim is granted once the holder has released the session,
// after its clean-up: its last acknowledgements handled, what it had not
// delivered parked, its in-flight state stored. The new connection then finds
// the session whole, and nothing of the old one still works on it
// [MQTT-3.1.4-3]. Claims are granted in the order they were made; a claim
// asks every earlier one that has not ended to let go, so of several
// connections that race for one identifier the newest is served and the
// others end.
//
//   auto claim = holds.claim("c1", [conn] { conn.end_as_taken_over(); });
//   if (!co_await claim.granted.wait_for(10s)) fail();   // the holder did not let go
//   ...                                                   // restore, serve, clean up
//   holds.release(claim);                                 // the next claim is granted
//
// The sweeps that end sessions (expiry, stale subscriptions) touch a session
// only while nobody holds or claims it (try_claim), so they never take one
// from under a connection that is restoring it.
//
// Thread safety: every member may be called from any thread. One mutex, never
// held while a holder is asked to let go.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "runtime/shutdown_signal.hpp"

namespace quenlo::session {

class SessionHolds {
public:
    // Asks a holder, or a claim still waiting, to let go: called once, on the
    // claiming thread, without the lock. It must not wait for the release.
    using LetGo = std::function<void()>;

    // Triggered once every earlier claim of the identifier has been released.
    // A claim granted when it is made (nearly every one) needs no signal.
    class Grant {
    public:
        bool is_triggered() const { return !signal_ || signal_->is_triggered(); }
        // True once granted, false when `timeout` passed first.
        boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) const {
            if (!signal_) co_return true;
            co_return co_await signal_->wait_for(timeout);
        }

    private:
        friend class SessionHolds;
        std::optional<runtime::ShutdownSignal> signal_;
    };

    struct Claim {
        std::string client_id;
        std::uint64_t id = 0;  // 0: no claim
        Grant granted;
        explicit operator bool() const { return id != 0; }
    };

    Claim claim(std::string client_id, LetGo let_go);
    // A claim granted at once, or none while the identifier is held or claimed.
    std::optional<Claim> try_claim(std::string client_id);
    // Ends the claim, granted or not, and grants the next one once every
    // claim before it has ended too. A second release of a claim does nothing.
    void release(Claim& claim);

    // Identifiers held or claimed.
    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t id = 0;
        std::optional<runtime::ShutdownSignal> granted;  // a claim that waits
        LetGo let_go;  // until asked
        bool released = false;
    };

    mutable std::mutex mutex_;
    // Claims of each identifier in the order they were made: nearly always
    // one, the connection that holds the session, kept in the map's node.
    std::unordered_map<std::string, boost::container::small_vector<Entry, 1>> ids_;
    std::uint64_t next_id_ = 1;
};

}  // namespace quenlo::session
