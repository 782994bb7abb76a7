#pragma once
// The bridges' own thread. A bridge's one sender drains what every local
// publisher hands it, and its client connection carries all of that to the
// remote broker: on a worker context they would wait their turn behind the
// very publishers they drain, and under a flood a few hops per batch took a
// tenth of a second. Here they wait for nothing but their sockets.
//
//   BridgeThread thread;                       // starts the thread
//   manager.add_bridge(thread.executor(), c);  // the bridge's tasks run there
//   // ... the bridges stop and their tasks end; then the thread is joined
//
// Destroying it stops the context and joins the thread; a task still parked
// there is destroyed with the context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>

namespace quenlo::broker::server {

class BridgeThread {
public:
    BridgeThread() : thread_([this] { io_.run(); }) {}
    ~BridgeThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    BridgeThread(const BridgeThread&) = delete;
    BridgeThread& operator=(const BridgeThread&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        boost::asio::make_work_guard(io_)};
    std::thread thread_;
};

}  // namespace quenlo::broker::server
