/*
 * Puts sessions on disk at once through the file backend, and settles for the plain store, or for
 * nothing, when storage.file() gives null. A whole record is stored and then flushed for its one
 * client, while a subscription change goes out as a log entry. Loading lists the session files and
 * reads them one after another.
 */
#include "broker/storage/durable_sessions.hpp"

#include "broker/storage/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {

Task<void> store_session_durably(BrokerStorage& storage, std::shared_ptr<const ClientSession> session) {
    // Copied first, because the move in the next line empties the pointer.
    std::string id = session->client_id;
    if (auto stored = co_await storage.store_session(std::move(session)); !stored) co_return stored;
    co_return co_await persist_session(storage, std::move(id));
}

Task<void> persist_session(BrokerStorage& storage, std::string client_id) {
    FileBackend* file = storage.file();
    if (!file) co_return Result<void>{};
    co_return co_await file->flush_session(std::move(client_id));
}

Task<void> store_session_change_durably(BrokerStorage& storage, std::shared_ptr<const ClientSession> session,
                                        SubscriptionChanges changes) {
    FileBackend* file = storage.file();
    if (!file) co_return co_await storage.store_session(std::move(session));
    std::string id = session->client_id;
    Result<void> stored = co_await file->store_session_changes(*session, std::move(changes));
    if (stored) co_return stored;
    // A failed deletion is only logged; the caller still gets the error of the write that came
    // before it.
    if (auto dropped = co_await file->drop_session_file(id); !dropped)
        QLOG_WARN(kFileBackendTarget,
                  "The outdated session file of " + id + " stays: " + dropped.error().to_string());
    co_return stored;
}

Task<std::vector<ClientSession>> load_stored_sessions(BrokerStorage& storage) {
    std::vector<ClientSession> out;
    FileBackend* file = storage.file();
    if (!file) co_return out;
    auto files = co_await file->list_files(file->layout().sessions_dir, "json");
    if (!files) co_return fail(files.error());
    for (const Path& path : *files) {
        // The file name without ".json" is the client identifier unchanged. An expired or vanished
        // session comes back empty and is left out without a warning.
        std::string id = path.stem().string();
        auto session = co_await file->get_session(id);
        if (!session) {
            QLOG_WARN(kFileBackendTarget,
                      "Failed to load the stored session of " + id + ": " + session.error().to_string());
            continue;
        }
        if (*session) out.push_back(std::move(**session));
    }
    co_return out;
}

}  // namespace quenlo::broker::storage
