#include "transport/stream_error.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include "codec/normal_disconnect.hpp"

namespace quenlo::transport {
namespace {

namespace asio = boost::asio;

// From the code a stream reports to the end the connection is given: the
// cause is read from the code alone, and only a reset or a stream shut down
// here ends the connection as an ordinary disconnect.
TEST(StreamError, CauseAndEndAreToldByTheCode) {
    struct Case {
        boost::system::error_code code;
        IoCause cause;
        bool normal_end;
    };
    const Case cases[] = {
        {asio::error::eof, IoCause::EndOfStream, false},
        {asio::ssl::error::stream_truncated, IoCause::EndOfStream, false},
        {asio::error::connection_reset, IoCause::Reset, true},
        {boost::system::error_code(ECONNRESET, boost::system::generic_category()), IoCause::Reset, true},
        {asio::error::shut_down, IoCause::StreamClosed, true},
        {asio::error::broken_pipe, IoCause::Other, false},
        {asio::error::connection_aborted, IoCause::Other, false},
        {asio::error::operation_aborted, IoCause::Other, false},
        {asio::error::bad_descriptor, IoCause::Other, false},
        {asio::error::timed_out, IoCause::Other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.message());
        EXPECT_EQ(stream_error_cause(c.code), c.cause);
        const MqttError e = stream_error(c.code);
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_EQ(e.io_cause(), c.cause);
        EXPECT_EQ(e.to_string(), "IO error: " + c.code.message());
        EXPECT_EQ(codec::is_normal_disconnect(e), c.normal_end);
    }
}

}  // namespace
}  // namespace quenlo::transport
