#pragma once
// What the client tells its connection listeners, in the order it happens:
//
//   Connected{session_present}   after every successful connection, before
//                                the subscriptions are restored
//   Disconnected{reason}         a TLS connect failed while reconnection is
//                                enabled (the caller must reconnect)
//   Reconnecting{attempt}        the monitor is about to wait for attempt n
//
// Listeners run on the task that emits, one after another in the order they
// were added, each with its own copy of the event; they must not wait.
//
// Standard library only (with the codec's packet kinds and the error type).
// Thread safety: every member may be called from any
// thread; the list is copied under its mutex and called outside it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/packet.hpp"
#include "error/mqtt_error.hpp"

namespace quenlo::client {

struct ConnectionEvent {
    struct Connected {
        bool session_present = false;
        friend bool operator==(const Connected&, const Connected&) = default;
    };
    struct Disconnected {
        std::string reason;  // the error's display text
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    struct Reconnecting {
        std::uint32_t attempt = 0;
        friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
    };

    std::variant<Connected, Disconnected, Reconnecting> event;
    friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;
};

// Why a connection ended, as its reader saw it: the error, and the kind of
// the packet it came from when a packet of the server's caused it (one the
// codec could not read, or one the rules refused).
struct ConnectionEnd {
    MqttError error;
    std::optional<codec::PacketType> packet;
};

using ConnectionListener = std::function<void(ConnectionEvent)>;

class ConnectionListeners {
public:
    void add(ConnectionListener listener) {
        std::lock_guard lock(mutex_);
        listeners_.push_back(std::move(listener));
    }
    // Calls every listener added so far with a copy of `event`.
    void emit(const ConnectionEvent& event) const {
        std::vector<ConnectionListener> listeners;
        {
            std::lock_guard lock(mutex_);
            listeners = listeners_;
        }
        for (const auto& listener : listeners) listener(event);
    }

private:
    mutable std::mutex mutex_;
    std::vector<ConnectionListener> listeners_;
};

}  // namespace quenlo::client
