#pragma once
// A failed read or write of a byte stream as the engine's error: Io with the
// library's text and the cause its code stands for.
//
//   asio::error::eof, ssl::error::stream_truncated   EndOfStream
//   ECONNRESET                                      Reset
//   ESHUTDOWN                                       StreamClosed
//   anything else                                   Other

#include <boost/system/error_code.hpp>

#include "error/mqtt_error.hpp"

namespace quenlo::transport {

IoCause stream_error_cause(const boost::system::error_code& ec);

MqttError stream_error(const boost::system::error_code& ec);

}  // namespace quenlo::transport
