#pragma once
// Where and when a connection's turns run: the connection placement policy of
// the broker's worker threads. It knows nothing of what a turn does; it asks
// the connection (Scheduled) to serve, to move its stream, and whether its
// broker stops.
//
//   class Connection : public turns::Scheduled { ... turns::TurnScheduler turns_; };
//   conn->turns().set_home(io);                    // at launch
//   co_await turns::TurnScheduler::run(conn, false);   // the service, in turns
//
// The rules, all of them here (turn_scheduler.cpp):
// - One turn at a time. An idle connection parks on its wake (a Notify) with
//   a callback that starts its next turn; the latch lets one callback, so one
//   turn, through per wake, wherever that turn runs.
// - A turn's passes run as a plain function (Scheduled::serve_now) while they
//   need no wait; the first that does goes on in a coroutine (serve), which
//   takes over what the plain pass began.
// - A turn runs on the connection's home worker context, or, borrowed, on the
//   worker thread whose light pass (one packet) woke it: that thread serves
//   the message before it sleeps, and the home thread is not woken for it. A
//   thread borrows one turn at a time, only within its Runtime's group, and
//   none once the broker stops. A borrowed turn makes one pass; what is left
//   goes to a turn at home.
// - Woken by its own socket's readiness (Notify::notify_in_place) on its home
//   thread, a turn starts at once, in that completion; a connection that turn
//   wakes and this thread serves runs next in the same completion, right after
//   the waking pass has handled its packets (pass_handled).
// - A connection whose turns kBorrowedTurnsBeforeMove times in a row are
//   borrowed by one other thread, each from a light pass that woke it alone,
//   moves there: its home becomes that thread's context (Scheduled::move_to
//   moves its stream and timers). It moves only between two passes of a turn
//   on that thread, only when the connection holds nothing in hand (the
//   connection refuses otherwise), only as far as its stream can (a plain
//   TCP stream; the others refuse), and never once its broker stops.
//
// Thread safety: a connection's scheduler is used by its one running turn and
// by its wake callback, which the latch keeps apart; home() may be read from
// any thread. The pass hooks (pass_begins, pass_ended, pass_handled) and the
// lending state behind them belong to the calling worker thread.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include "runtime/notify.hpp"

namespace boost::asio {
class io_context;
}

namespace quenlo::broker::client_handler::turns {

class TurnScheduler;

// How a connection's passes left it.
enum class Served : std::uint8_t {
    Ended,      // the connection is over, its clean-up done
    Idle,       // nothing is ready: its wake is named to every input
    MoreReady,  // (a borrowed turn) more to do than its one pass
};

// What a scheduled connection does for its scheduler.
class Scheduled {
public:
    // Passes over what is ready, on the calling thread: until nothing is, or
    // (`away`, a borrowed turn) one pass.
    virtual boost::asio::awaitable<Served> serve(bool away) = 0;
    // serve() without a coroutine where it can go without a wait; none when
    // it could not (what it began, serve() finishes). Default: none.
    virtual std::optional<Served> serve_now(bool /*away*/) { return std::nullopt; }
    // Moves what the connection's thread serves of it (its stream, its
    // timers) to `to`; false when it stays where it is.
    virtual bool move_to(boost::asio::io_context& to) = 0;
    // True once the connection's broker stops.
    virtual bool stopping() const = 0;
    // The latch its turns park on.
    virtual runtime::Notify& latch() = 0;
    // A turn ended with an exception: `self`'s fault.
    virtual void fault(std::shared_ptr<Scheduled> self, const std::exception_ptr& e) = 0;
    virtual TurnScheduler& turns() = 0;

protected:
    ~Scheduled() = default;
};

class TurnScheduler {
public:
    // Turns in a row that one other worker thread borrows, each from a light
    // pass that woke this connection alone, before the connection moves there.
    static constexpr std::uint8_t kBorrowedTurnsBeforeMove = 16;

    void set_home(boost::asio::io_context& io) { home_.store(&io, std::memory_order_release); }
    boost::asio::io_context& home() const { return *home_.load(std::memory_order_acquire); }

    // Turns until the connection ends or parks: `self`'s service from its
    // first pass (away: false, on its home thread) or a borrowed turn's.
    static boost::asio::awaitable<void> run(std::shared_ptr<Scheduled> self, bool away);
    // The callback a parked connection's wake calls: starts its next turn.
    static void resume(const std::weak_ptr<Scheduled>& weak);

    // A pass of the calling thread's connection begins: `light` when it
    // handles a single packet, so the connections it wakes may be served here.
    static void pass_begins(bool light);
    // The pass ended the connection before it handled all its packets.
    static void pass_ended();
    // The pass has handled its packets, on `home`'s thread: a connection it
    // woke and this thread serves gets its turn now (see the rules).
    static void pass_handled(boost::asio::io_context& home);
    // Borrowed turns the calling thread runs or has queued (0 between turns).
    static unsigned borrowed_here();

private:
    // What follows a turn's passes.
    enum class Next : std::uint8_t {
        Done,   // parked, or ended
        Again,  // more passes here (a wake came meanwhile, or the connection moved here)
        Home,   // the rest is for a turn at home
    };
    static Next after(const std::shared_ptr<Scheduled>& self, Served served, bool& away);
    static void turn_at_home(std::shared_ptr<Scheduled> self);
    // On `io`'s thread: the connection's home or a borrowing context.
    static void start_turn(std::shared_ptr<Scheduled> self, boost::asio::io_context& io);
    void count_borrowed_turn(const boost::asio::io_context& io);
    bool move_home(Scheduled& connection);

    std::atomic<boost::asio::io_context*> home_{nullptr};
    // Turns in a row that `borrower_` borrowed, each from a pass that woke
    // this connection alone.
    std::uint8_t borrowed_in_row_ = 0;
    const boost::asio::io_context* borrower_ = nullptr;
};

}  // namespace quenlo::broker::client_handler::turns
