#pragma once
// Tests only: runs a coroutine to its end on an io_context, for at most a
// time limit. A test whose operation never completes fails with an exception
// instead of hanging the whole test binary, and one whose coroutine waits for
// nothing that can ever come fails at once (the context runs out of work).
//
//   auto n = run_bounded(io, stream.read_some(buffer));        // on a given context
//   auto s = run_bounded(storage::create_storage(config));     // on a context of its own

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace quenlo::test_support {

inline constexpr std::chrono::seconds kRunLimit{10};

template <typename T>
T run_bounded(boost::asio::io_context& io, boost::asio::awaitable<T> op,
              std::chrono::steady_clock::duration limit = kRunLimit) {
    auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.restart();
    io.run_for(limit);
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        throw std::runtime_error("the operation did not finish: it waits for something that never comes");
    }
    return done.get();
}

template <typename T>
T run_bounded(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit = kRunLimit) {
    boost::asio::io_context io;
    return run_bounded(io, std::move(op), limit);
}

}  // namespace quenlo::test_support
