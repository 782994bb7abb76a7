// The TCP stream takes what the socket holds or has room for at once and waits
// only for the rest: a gather write far larger than the socket's buffers
// arrives whole and in order, with the cut falling inside a run; reads return
// what is there, then wait, then see the end; a peer's reset reads as a reset;
// a request for readiness is notified of bytes that came before it or after
// it, also when an earlier request ended for bytes no read has taken yet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "transport/tcp/tcp_stream.hpp"

#include "codec/normal_disconnect.hpp"
#include "test_support/run_bounded.hpp"
#include "transport/read_wake.hpp"

namespace quenlo::transport::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct ConnectedPair {
    asio::io_context io;
    tcp::socket client{io};
    std::optional<Transport> server;

    ConnectedPair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client.connect(acceptor.local_endpoint());
        server.emplace(make_tcp_transport(acceptor.accept()));
    }
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return v;
}

TEST(TcpStream, GatherWriteBeyondTheSocketBuffersArrivesWholeAndInOrder) {
    // Few runs and many runs (the stream lays them out differently), odd sizes,
    // together far more than loopback buffers hold.
    const std::vector<std::vector<std::size_t>> layouts = {
        {5, 9'000'001, 3},
        {1, 4'000'003, 17, 2'000'011, 0, 6'000'007, 9, 1},
    };
    for (const auto& sizes : layouts) {
        SCOPED_TRACE(sizes.size());
        ConnectedPair pair;
        std::vector<std::vector<std::uint8_t>> runs;
        std::vector<std::span<const std::uint8_t>> list;
        std::vector<std::uint8_t> expected;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            runs.push_back(pattern(sizes[i], static_cast<std::uint8_t>(i)));
            expected.insert(expected.end(), runs.back().begin(), runs.back().end());
        }
        for (const auto& r : runs) list.emplace_back(r);

        std::vector<std::uint8_t> got(expected.size());
        std::thread reader([&] {
            boost::system::error_code ec;
            asio::read(pair.client, asio::buffer(got), ec);
            EXPECT_FALSE(ec) << ec.message();
        });
        auto done = asio::co_spawn(pair.io, pair.server->write_and_flush(ConstBufferList(list.data(), list.size())),
                                   asio::use_future);
        pair.io.run();
        reader.join();
        auto written = done.get();
        ASSERT_TRUE(written) << written.error().to_string();
        EXPECT_TRUE(got == expected);
    }
}

TEST(TcpStream, ReadTakesWhatIsThereThenWaitsThenSeesTheEnd) {
    ConnectedPair pair;
    const auto first = pattern(3000, 1);
    asio::write(pair.client, asio::buffer(first));

    std::vector<std::uint8_t> into(1 << 16);
    auto read = [&] {
        return test_support::run_bounded(pair.io, pair.server->read_some(std::span<std::uint8_t>(into)));
    };
    std::size_t have = 0;
    while (have < first.size()) {
        auto n = read();
        ASSERT_TRUE(n && *n > 0);
        EXPECT_TRUE(std::equal(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(*n), first.begin() + have));
        have += *n;
    }

    // Nothing there: the read waits for the peer's next bytes, then its end.
    std::thread peer([&] {
        asio::write(pair.client, asio::buffer(first.data(), 10));
        pair.client.shutdown(tcp::socket::shutdown_send);
    });
    have = 0;
    for (;;) {
        auto n = read();
        ASSERT_TRUE(n);
        if (*n == 0) break;
        have += *n;
    }
    peer.join();
    EXPECT_EQ(have, 10u);
}

