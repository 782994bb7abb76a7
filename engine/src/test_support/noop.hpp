#pragma once
// Tests only: a coroutine that does nothing. On a runtime with one worker,
// `rt.block_on(noop())` returns once everything queued before it has had its turn.

#include <boost/asio/awaitable.hpp>

namespace quenlo::test_support {

inline boost::asio::awaitable<void> noop() { co_return; }

}  // namespace quenlo::test_support
