#pragma once
// Session writes that must reach the disk before anything is queued for the
// session, and the start-up read of every stored session.
//
//   co_await store_session_durably(storage, record);   // on disk when it returns
//   co_await persist_session(storage, "c1");            // what was stored, on disk
//   auto sessions = co_await load_stored_sessions(storage);

#include <memory>
#include <vector>

#include "broker/storage/broker_storage.hpp"

namespace quenlo::broker::storage {

// store_session, and with the file backend the session's file written before
// it returns; the write's error when it could not be written (it then stays
// to be written by the next flush). For a session that outlives its
// connection.
Task<void> store_session_durably(BrokerStorage& storage, std::shared_ptr<const ClientSession> session);

// With the file backend, the client's stored session written now if it
// waits for the flush; the write's error. Nothing to do in memory.
Task<void> persist_session(BrokerStorage& storage, std::string client_id);

// A change of the subscriptions of a session that outlives its connection,
// on disk before the client is told: with the file backend the change goes
// to the session's subscription log (FileStore::append_session_changes).
// When it cannot be written, the session's file goes: a restart after a
// crash then finds no session (the client is told Session Present 0) rather
// than one without what the client was granted. The session stays stored,
// to be written whole by a later flush. The memory backend stores the record.
Task<void> store_session_change_durably(BrokerStorage& storage, std::shared_ptr<const ClientSession> session,
                                        SubscriptionChanges changes);

// Every stored session that has not expired, read as get_session reads it (a
// file that cannot be read is left out with a WARN). The memory backend keeps
// nothing across a restart: nothing to load.
Task<std::vector<ClientSession>> load_stored_sessions(BrokerStorage& storage);

}  // namespace quenlo::broker::storage
