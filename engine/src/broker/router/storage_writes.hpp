#pragma once
// Storage changes that routing decided on but did not perform because the
// storage in use does them asynchronously (the file backend). The memory
// backend is changed in place while routing, so with it, or without
// storage, a StorageWrites is always empty. The caller awaits the writes
// (async_routing.hpp) before it goes on, so a message is in a channel, in a
// queue or dropped when routing has finished.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broker/router/client_outbox.hpp"
#include "broker/router/parks_in_flight.hpp"
#include "broker/storage/queued_message.hpp"
#include "broker/storage/retained_message.hpp"

namespace quenlo::broker::router {

struct RetainedWrite {
    std::string topic;
    std::optional<storage::RetainedMessage> record;  // absent: remove the topic's message
};

struct QueuedWrite {
    storage::QueuedMessage message;
    bool shared_group = false;  // parked for an offline share group (changes the log text)
    ParksInFlight::Ticket ticket;  // counts the write as unfinished until it is dropped
    // The client's connection, for a message it takes from the store: told
    // once the message is written.
    std::shared_ptr<ClientOutbox> connected;
};

struct StorageWrites {
    // Behind a pointer: an inline record would make every routed message
    // clear a few hundred bytes for a write that only retained PUBLISHes have.
    std::unique_ptr<RetainedWrite> retained;
    std::vector<QueuedWrite> queued;

    bool empty() const { return !retained && queued.empty(); }
};

}  // namespace quenlo::broker::router
