#pragma once
// The executor type of a spawned task: a strand over one io_context that
// hands itself on as a continuation (task.cpp says why). Code that meets a
// task's executor and wants the context under it unwraps this type.

#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace quenlo::runtime::detail {

using IoExecutor = boost::asio::io_context::executor_type;
using TaskStrand = decltype(boost::asio::prefer(std::declval<boost::asio::strand<IoExecutor>>(),
                                                boost::asio::execution::relationship.continuation));

}  // namespace quenlo::runtime::detail
