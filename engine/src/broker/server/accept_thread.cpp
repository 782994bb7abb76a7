/*
 * Runs one io_context on a thread of its own for as long as the object lives: the work guard keeps
 * run() from returning while nothing is pending, and the destructor stops the context before
 * joining.
 */
#include "broker/server/accept_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace quenlo::broker::server {

namespace asio = boost::asio;

struct AcceptThread::Impl {
    asio::io_context context{1};  // run by one thread
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread;
};

AcceptThread::AcceptThread() : impl_(std::make_unique<Impl>()) {
    impl_->thread = std::thread([&context = impl_->context] { context.run(); });
}

AcceptThread::~AcceptThread() {
    impl_->work.reset();
    impl_->context.stop();
    impl_->thread.join();
}

asio::io_context& AcceptThread::context() noexcept { return impl_->context; }

}  // namespace quenlo::broker::server
