#include "broker/client_handler/turns/turn_scheduler.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "runtime/spawn_now.hpp"
#include "runtime/worker_contexts.hpp"

namespace quenlo::broker::client_handler::turns {
namespace {

namespace asio = boost::asio;

// What the worker thread may take on of other threads' connections.
struct Lending {
    // The thread is in a pass that handles a single packet.
    bool light_pass = false;
    // Parked connections the thread's last light pass woke.
    unsigned woken = 0;
    // Turns of other threads' connections it runs or has queued.
    unsigned borrowed = 0;
    // The thread runs a turn that its socket's readiness started in place.
    bool in_place = false;
    // A connection such a turn woke and this thread serves (its own or a
    // borrowed one), started once that turn's pass has handled its packets
    // or, at the latest, once the turn has given the thread back.
    std::shared_ptr<Scheduled> next;
};

thread_local Lending lending;

}  // namespace

// Passes until nothing is ready, then the connection parks: its wake is armed
// with the next turn, and this coroutine ends. A wake that came meanwhile
// means another look instead. A turn away from home makes one pass and
// leaves the rest, if any, to a turn at home.
asio::awaitable<void> TurnScheduler::run(std::shared_ptr<Scheduled> self, bool away) {
    for (;;) {
        const Served served = co_await self->serve(away);
        const Next next = after(self, served, away);
        if (next == Next::Done) co_return;
        if (next == Next::Home) break;
    }
    turn_at_home(std::move(self));
}

TurnScheduler::Next TurnScheduler::after(const std::shared_ptr<Scheduled>& self, Served served, bool& away) {
    TurnScheduler& turns = self->turns();
    if (served == Served::Ended) return Next::Done;
    if (away && served == Served::MoreReady) return Next::Home;
    if (away && turns.borrowed_in_row_ >= kBorrowedTurnsBeforeMove) {
        // This thread is the connection's home from now on; one more
        // look there asks for its readiness again (on the new reactor).
        away = !turns.move_home(*self);
        return Next::Again;
    }
    if (self->latch().arm([weak = std::weak_ptr(self)] { resume(weak); })) return Next::Done;
    return away ? Next::Home : Next::Again;
}

void TurnScheduler::turn_at_home(std::shared_ptr<Scheduled> self) {
    asio::io_context& home = self->turns().home();
    asio::post(home, [self = std::move(self), &home]() mutable { start_turn(std::move(self), home); });
}

// A wake of a parked connection starts its next turn. Woken by another worker
// thread of the broker (a message one of that thread's connections routed to
// it), the turn runs on the waking thread, after what that thread is doing:
// the connection's own thread, most likely asleep, is not woken for it, and
// the message reaches the subscriber's socket with one thread wake-up less.
// A thread runs one such borrowed turn at a time, so that a message to many
// subscribers still spreads over their threads, and only while the waking
// connection's pass is a light one (one packet).
//
// Woken by its own socket's readiness, the turn starts at once, in the
// readiness completion on the connection's own thread: a post would cost a
// poll of the reactor before the turn could start.
void TurnScheduler::resume(const std::weak_ptr<Scheduled>& weak) {
    // Gone: its owner let it go while it waited (the broker's end).
    std::shared_ptr<Scheduled> self = weak.lock();
    if (!self) return;
    TurnScheduler& turns = self->turns();
    asio::io_context& home = turns.home();
    if (runtime::Notify::woken_in_place() && home.get_executor().running_in_this_thread()) {
        lending.in_place = true;
        start_turn(std::move(self), home);
        lending.in_place = false;
        // (`home` is this thread's context, whoever's `next` is.)
        if (std::shared_ptr<Scheduled> next = std::move(lending.next)) start_turn(std::move(next), home);
        return;
    }
    if (lending.light_pass) ++lending.woken;
    asio::io_context* here = runtime::worker_context_beside(home);
    // Woken by its own thread's work: no other thread's flow has it to itself.
    if (here == &home) turns.borrowed_in_row_ = 0;
    asio::io_context& io =
        here && here != &home && lending.light_pass && lending.borrowed == 0 && !self->stopping() ? *here : home;
    if (&io != &home) ++lending.borrowed;
    if (lending.in_place && &io == here && !lending.next) {
        lending.next = std::move(self);
        return;
    }
    asio::post(io, [self = std::move(self), &io]() mutable { start_turn(std::move(self), io); });
}

// A turn runs without a coroutine while its passes need no wait (serve_now);
// the first that does goes on in the coroutine (run), from where it stopped.
void TurnScheduler::start_turn(std::shared_ptr<Scheduled> self, asio::io_context& io) {
    const bool borrowed = &io != &self->turns().home();
    if (borrowed) self->turns().count_borrowed_turn(io);
    bool away = borrowed;
    try {
        while (const std::optional<Served> served = self->serve_now(away)) {
            const Next next = after(self, *served, away);
            if (next == Next::Again) continue;
            if (next == Next::Home) turn_at_home(self);
            if (borrowed) --lending.borrowed;
            return;
        }
    } catch (...) {
        if (borrowed) --lending.borrowed;
        self->fault(self, std::current_exception());
        return;
    }
    auto turn = run(self, away);
    runtime::spawn_now(io, std::move(turn), [self = std::move(self), borrowed](const std::exception_ptr& e) mutable {
        if (borrowed) --lending.borrowed;
        if (e) self->fault(self, e);
    });
}

// A borrowed turn counts toward a move only when the pass that lent it woke
// this connection alone: a message to many subscribers would otherwise gather
// them all on the publisher's thread, which serves them one after another.
// (A turn posted to the borrowing thread finds the count of that thread's
// last light pass: near enough, for it only decides where a connection
// lives.)
void TurnScheduler::count_borrowed_turn(const asio::io_context& io) {
    if (lending.woken != 1) {
        borrowed_in_row_ = 0;
        return;
    }
    if (borrower_ != &io) {
        borrower_ = &io;
        borrowed_in_row_ = 0;
    }
    if (borrowed_in_row_ < kBorrowedTurnsBeforeMove) ++borrowed_in_row_;
}

// Between two passes of a borrowed turn, on the borrowing thread.
bool TurnScheduler::move_home(Scheduled& connection) {
    borrowed_in_row_ = 0;
    borrower_ = nullptr;
    asio::io_context* here = runtime::worker_context_beside(home());
    if (!here || here == &home() || connection.stopping()) return false;
    if (!connection.move_to(*here)) return false;
    home_.store(here, std::memory_order_release);
    return true;
}

void TurnScheduler::pass_begins(bool light) {
    lending.light_pass = light;
    if (light) lending.woken = 0;
}

void TurnScheduler::pass_ended() { lending.light_pass = false; }

void TurnScheduler::pass_handled(asio::io_context& home) {
    lending.light_pass = false;
    // A connection this pass woke and this thread serves gets its message out
    // before the waking connection's own answers go: their write wakes the
    // waking connection's peer, and the message would wait behind that.
    if (lending.in_place && lending.next && home.get_executor().running_in_this_thread()) {
        start_turn(std::move(lending.next), home);
    }
}

unsigned TurnScheduler::borrowed_here() { return lending.borrowed; }

}  // namespace quenlo::broker::client_handler::turns
