#pragma once
// The thread the listeners' accept loops run on, apart from the workers that
// serve connections. On a worker, every wake of an accept loop waited behind
// the handlers queued there, so under a crowd of new clients the kernel's
// accept queue stayed full while the workers had time to spare.
//
//   AcceptThread acceptor;                          // its thread is running
//   runtime::spawn(acceptor.context(), loop(...));  // the loop's I/O and timers run there
//   ...                                             // destruction stops and joins the thread;
//                                                   // what is still pending there is dropped
//
// Destroy it after its tasks ended (or were given up), from another thread.
//
// Thread safety: context() may be called from any thread.

#include <memory>

namespace boost::asio {
class io_context;
}

namespace quenlo::broker::server {

class AcceptThread {
public:
    AcceptThread();
    ~AcceptThread();
    AcceptThread(const AcceptThread&) = delete;
    AcceptThread& operator=(const AcceptThread&) = delete;

    boost::asio::io_context& context() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::broker::server