// A peer that closes with a zero linger sends a reset: both reads report an
// Io error whose cause says so, which ends the connection as a disconnect.
TEST(TcpStream, PeerResetIsAnIoErrorCausedByAReset) {
    enum class Read { Waiting, Ready };
    for (const Read how : {Read::Waiting, Read::Ready}) {
        SCOPED_TRACE(how == Read::Waiting ? "read_some" : "try_read_some");
        ConnectedPair pair;
        std::vector<std::uint8_t> into(64);
        auto wake = std::make_shared<ReadWake>();
        if (how == Read::Ready) pair.server->notify_when_readable(wake);
        pair.client.set_option(asio::socket_base::linger(true, 0));
        pair.client.close();

        Result<std::size_t> got = 0;
        if (how == Read::Waiting) {
            got = test_support::run_bounded(pair.io, pair.server->read_some(std::span<std::uint8_t>(into)));
        } else {
            test_support::run_bounded(pair.io, wake->wake.wait());
            auto ready = pair.server->try_read_some(into);
            got = ready ? Result<std::size_t>(ready->value_or(0)) : fail(ready.error());
        }
        ASSERT_FALSE(got) << "read " << *got << " bytes";
        EXPECT_EQ(got.error().io_cause(), IoCause::Reset) << got.error().to_string();
        EXPECT_EQ(got.error().to_string(), "IO error: Connection reset by peer");
        EXPECT_TRUE(codec::is_normal_disconnect(got.error()));
    }
}

TEST(TcpStream, ReadinessIsNotifiedWithoutAReadInFlight) {
    ConnectedPair pair;
    std::vector<std::uint8_t> into(1024);
    auto wait_for = [&](const std::shared_ptr<ReadWake>& wake) {
        test_support::run_bounded(pair.io, wake->wake.wait());
    };
    auto wake = std::make_shared<ReadWake>();

    auto nothing = pair.server->try_read_some(into);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);

    pair.server->notify_when_readable(wake);
    pair.server->notify_when_readable(wake);  // already asked: no second wait
    const auto bytes = pattern(10, 3);
    asio::write(pair.client, asio::buffer(bytes));
    wait_for(wake);
    auto got = pair.server->try_read_some(into);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), into.begin()));

    pair.client.shutdown(tcp::socket::shutdown_send);
    pair.server->notify_when_readable(wake);
    wait_for(wake);
    auto end = pair.server->try_read_some(into);
    ASSERT_TRUE(end && *end);
    EXPECT_EQ(**end, 0u);
}

