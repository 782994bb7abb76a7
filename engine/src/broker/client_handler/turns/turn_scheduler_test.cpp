// The turn scheduler under load, without MQTT: fake connections on the
// worker contexts of a Runtime pass bounded chains of messages to fixed
// partners (flows) and to anyone, while other threads wake them, some in place
// on their own threads. After every run: no message is lost (every wake led to
// a turn), no two turns of one connection overlapped, a connection's turn at
// home ran on its home's thread and a borrowed one elsewhere, the flows moved
// connections to their partners' threads, and every thread's lending count is
// back to zero. Half the turns run without a coroutine (serve_now), the others
// in one. Once the broker stops, no turn is borrowed and none moves.
#include "broker/client_handler/turns/turn_scheduler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "runtime/detail/task_strand.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn_now.hpp"
#include "runtime/worker_contexts.hpp"

namespace quenlo::broker::client_handler::turns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What every connection of a run shares: the count of messages handled, and
// the broker's stop.
struct World {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t handled = 0;
    std::atomic<bool> stopping{false};
    // Messages go to the flow's partner only.
    std::atomic<bool> flows_only{false};

    void count_handled() {
        std::lock_guard lock(mutex);
        ++handled;
        changed.notify_all();
    }
    // False when `expected` messages were not all handled in time.
    bool await_handled(std::uint64_t expected) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return handled >= expected; });
    }
};

class FakeConnection final : public Scheduled {
public:
    explicit FakeConnection(World& world) : world_(world) {}

    // A message that goes on for `hops` more handlings.
    void deliver(unsigned hops) {
        queue(hops);
        wake_.notify();
    }
    // The same, woken as by its socket's readiness: from a completion on its
    // own thread.
    void deliver_in_place(unsigned hops) {
        queue(hops);
        asio::post(turns_.home(), [this] { wake_.notify_in_place(); });
    }

    asio::awaitable<Served> serve(bool away) override { co_return pass_all(away); }
    // Every other turn runs without a coroutine; the others fall back to serve().
    std::optional<Served> serve_now(bool away) override {
        if (++asked_now_ % 2 == 0) return std::nullopt;
        return pass_all(away);
    }

    Served pass_all(bool away) {
        if (in_turn_.exchange(true)) ++overlaps;
        const bool at_home = turns_.home().get_executor().running_in_this_thread();
        if (at_home == away) ++misplaced;
        ++turns_run_;  // plain: two turns at once are a race ThreadSanitizer reports
        ++turns_started;
        if (away) ++borrowed_turns;
        Served served = Served::Idle;
        for (;;) {
            std::deque<unsigned> pass;
            {
                std::lock_guard lock(inbox_mutex_);
                pass.swap(inbox_);
            }
            if (pass.empty()) break;
            TurnScheduler::pass_begins(pass.size() == 1);
            for (unsigned hops : pass) {
                if (hops > 0) {
                    // Mostly the flow's partner, sometimes anyone.
                    FakeConnection* to = partner;
                    if (!world_.flows_only && hops % 7 == 0) to = others[hops % others.size()];
                    if (to) to->deliver(hops - 1);
                }
                world_.count_handled();
            }
            TurnScheduler::pass_handled(turns_.home());
            if (away) {
                std::lock_guard lock(inbox_mutex_);
                if (!inbox_.empty()) served = Served::MoreReady;
                break;
            }
        }
        in_turn_.store(false);
        return served;
    }

    bool move_to(asio::io_context& to) override {
        if (world_.stopping.load()) ++moved_while_stopping;
        if (!to.get_executor().running_in_this_thread()) ++misplaced;
        ++moves;
        return true;
    }
    bool stopping() const override { return world_.stopping.load(); }
    runtime::Notify& latch() override { return wake_; }
    void fault(std::shared_ptr<Scheduled>, const std::exception_ptr&) override { ++faults; }
    TurnScheduler& turns() override { return turns_; }

    FakeConnection* partner = nullptr;
    std::vector<FakeConnection*> others;
    std::atomic<unsigned> turns_started{0};
    std::atomic<unsigned> overlaps{0};
    std::atomic<unsigned> misplaced{0};
    std::atomic<unsigned> borrowed_turns{0};
    std::atomic<unsigned> moves{0};
    std::atomic<unsigned> moved_while_stopping{0};
    std::atomic<unsigned> faults{0};

private:
    void queue(unsigned hops) {
        std::lock_guard lock(inbox_mutex_);
        inbox_.push_back(hops);
    }

    World& world_;
    TurnScheduler turns_;
    runtime::Notify wake_;
    std::atomic<bool> in_turn_{false};
    std::uint64_t turns_run_ = 0;
    std::uint64_t asked_now_ = 0;  // plain, as turns_run_
    std::mutex inbox_mutex_;
    std::deque<unsigned> inbox_;
};

struct Totals {
    unsigned overlaps = 0, misplaced = 0, borrowed = 0, moves = 0, moved_while_stopping = 0, faults = 0;
};

Totals totals(const std::vector<std::shared_ptr<FakeConnection>>& conns) {
    Totals t;
    for (const auto& c : conns) {
        t.overlaps += c->overlaps;
        t.misplaced += c->misplaced;
        t.borrowed += c->borrowed_turns;
        t.moves += c->moves;
        t.moved_while_stopping += c->moved_while_stopping;
        t.faults += c->faults;
    }
    return t;
}

