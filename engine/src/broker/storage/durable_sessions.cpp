#include "broker/storage/durable_sessions.hpp"

#include "log/log.hpp"

namespace quenlo::broker::storage {

Task<void> store_session_durably(BrokerStorage& storage, std::shared_ptr<const ClientSession> session) {
    FileBackend* file = storage.file();
    if (!file) co_return co_await storage.store_session(std::move(session));
    std::string id = session->client_id;
    if (auto stored = co_await file->store_session(*session); !stored) co_return stored;
    // The write-back now, for this session and whatever else waits for it.
    auto flushed = co_await file->flush();
    if (flushed) co_return flushed;
    // Another session's write may have failed: this one counts.
    const bool still_dirty = co_await file->is_dirty(id);
    if (!still_dirty) co_return Result<void>{};
    co_return flushed;
}

Task<std::vector<ClientSession>> load_stored_sessions(BrokerStorage& storage) {
    std::vector<ClientSession> out;
    FileBackend* file = storage.file();
    if (!file) co_return out;
    auto files = co_await file->list_files(file->layout().sessions_dir, "json");
    if (!files) co_return fail(files.error());
    for (const Path& path : *files) {
        std::string id = path.stem().string();
        auto session = co_await file->get_session(id);
        if (!session) {
            QLOG_WARN("quenlo::broker::storage::file_backend",
                      "Failed to load the stored session of " + id + ": " + session.error().to_string());
            continue;
        }
        if (*session) out.push_back(std::move(**session));
    }
    co_return out;
}

}  // namespace quenlo::broker::storage