// The connection parks and wakes over and over: each request is notified once
// bytes are there, whether they came after it or while the connection was
// busy before it, and whether the socket holds a little or more than a
// notification looks at. A connection asks again once a read found nothing,
// or once a read came back short of its room (it then takes the socket as
// read dry without another read).
TEST(TcpStream, ReadinessIsNotifiedAfterEveryDrain) {
    ConnectedPair pair;
    std::vector<std::uint8_t> into(4096);
    auto wake = std::make_shared<ReadWake>();
    bool stop_when_short = false;
    auto drain = [&] {
        std::vector<std::uint8_t> got;
        for (;;) {
            auto n = pair.server->try_read_some(into);
            EXPECT_TRUE(n);
            if (!n || !*n) return got;
            EXPECT_NE(**n, 0u);
            if (**n == 0) return got;
            got.insert(got.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(**n));
            if (stop_when_short && **n < into.size()) return got;
        }
    };
    std::uint8_t seed = 0;
    for (const std::size_t size : {std::size_t{10}, std::size_t{2047}, std::size_t{2048}, std::size_t{5000},
                                   std::size_t{10}, std::size_t{70'000}, std::size_t{1}}) {
        for (const auto& [before, short_read] : {std::pair{false, false}, std::pair{true, false},
                                                 std::pair{false, true}, std::pair{true, true}}) {
            stop_when_short = short_read;
            SCOPED_TRACE(testing::Message() << size << (before ? " bytes before the request" : " bytes after it")
                                            << (short_read ? ", asked again after a short read" : ""));
            const auto bytes = pattern(size, ++seed);
            if (before) asio::write(pair.client, asio::buffer(bytes));
            pair.server->notify_when_readable(wake);
            if (!before) asio::write(pair.client, asio::buffer(bytes));
            std::vector<std::uint8_t> got;
            while (got.size() < bytes.size()) {
                test_support::run_bounded(pair.io, wake->wake.wait());
                const auto more = drain();
                got.insert(got.end(), more.begin(), more.end());
                if (got.size() < bytes.size()) pair.server->notify_when_readable(wake);
            }
            EXPECT_EQ(got, bytes);
            EXPECT_FALSE(wake->read_requested.load());
        }
    }
}

// A connection whose turn runs on another thread takes the socket as read dry
// while a request is pending, and asks again at the end of the turn. If the
// request ended meanwhile for bytes that came (the wake then finds the turn
// still running), the next request must still be notified of those bytes,
// though no more arrive and no read has taken them.
TEST(TcpStream, ARequestAfterOneThatEndedUnreadIsNotifiedOfWhatIsWaiting) {
    ConnectedPair pair;
    std::vector<std::uint8_t> into(4096);
    auto wake = std::make_shared<ReadWake>();
    bool woken = false;
    auto arm = [&] {
        woken = false;
        if (!wake->wake.arm([&] { woken = true; })) woken = true;  // latched already
    };
    auto run_until_woken = [&] {
        pair.io.restart();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!woken && std::chrono::steady_clock::now() < end) pair.io.run_one_for(std::chrono::milliseconds(20));
        return woken;
    };
    auto settle = [&] {  // whatever the reactor has to say about the socket, said
        pair.io.restart();
        pair.io.poll();
    };

    arm();
    pair.server->notify_when_readable(wake);
    const auto first = pattern(10, 1);
    asio::write(pair.client, asio::buffer(first));
    ASSERT_TRUE(run_until_woken());
    settle();
    auto n = pair.server->try_read_some(into);  // short: the socket is read dry
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(**n, first.size());

    // A request that waits (one that ends at once, with nothing to read, is
    // read dry and made again).
    for (;;) {
        arm();
        pair.server->notify_when_readable(wake);
        settle();
        if (wake->read_requested.load()) break;
        EXPECT_TRUE(woken);
        n = pair.server->try_read_some(into);
        ASSERT_TRUE(n);
        ASSERT_FALSE(*n);
    }
    const auto second = pattern(20, 2);
    asio::write(pair.client, asio::buffer(second));
    ASSERT_TRUE(run_until_woken());  // ended for the second bytes, which nobody reads now
    settle();

    arm();
    pair.server->notify_when_readable(wake);
    ASSERT_TRUE(run_until_woken()) << "the bytes that are waiting were not notified";
    n = pair.server->try_read_some(into);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(std::vector<std::uint8_t>(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(**n)), second);
}

// A connection that moves to another thread takes its socket to that thread's
// reactor. A readiness request pending at the move is dropped: its aborted
// completion on the old context wakes no one. A request made after it is
// completed by the new context, and the connection reads and writes on.
TEST(TcpStream, MovedToAnotherContextItIsNotifiedThereAndGoesOn) {
    asio::io_context other;  // outlives the stream that moves there
    ConnectedPair pair;
    auto wake = std::make_shared<ReadWake>();
    pair.server->notify_when_readable(wake);
    ASSERT_TRUE(pair.server->move_to(other, *wake));
    EXPECT_FALSE(wake->read_requested.load());

    pair.io.restart();
    pair.io.run_for(std::chrono::milliseconds(200));  // the dropped request completes, aborted
    bool woken = false;
    ASSERT_TRUE(wake->wake.arm([&] { woken = true; })) << "the dropped request woke the connection";

    pair.server->notify_when_readable(wake);
    const auto ping = pattern(100, 3);
    asio::write(pair.client, asio::buffer(ping));
    other.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(woken) << "readiness was not notified by the new context";
    std::vector<std::uint8_t> into(4096);
    auto n = pair.server->try_read_some(into);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ(std::vector<std::uint8_t>(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(**n)), ping);

    const auto pong = pattern(50, 9);
    ASSERT_TRUE(test_support::run_bounded(other, pair.server->write_and_flush(std::span<const std::uint8_t>(pong))));
    std::vector<std::uint8_t> back(pong.size());
    asio::read(pair.client, asio::buffer(back));
    EXPECT_EQ(back, pong);
}

}  // namespace
}  // namespace quenlo::transport::tcp
