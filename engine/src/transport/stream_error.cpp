#include "transport/stream_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace quenlo::transport {

IoCause stream_error_cause(const boost::system::error_code& ec) {
    // A TLS peer that closes TCP without close_notify has ended the stream
    // as surely as one that sends it: MQTT's own DISCONNECT said goodbye, or
    // nothing would have.
    if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) return IoCause::EndOfStream;
    return io_cause_of(ec);
}

MqttError stream_error(const boost::system::error_code& ec) { return MqttError::io(ec.message(), stream_error_cause(ec)); }

}  // namespace quenlo::transport
