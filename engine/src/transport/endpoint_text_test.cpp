/*
 * Checks the text form of endpoints built by hand, port 0 included, and the empty result for a
 * socket without a peer. No connection is made.
 */
#include "transport/endpoint_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace quenlo::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

TEST(EndpointText, BracketsIpv6AndAppendsThePort) {
    EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("127.0.0.1"), 53422)), "127.0.0.1:53422");
    EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("::1"), 1883)), "[::1]:1883");
    EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("fe80::1"), 0)), "[fe80::1]:0");
}

TEST(EndpointText, ASocketWithoutAPeerGivesNothing) {
    asio::io_context io;
    // The socket is never opened, so asking for its remote end reports an error, which the helper
    // turns into an empty string.
    tcp::socket socket(io);
    EXPECT_EQ(remote_endpoint_text(socket), "");
}

}  // namespace
}  // namespace quenlo::transport