// Lending counts of every worker thread, read on each.
std::vector<unsigned> borrowed_on_each(const std::vector<asio::io_context*>& contexts) {
    std::vector<unsigned> out;
    for (asio::io_context* io : contexts) {
        std::promise<unsigned> seen;
        asio::post(*io, [&seen] { seen.set_value(TurnScheduler::borrowed_here()); });
        out.push_back(seen.get_future().get());
    }
    return out;
}

// Waits until no turn starts any more and no thread has a borrowed one
// queued: a wake that found its message already handled still makes a turn.
bool settle(const std::vector<std::shared_ptr<FakeConnection>>& conns,
            const std::vector<asio::io_context*>& contexts) {
    auto started = [&] {
        unsigned n = 0;
        for (const auto& c : conns) n += c->turns_started;
        return n;
    };
    for (int i = 0; i < 1000; ++i) {
        const unsigned before = started();
        bool none_borrowed = true;
        for (unsigned n : borrowed_on_each(contexts)) none_borrowed = none_borrowed && n == 0;
        for (unsigned n : borrowed_on_each(contexts)) none_borrowed = none_borrowed && n == 0;
        if (none_borrowed && started() == before) return true;
    }
    return false;
}

// Injects `chains` chains of `hops` hops from `threads` threads at once,
// some woken in place on the receiver's own thread; the count of handlings
// they make.
std::uint64_t inject(std::vector<std::shared_ptr<FakeConnection>>& conns, unsigned threads, unsigned chains,
                     unsigned hops, unsigned seed) {
    std::vector<std::thread> wakers;
    for (unsigned t = 0; t < threads; ++t) {
        wakers.emplace_back([&conns, chains, hops, seed, t] {
            std::mt19937 rng(seed + t);
            for (unsigned i = 0; i < chains; ++i) {
                auto& c = conns[rng() % conns.size()];
                if (i % 5 == 0) {
                    c->deliver_in_place(hops);
                } else {
                    c->deliver(hops);
                }
            }
        });
    }
    for (auto& w : wakers) w.join();
    return std::uint64_t{threads} * chains * (hops + 1);
}

TEST(TurnScheduler, ConnectionsWokenFromManyThreadsLoseNothingAndMoveToTheirFlows) {
    constexpr unsigned kWorkers = 3;
    constexpr unsigned kConnections = 24;
    World world;
    std::vector<std::shared_ptr<FakeConnection>> conns;
    runtime::Runtime rt(kWorkers);
    std::vector<asio::io_context*> contexts;
    for (unsigned i = 0; i < kWorkers; ++i) {
        contexts.push_back(runtime::detail::io_context_of(runtime::connection_executor(rt.executor())));
    }
    for (unsigned i = 0; i < kConnections; ++i) conns.push_back(std::make_shared<FakeConnection>(world));
    for (unsigned i = 0; i < kConnections; ++i) {
        // Flows in pairs whose ends start on different threads.
        conns[i]->partner = conns[i ^ 1].get();
        for (const auto& c : conns) conns[i]->others.push_back(c.get());
        asio::io_context& home = *contexts[i % kWorkers];
        conns[i]->turns().set_home(home);
        runtime::spawn_now(home, TurnScheduler::run(conns[i], false), [](const std::exception_ptr&) {});
    }

    // One flow alone, between two threads: its subscriber moves to the
    // publisher's thread, after which both ends are served there.
    // Meanwhile another thread asks where the flow's ends live, as the
    // broker's abort of a connection does from any thread.
    world.flows_only.store(true);
    std::atomic<bool> flowing{true};
    std::thread asking([&conns, &flowing] {
        while (flowing.load()) {
            for (unsigned i : {0u, 1u}) asio::post(conns[i]->turns().home(), [] {});
            std::this_thread::yield();
        }
    });
    conns[0]->deliver(400);
    std::uint64_t expected = 401;
    const bool flow_handled = world.await_handled(expected);
    flowing.store(false);
    asking.join();
    ASSERT_TRUE(flow_handled) << "messages were lost";
    ASSERT_TRUE(settle(conns, contexts));
    EXPECT_EQ(conns[0]->moves + conns[1]->moves, 1u) << "the flow moved neither end, or moved back";
    EXPECT_EQ(&conns[0]->turns().home(), &conns[1]->turns().home());
    world.flows_only.store(false);

    for (unsigned round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        expected += inject(conns, 4, 200, 40, round * 100);
        ASSERT_TRUE(world.await_handled(expected)) << "messages were lost";
        ASSERT_TRUE(settle(conns, contexts)) << "turns went on, or a thread kept a borrowed turn";
        const Totals t = totals(conns);
        EXPECT_EQ(t.overlaps, 0u);
        EXPECT_EQ(t.misplaced, 0u);
        EXPECT_EQ(t.faults, 0u);
    }
    const Totals running = totals(conns);
    EXPECT_GT(running.borrowed, 0u) << "no turn was ever borrowed";

    // The broker stops: wakes still start turns, at home only.
    world.stopping.store(true);
    expected += inject(conns, 4, 100, 40, 1000);
    ASSERT_TRUE(world.await_handled(expected));
    ASSERT_TRUE(settle(conns, contexts));
    const Totals stopped = totals(conns);
    EXPECT_EQ(stopped.borrowed, running.borrowed);
    EXPECT_EQ(stopped.moves, running.moves);
    EXPECT_EQ(stopped.moved_while_stopping, 0u);
    EXPECT_EQ(stopped.overlaps, 0u);
    EXPECT_EQ(stopped.misplaced, 0u);
}

}  // namespace
}  // namespace quenlo::broker::client_handler::turns
