#include "runtime/detail/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <vector>

namespace quenlo::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class ParkService;

// A suspended coroutine: its completion handler and the work it holds on its
// io_context. Exactly one party claims it: the waking notify, the
// cancellation, or the io_context's shutdown.
struct Parked {
    virtual ~Parked() = default;
    // Resumes the coroutine with `ec` on its own executor.
    virtual void complete(WaitNode* node, error_code ec) = 0;
    // Destroys the coroutine without resuming it.
    virtual void drop() noexcept = 0;

    ParkService* service = nullptr;
    std::atomic<bool> claimed{false};
    // Membership of the service's list; guarded by the service's mutex.
    std::shared_ptr<Parked> listed;
    Parked* prev = nullptr;
    Parked* next = nullptr;
};

// Posts the resumption of `handler`. The cancellation slot is cleared on the
// coroutine's executor, serialised with any emit there, before the coroutine
// moves on and its WaitNode goes away.
//
// Posted as a continuation (defer): a worker of the io_context that wakes a
// coroutine keeps the resumption in its own queue and runs it next, instead of
// waking an idle worker for it. A wake-up of a sleeping thread costs far more
// than the work a wake usually starts (a connection writing one message);
// when the notifying worker has more to do, the next free worker takes it.
template <typename H, typename Executor>
void post_completion(const Executor& ex, H handler, WaitNode* node, error_code ec);

template <typename H>
struct ParkedOp final : Parked {
    ParkedOp(H h, asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}

    void complete(WaitNode* node, error_code ec) override {
        post_completion(work, std::move(*handler), node, ec);
        handler.reset();
        work = nullptr;
    }

    void drop() noexcept override {
        handler.reset();
        work = nullptr;
    }

    std::optional<H> handler;
    asio::any_io_executor work;  // tracked: a parked coroutine keeps its io_context running
};

// Remembers every coroutine parked on one execution context so that its
// shutdown can destroy them, as it destroys Asio's own pending operations.
// Lock order: a WaitList's mutex, then this service's mutex.
class ParkService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ParkService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void add(const std::shared_ptr<Parked>& p) {
        std::lock_guard lock(mutex_);
        p->listed = p;
        p->prev = nullptr;
        p->next = head_;
        if (head_ != nullptr) head_->prev = p.get();
        head_ = p.get();
    }

    void remove(Parked& p) {
        std::shared_ptr<Parked> keep;
        std::lock_guard lock(mutex_);
        if (!p.listed) return;
        if (p.prev != nullptr) p.prev->next = p.next;
        else head_ = p.next;
        if (p.next != nullptr) p.next->prev = p.prev;
        p.prev = p.next = nullptr;
        keep = std::move(p.listed);
    }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<Parked>> taken;
        {
            std::lock_guard lock(mutex_);
            for (Parked* p = head_; p != nullptr;) {
                Parked* next = p->next;
                p->prev = p->next = nullptr;
                taken.push_back(std::move(p->listed));
                p = next;
            }
            head_ = nullptr;
        }
        // Destroying a handler destroys the coroutine frame, whose WaitNode then
        // unlinks itself; that takes the WaitList's mutex, so no lock is held here.
        for (auto& p : taken) {
            if (!p->claimed.exchange(true)) p->drop();
        }
    }

    std::mutex mutex_;
    Parked* head_ = nullptr;
};

asio::execution_context::id ParkService::id;

struct ParkOps {
    static void set_idle(WaitNode* node) noexcept { node->state_ = WaitNode::State::Idle; }

    struct CancelHandler {
        WaitNode* node;

        void operator()(asio::cancellation_type_t type) const {
            if (type == asio::cancellation_type::none) return;
            std::shared_ptr<Parked> p;
            {
                std::lock_guard lock(*node->mutex_);
                if (node->state_ != WaitNode::State::Linked || !node->parked_) return;
                if (node->parked_->claimed.exchange(true)) return;
                p = std::move(node->parked_);
                node->list_->unlink(*node);
                p->service->remove(*p);
            }
            p->complete(node, asio::error::operation_aborted);
        }
    };

    template <typename H>
    static void start(WaitNode& node, H handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto& service = asio::use_service<ParkService>(asio::query(ex, asio::execution::context));

        std::unique_lock lock(*node.mutex_);
        if (node.state_ != WaitNode::State::Linked) {
            // Woken between linking and suspending.
            lock.unlock();
            post_completion(ex, std::move(handler), &node, {});
            return;
        }
        auto p = std::make_shared<ParkedOp<H>>(std::move(handler),
                                               asio::prefer(ex, asio::execution::outstanding_work.tracked));
        p->service = &service;
        service.add(p);
        node.parked_ = std::move(p);
        if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{&node});
    }

    // Hands a node's wake to the coroutine; false when that coroutine is gone.
    static bool wake(WaitNode& node) {
        node.state_ = WaitNode::State::Notified;
        std::shared_ptr<Parked> p = std::move(node.parked_);
        if (!p) return true;  // not suspended yet: park() sees the wake
        if (p->claimed.exchange(true)) return false;
        p->service->remove(*p);
        p->complete(&node, {});
        return true;
    }
};

template <typename H, typename Executor>
void post_completion(const Executor& ex, H handler, WaitNode* node, error_code ec) {
    asio::defer(ex, [h = std::move(handler), node, ec]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        ParkOps::set_idle(node);  // the wake is used; the node is unlinked
        std::move(h)(ec);
    });
}

WaitNode::~WaitNode() {
    if (!ever_linked_) return;
    std::lock_guard lock(*mutex_);
    if (state_ == State::Linked) {
        list_->unlink(*this);
    } else if (state_ == State::Notified) {
        // Woken, but the coroutine ended (cancelled or destroyed) before it acted
        // on the wake: somebody else must.
        state_ = State::Idle;
        list_->notify_one();
    }
    parked_.reset();
}

void WaitList::link(WaitNode& node) noexcept {
    node.ever_linked_ = true;
    node.state_ = WaitNode::State::Linked;
    node.prev_ = tail_;
    node.next_ = nullptr;
    if (tail_ != nullptr) tail_->next_ = &node;
    else head_ = &node;
    tail_ = &node;
}

void WaitList::unlink(WaitNode& node) noexcept {
    if (node.prev_ != nullptr) node.prev_->next_ = node.next_;
    else head_ = node.next_;
    if (node.next_ != nullptr) node.next_->prev_ = node.prev_;
    else tail_ = node.prev_;
    node.prev_ = node.next_ = nullptr;
    node.state_ = WaitNode::State::Idle;
}

bool WaitList::notify_one() {
    while (head_ != nullptr) {
        WaitNode& node = *head_;
        unlink(node);
        if (ParkOps::wake(node)) return true;
    }
    return false;
}

void WaitList::notify_all() {
    while (notify_one()) {
    }
}

asio::awaitable<void> park(WaitNode& node) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [&node](auto handler) { ParkOps::start(node, std::move(handler)); }, asio::use_awaitable);
}

}  // namespace quenlo::runtime::detail
