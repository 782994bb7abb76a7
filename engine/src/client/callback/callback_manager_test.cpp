/*
 * Exercises registration, matching, restoring and delivery. The matching cases use inline
 * callbacks, which finish before dispatch_message returns, so their record can be checked at once.
 * The pool cases need a lock, atomics or a promise, and declare what their callbacks touch before
 * the manager, whose destruction joins the threads.
 */
#include "client/callback/callback_manager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::client::callback {
namespace {

codec::PublishPacket message(const char* topic, codec::QoS qos = codec::QoS::AtMostOnce) {
    codec::PublishPacket p;
    p.topic = topic;
    p.qos = qos;
    p.payload = codec::SharedBytes::copy_of(std::string_view("m"));
    return p;
}

// Inline callbacks that record who was called, in order.
struct Calls {
    std::vector<std::string> seen;
    // The returned callback keeps a pointer to this object, which must outlive it, and appends
    // without a lock, so it suits inline use from one thread.
    MessageCallback record(std::string name) {
        return [this, name](codec::PublishPacket) { seen.push_back(name); };
    }
};

TEST(CallbackManager, MatchesExactThenWildcardWithSharePrefixRemoved) {
    struct Case {
        const char* topic;
        std::vector<std::string> called;
    };
    CallbackManager m(1);
    Calls calls;
    m.register_callback("a/b", calls.record("exact1"), true);
    m.register_callback("a/+", calls.record("wild"), true);
    m.register_callback("a/b", calls.record("exact2"), true);
    m.register_callback("$share/g/a/b", calls.record("shared"), true);
    m.register_callback("$share/g", calls.record("no-slash"), true);
    // Exact matches come first in order of registration, then wildcards, so "wild" is last though
    // it was registered second. "$share/g" has no second slash and stays an ordinary filter.
    const Case cases[] = {
        {"a/b", {"exact1", "exact2", "shared", "wild"}},
        {"a/c", {"wild"}},
        {"$share/g", {"no-slash"}},
        {"g", {}},
        {"x/y", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        calls.seen.clear();
        m.dispatch_message(message(c.topic));
        EXPECT_EQ(calls.seen, c.called);
    }
    EXPECT_FALSE(m.pool_started());  // inline callbacks never start the pool
}

TEST(CallbackManager, UnregisterAndRestore) {
    CallbackManager m(1);
    Calls calls;
    const auto shared = m.register_callback("$share/g/a/b", calls.record("shared"), true);
    m.register_callback("a/b", calls.record("plain"), true);
    const auto wild = m.register_callback("a/#", calls.record("wild"), true);

    // The plain filter takes the whole exact list, the shared entry too; the
    // shared one is still known by its id.
    EXPECT_TRUE(m.unregister_callbacks("a/b"));
    m.dispatch_message(message("a/b"));
    EXPECT_EQ(calls.seen, std::vector<std::string>{"wild"});

    EXPECT_TRUE(m.restore_callback(shared));
    EXPECT_TRUE(m.restore_callback(shared));  // already back: not added twice
    EXPECT_TRUE(m.restore_callback(wild));    // present: unchanged
    // Ids count up from 1 and three were given out, so 999 is unknown.
    EXPECT_FALSE(m.restore_callback(999));
    calls.seen.clear();
    m.dispatch_message(message("a/b"));
    // "plain" stays away: unregistering its own filter text removed its id as well.
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"shared", "wild"}));

    EXPECT_TRUE(m.unregister_callbacks("a/#"));
    EXPECT_FALSE(m.restore_callback(wild));
    EXPECT_FALSE(m.unregister_callbacks("nothing/here"));
}

TEST(CallbackManager, PoolSizeFromProcessorCount) {
    EXPECT_EQ(DispatchPool::threads_for(0), 1u);
    EXPECT_EQ(DispatchPool::threads_for(4), 4u);
    EXPECT_EQ(DispatchPool::threads_for(16), 8u);
    DispatchPool pool(4);
    // 65536 / 4; the next pool counts 0 processors as 1 and gives its one thread all 65536.
    EXPECT_EQ(pool.capacity_per_thread(), 16384u);
    DispatchPool one(0);
    EXPECT_EQ(one.capacity_per_thread(), 65536u);
}

TEST(CallbackManager, PooledCallbacksSeeOneTopicInOrder) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> seen;
    CallbackManager m(4);  // after what its threads use: joined first
    m.register_callback("t/#", [&](codec::PublishPacket p) {
        std::lock_guard lock(mutex);
        seen.emplace_back(p.payload.view());
        done.notify_all();
    }, false);
    // One topic maps to one queue, so the numbers must arrive as 0 to 99 although the pool has
    // four threads.
    for (int i = 0; i < 100; ++i) {
        auto msg = message("t/one");
        msg.payload = codec::SharedBytes::copy_of(std::to_string(i));
        m.dispatch_message(msg);
    }
    std::unique_lock lock(mutex);
    // The wait gives up the mutex so that callbacks can append; when it returns, the lock is held
    // again for the reads below.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 100; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], std::to_string(i));
    EXPECT_TRUE(m.pool_started());
}

TEST(CallbackManager, FullQueueDropsQos0AndRunsQos1Inline) {
    // Declared before the manager: its dispatch thread uses them until it is joined.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> ran_here{false};
    const auto here = std::this_thread::get_id();
    CallbackManager m(1);
    m.register_callback("t", [&](codec::PublishPacket p) {
        if (std::this_thread::get_id() == here) ran_here = true;
        if (p.payload.view() == "block") released.wait();
        ++calls;
    }, false);
    auto& pool = m.pool();
    auto blocker = message("t");
    blocker.payload = codec::SharedBytes::copy_of(std::string_view("block"));
    m.dispatch_message(blocker);
    // Fill the one queue behind the blocked job.
    for (std::size_t i = 0; i < pool.capacity_per_thread(); ++i) {
        while (pool.offer(0, [] {}) != Offer::Accepted) std::this_thread::yield();  // the blocker may still be queued
    }
    // 65536 further jobs fit only after the blocker has left the queue, so by now the single
    // thread is held and its queue is full.
    m.dispatch_message(message("t", codec::QoS::AtMostOnce));
    EXPECT_EQ(m.dropped_messages(), 1u);
    EXPECT_FALSE(ran_here);
    m.dispatch_message(message("t", codec::QoS::AtLeastOnce));
    EXPECT_TRUE(ran_here);
    // Must come before the manager is destroyed: the destructor joins the thread that is still
    // waiting for this.
    release.set_value();
}

}  // namespace
}  // namespace quenlo::client::callback
