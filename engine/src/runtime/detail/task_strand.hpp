#pragma once
// The executor type of a spawned task: a strand over one io_context that
// hands itself on as a continuation (task.cpp says why), and the one way to
// find the io_context under a task's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace quenlo::runtime::detail {

using IoExecutor = boost::asio::io_context::executor_type;
using TaskStrand = decltype(boost::asio::prefer(std::declval<boost::asio::strand<IoExecutor>>(),
                                                boost::asio::execution::relationship.continuation));

// The io_context under a task's strand, a plain strand or an io_context's own
// executor; null under any other executor.
inline boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& ex) {
    if (const auto* s = ex.target<TaskStrand>()) return &s->get_inner_executor().context();
    if (const auto* s = ex.target<boost::asio::strand<IoExecutor>>()) return &s->get_inner_executor().context();
    if (const auto* e = ex.target<IoExecutor>()) return &e->context();
    return nullptr;
}

}  // namespace quenlo::runtime::detail
