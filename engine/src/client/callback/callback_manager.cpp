/*
 * Delivers a received message to the callbacks whose filter matches its topic. Registration stores
 * an entry twice, by id and in the table for exact or wildcard filters; dispatch reads the tables,
 * and restoring refills them from the ids. Matching entries are copied under the locks and run
 * after release, so a callback may itself register or unregister. Inline ones run first on the
 * caller's thread, then the rest go to the pool as one job.
 */
#include "client/callback/callback_manager.hpp"

#include <algorithm>
#include <string_view>

#include "codec/topic.hpp"

namespace quenlo::client::callback {
namespace {

// "$share/g/a/b" gives "a/b". The result is a view, so the filter's text must outlive its use.
std::string_view stripped(std::string_view filter) { return codec::split_shared_subscription(filter).filter; }
bool has_wildcard(std::string_view filter) { return filter.find_first_of("+#") != std::string_view::npos; }

void run_callbacks(const std::vector<std::shared_ptr<const MessageCallback>>& callbacks,
                   const codec::PublishPacket& message) {
    for (const auto& cb : callbacks) (*cb)(message);  // topic and payload are shared, not copied
}

}  // namespace

CallbackManager::CallbackManager(std::size_t processors) : processors_(processors) {}

CallbackManager::~CallbackManager() = default;

std::uint64_t CallbackManager::register_callback(const std::string& filter, MessageCallback callback, bool is_inline) {
    CallbackEntry entry{filter, std::make_shared<const MessageCallback>(std::move(callback)), next_id_.fetch_add(1),
                        is_inline};
    {
        std::lock_guard lock(by_id_mutex_);
        by_id_.emplace(entry.id, entry);
    }
    add_entry(entry);
    return entry.id;
}

void CallbackManager::add_entry(const CallbackEntry& entry) {
    const std::string_view f = stripped(entry.filter);
    if (has_wildcard(f)) {
        std::lock_guard lock(wildcard_mutex_);
        wildcard_.push_back(entry);
    } else {
        std::lock_guard lock(exact_mutex_);
        exact_[std::string(f)].push_back(entry);
    }
}

bool CallbackManager::unregister_callbacks(const std::string& filter) {
    bool removed = false;
    {
        std::lock_guard lock(by_id_mutex_);
        removed = std::erase_if(by_id_, [&](const auto& kv) { return kv.second.filter == filter; }) > 0;
    }
    const std::string_view f = stripped(filter);
    if (has_wildcard(f)) {
        std::lock_guard lock(wildcard_mutex_);
        // Compares the text as registered, so "a/+" leaves "$share/g/a/+" in place.
        removed |= std::erase_if(wildcard_, [&](const CallbackEntry& e) { return e.filter == filter; }) > 0;
    } else {
        std::lock_guard lock(exact_mutex_);
        // Drops the whole list under the stripped key: "a/b" also takes entries registered as
        // "$share/g/a/b", which stay known by id.
        removed |= exact_.erase(std::string(f)) > 0;
    }
    return removed;
}

bool CallbackManager::restore_callback(std::uint64_t id) {
    CallbackEntry entry;
    {
        std::lock_guard lock(by_id_mutex_);
        auto it = by_id_.find(id);
        if (it == by_id_.end()) return false;
        // Copied so that this lock is released before a table's lock is taken.
        entry = it->second;
    }
    const std::string_view f = stripped(entry.filter);
    // Compared by id, since several entries may share one filter.
    const auto same_id = [&](const CallbackEntry& e) { return e.id == id; };
    bool present = false;
    if (has_wildcard(f)) {
        std::lock_guard lock(wildcard_mutex_);
        present = std::ranges::any_of(wildcard_, same_id);
    } else {
        std::lock_guard lock(exact_mutex_);
        auto it = exact_.find(f);
        present = it != exact_.end() && std::ranges::any_of(it->second, same_id);
    }
    if (!present) add_entry(entry);
    return true;
}

bool CallbackManager::pool_started() const { return pool_started_.load(); }

DispatchPool& CallbackManager::pool() {
    std::call_once(pool_once_, [this] {
        pool_ = std::make_unique<DispatchPool>(processors_);
        // Set after the pool exists, so true means its threads were started.
        pool_started_ = true;
    });
    return *pool_;
}

void CallbackManager::dispatch_message(const codec::PublishPacket& message) {
    const std::string_view topic = message.topic.view();
    std::vector<CallbackEntry> found;
    {
        std::lock_guard lock(exact_mutex_);
        if (auto it = exact_.find(topic); it != exact_.end()) found = it->second;
    }
    {
        std::lock_guard lock(wildcard_mutex_);
        for (const auto& e : wildcard_) {
            if (codec::topic_matches_filter(topic, stripped(e.filter))) found.push_back(e);
        }
    }
    std::vector<std::shared_ptr<const MessageCallback>> inline_callbacks;
    std::vector<std::shared_ptr<const MessageCallback>> pooled;
    for (auto& e : found) (e.is_inline ? inline_callbacks : pooled).push_back(std::move(e.callback));
    run_callbacks(inline_callbacks, message);
    // Leaves before pool() is called, so inline callbacks alone do not start threads.
    if (pooled.empty()) return;

    auto& dispatch = pool();
    // Holds copies of the packet and the callback pointers, so it can outlive this call. One
    // message takes one queue slot however many callbacks it has, and offer gets a copy of the
    // job, which leaves this one usable after a refusal.
    auto job = [pooled, message] { run_callbacks(pooled, message); };
    switch (dispatch.offer(dispatch.thread_for(topic), job)) {
        case Offer::Accepted: return;
        case Offer::Full:
            if (message.qos == codec::QoS::AtMostOnce) {
                dropped_.fetch_add(1);
                return;
            }
            // Runs on the caller's thread, which waits until the callbacks return.
            job();
            return;
        // Reported once the pool's destructor has closed the queue.
        case Offer::Closed: job(); return;
    }
}

}  // namespace quenlo::client::callback
