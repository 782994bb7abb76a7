// The WebSocket listener side against a real WebSocket client on loopback:
// the upgrade and its refusals, the message-to-byte-stream mapping, and
// WebSocket over TLS.
#include "broker/tls_acceptor/load_pem.hpp"
#include "broker/tls_acceptor/test_certs.hpp"
#include "broker/websocket_server/accept_websocket.hpp"
#include "broker/websocket_server/log_target.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>

namespace quenlo::broker::websocket_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ClientWs = websocket::stream<tcp::socket>;

// The span borrows the characters, so the text must outlive every use of it; the callers pass
// string literals.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Connects, upgrades at `target` offering `protocols`, then runs `body`.
struct ClientResult {
    // Set once the handshake has succeeded, so it stays false after a failed connect, a refusal or
    // a silent run.
    bool upgraded = false;
    std::string subprotocol;
    // Stays 0 when the client never gets as far as the handshake.
    unsigned status = 0;
};
using ClientBody = std::function<asio::awaitable<void>(ClientWs&)>;

// The arguments are taken by value because the coroutine is spawned and runs beside its caller:
// its frame then owns them. The result is shared, so the fixture can read it after the coroutine
// has ended. Each failure returns early and leaves the remaining fields at their defaults.
asio::awaitable<void> run_client(std::uint16_t port, std::string target, std::string protocols, ClientBody body,
                                 std::shared_ptr<ClientResult> result, bool stay_silent) {
    auto ex = co_await asio::this_coro::executor;
    ClientWs ws(ex);
    boost::system::error_code ec;
    co_await ws.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port},
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The silent client opens the TCP connection but sends no upgrade request. Its read loop holds
    // the socket open until the server drops it, so the server's own time limit has to end the
    // wait.
    if (stay_silent) {
        std::uint8_t sink[8];
        while (!ec) co_await ws.next_layer().async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    // With an empty list no header is sent at all, which differs from sending an empty one. The
    // decorator has to be installed before the handshake, which builds the request.
    if (!protocols.empty()) {
        ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
            req.set(beast::http::field::sec_websocket_protocol, protocols);
        }));
    }
    websocket::response_type response;
    co_await ws.async_handshake(response, "localhost", target, asio::redirect_error(asio::use_awaitable, ec));
    // Copied before the error check, because a refused upgrade gives both an error and a response:
    // the 404 would be lost if the return came first.
    result->status = response.result_int();
    if (ec) co_return;
    result->upgraded = true;
    if (auto it = response.find(beast::http::field::sec_websocket_protocol); it != response.end()) {
        result->subprotocol = std::string(it->value());
    }
    // Beast sends text messages unless told otherwise. A body can still switch back, as the text
    // message case does.
    ws.binary(true);
    co_await body(ws);
}

class WebSocketListener : public ::testing::Test {
protected:
    // Serves one connection: upgrade, then `server_body` on the transport.
    using ServerBody = std::function<asio::awaitable<void>(transport::Transport&)>;

    // Runs both ends of one connection and returns how the server side of the upgrade went. The
    // client's view is left in client_, which is replaced on each call, so a test must look at it
    // before serving again. The server body runs only after a successful upgrade.
    Result<void> serve_one(WebSocketServerConfig config, std::string target, std::string protocols, ClientBody client,
                           ServerBody server, std::chrono::milliseconds limit = 5000ms, bool silent = false) {
        client_ = std::make_shared<ClientResult>();
        // Capturing by reference works here because block_on hands back the coroutine's result, so
        // the arguments and the closure are still alive while it runs.
        return rt_.block_on([&]() -> asio::awaitable<Result<void>> {
            auto ex = co_await asio::this_coro::executor;
            // Port 0 lets the system choose a free port, which the client is then told through
            // local_endpoint().
            tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
            // The acceptor is already listening at this point, so the client may connect before
            // async_accept is reached.
            auto task = runtime::spawn(
                ex, run_client(acceptor.local_endpoint().port(), target, protocols, client, client_, silent));
            auto socket = co_await acceptor.async_accept(asio::use_awaitable);
            // The peer name is a fixed text rather than the client's real address, so that tests
            // can predict the whole log line.
            auto transport = co_await accept_websocket(std::move(socket), "127.0.0.1:2", config, limit);
            if (!transport) {
                // Gives the client up to five seconds to finish, so that its result is filled in
                // before the test reads it.
                co_await task.join_for(5s);
                co_return fail(transport.error());
            }
            co_await server(*transport);
            // Closing comes before the join: client bodies that read until an error would
            // otherwise wait for the server while the server waits for them.
            transport->close();
            co_await task.join_for(5s);
            co_return Result<void>{};
        }());
    }

    runtime::Runtime rt_{2};
    std::shared_ptr<ClientResult> client_;
};

// These two bodies do nothing, for tests that look only at the upgrade.
asio::awaitable<void> nothing(ClientWs&) { co_return; }
asio::awaitable<void> nothing_server(transport::Transport&) { co_return; }

TEST_F(WebSocketListener, UpgradeAnswersAndRefusals) {
    struct Case {
        const char* name;
        std::string target, protocols;
        bool upgraded;
        std::string subprotocol;
        unsigned status;
    };
    // An upgrade without a common subprotocol still succeeds: offering "wamp" gives 101 and an
    // empty subprotocol, while "/MQTT" against the default "/mqtt" gives 404.
    const Case cases[] = {
        {"offered among others, with a query", "/mqtt?client=7", "mqttv3.1, mqtt", true, "mqtt", 101},
        {"not offered", "/mqtt", "wamp", true, "", 101},
        {"wrong path", "/MQTT", "mqtt", false, "", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        auto served = serve_one({}, c.target, c.protocols, nothing, nothing_server);
        EXPECT_EQ(client_->upgraded, c.upgraded);
        EXPECT_EQ(client_->subprotocol, c.subprotocol);
        EXPECT_EQ(client_->status, c.status);
        EXPECT_EQ(served.has_value(), c.upgraded);
        // The status has to show up twice on the server side: in the returned error, and in the
        // ERROR line together with the peer name.
        if (!c.upgraded) {
            EXPECT_EQ(served.error().to_string(),
                      "Connection error: WebSocket handshake failed: request refused with HTTP status 404");
            EXPECT_TRUE(logs.contains(log::Level::Error, kTarget,
                                      "WebSocket handshake failed with 127.0.0.1:2: request refused with HTTP status 404"));
        }
    }
}

TEST_F(WebSocketListener, SilentClientIsDroppedAtTheTimeLimit) {
    const auto started = std::chrono::steady_clock::now();
    auto served = serve_one({}, "/mqtt", "mqtt", nothing, nothing_server, 200ms, true);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().to_string(), "Connection error: WebSocket handshake failed: websocket handshake timed out");
    // The bound lies well above the 200 ms limit but below the 5 s default and the 5 s join, so
    // falling back on either of those would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// What the server's reads see for what the client sends.
TEST_F(WebSocketListener, MessagesBecomeOneByteStream) {
    // Builds a client body that sends the given messages, each flagged as binary or text, and
    // optionally starts the closing handshake.
    auto send = [](std::vector<std::pair<bool, std::string>> messages, bool close_after) -> ClientBody {
        // Captures live in the closure and not in the coroutine's frame. They are copies, and
        // run_client keeps its own copy of the body while awaiting it, so they last across each
        // suspension.
        return [messages, close_after](ClientWs& ws) -> asio::awaitable<void> {
            boost::system::error_code ec;
            for (const auto& [binary, text] : messages) {
                ws.binary(binary);
                co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
            }
            if (close_after) co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
            // Reading on until an error keeps the connection open, so that the server can read
            // what was sent and decide how the connection ends.
            beast::flat_buffer sink;
            while (!ec) co_await ws.async_read(sink, asio::redirect_error(asio::use_awaitable, ec));
        };
    };
    struct Case {
        const char* name;
        ClientBody client;
        std::size_t read_size;
        // For example, 40000 bytes read through a 16384-byte buffer come as 16384, 16384 and 7232,
        // then 0 for the close.
        std::vector<std::size_t> pieces;  // sizes of the successful reads; 0 is the end of the stream
        std::string error;                // the read failure after them, if any
        std::size_t max_frame = 16 * 1024 * 1024;
    };
    // Since 0 stands for the end of the stream, an empty message must not surface as a read of 0:
    // "" followed by "abc" gives 3, then 0. In the text case the two binary bytes arrive first and
    // none of "hello" does.
    const Case cases[] = {
        {"a large message in reader-sized pieces", send({{true, std::string(40000, 'x')}}, true), 16384,
         {16384, 16384, 7232, 0}, "IO error: WebSocket stream ended"},
        {"an empty message is skipped", send({{true, ""}, {true, "abc"}}, true), 100, {3, 0}, ""},
        {"a text message is refused", send({{true, "ab"}, {false, "hello"}}, false), 100, {2},
         "IO error: MQTT control packets must use binary frames"},
        {"over the size limit", send({{true, std::string(1001, 'y')}}, false), 100, {},
         "IO error: The WebSocket message exceeded the locally configured limit", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs;
        std::vector<std::size_t> pieces;
        std::string error;
        WebSocketServerConfig config;
        config.max_frame_size = c.max_frame;
        auto served = serve_one(config, "/mqtt", "mqtt", c.client, [&](transport::Transport& t) -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(c.read_size);
            // Bounds the loop so that a stream that keeps yielding cannot hang the test. The
            // longest case needs five reads.
            for (int i = 0; i < 8; ++i) {
                auto n = co_await t.read_some(buf);
                if (!n) {
                    error = n.error().to_string();
                    co_return;
                }
                pieces.push_back(*n);
                // A case that expects an error reads once more after the end, to show that such a
                // read fails instead of giving 0 again.
                if (*n == 0 && !c.error.empty()) continue;
                if (*n == 0) co_return;
            }
        });
        ASSERT_TRUE(served) << served.error().to_string();
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(error, c.error);
        // The protocol violation line must appear for the text message and for no other case,
        // hence the comparison of two booleans.
        const bool text_logged = logs.contains(log::Level::Error, kTarget,
                                               "[MQTT-6.0.0-1] received text frame on MQTT WebSocket, closing");
        EXPECT_EQ(text_logged, c.error == "IO error: MQTT control packets must use binary frames");
    }
}

// A frame is held to the frame limit and a message, of however many frames, to
// the message limit.
TEST_F(WebSocketListener, FrameAndMessageLimitsAreKeptApart) {
    // Sends one binary message in frames of the given sizes, then closes.
    auto send_frames = [](std::vector<std::size_t> frames) -> ClientBody {
        return [frames](ClientWs& ws) -> asio::awaitable<void> {
            boost::system::error_code ec;
            // Otherwise Beast may split one write into several frames, and the sizes in the table
            // would no longer be the sizes on the wire.
            ws.auto_fragment(false);
            // Stops at the first error, since the server may drop the connection before the last
            // frame is out.
            for (std::size_t i = 0; i < frames.size() && !ec; ++i) {
                // Must live until the write below completes, because asio::buffer only points at
                // it.
                const std::string frame(frames[i], 'f');
                // The first argument is the final-frame flag: true for the last size only, which
                // makes all the frames one message.
                co_await ws.async_write_some(i + 1 == frames.size(), asio::buffer(frame),
                                             asio::redirect_error(asio::use_awaitable, ec));
            }
            if (!ec) co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
            beast::flat_buffer sink;
            while (!ec) co_await ws.async_read(sink, asio::redirect_error(asio::use_awaitable, ec));
        };
    };
    constexpr std::size_t MiB = 1024 * 1024;
    const std::string too_big = "IO error: The WebSocket message exceeded the locally configured limit";
    struct Case {
        const char* name;
        std::vector<std::size_t> frames;
        std::size_t max_frame, max_message;
        std::size_t received;  // the message's size when it is read, else 0
    };
    // Both limits are inclusive: 1000 + 1000 + 500 is exactly 2500 and passes, one byte more
    // fails. With the defaults, 24 MiB exceeds the 16 MiB frame limit as a message but passes,
    // since each frame has 8 MiB.
    const Case cases[] = {
        {"frames up to the frame limit, together up to the message limit", {1000, 1000, 500}, 1000, 2500, 2500},
        {"one frame over the frame limit", {1001}, 1000, 2500, 0},
        {"a frame over the frame limit after smaller ones", {10, 1001}, 1000, 2500, 0},
        {"frames together over the message limit", {1000, 1000, 501}, 1000, 2500, 0},
        {"the listener's defaults: 24 MiB in 8 MiB frames", {8 * MiB, 8 * MiB, 8 * MiB}, 16 * MiB, 64 * MiB, 24 * MiB},
        {"the listener's defaults: one frame of 16 MiB and a byte", {16 * MiB + 1}, 16 * MiB, 64 * MiB, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebSocketServerConfig config;
        config.max_frame_size = c.max_frame;
        config.max_message_size = c.max_message;
        std::size_t received = 0;
        std::string error;
        auto served = serve_one(config, "/mqtt", "mqtt", send_frames(c.frames),
                                [&](transport::Transport& t) -> asio::awaitable<void> {
                                    std::vector<std::uint8_t> buf(64 * 1024);
                                    // Adds up the reads, as a message larger than the 64 KiB
                                    // buffer takes several. A refused message must leave the sum
                                    // at 0, even when its first frame of 10 bytes was within the
                                    // limits.
                                    while (true) {
                                        auto n = co_await t.read_some(buf);
                                        if (!n) error = n.error().to_string();
                                        if (!n || *n == 0) co_return;
                                        received += *n;
                                    }
                                });
        ASSERT_TRUE(served) << served.error().to_string();
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(error, c.received == 0 ? too_big : "");
    }
}

TEST_F(WebSocketListener, OneWriteIsOneBinaryMessage) {
    // Shared with the client coroutine, which fills it while the server body runs.
    auto got = std::make_shared<std::vector<std::string>>();
    auto client = [got](ClientWs& ws) -> asio::awaitable<void> {
        boost::system::error_code ec;
        // Stops after two messages and returns, which ends the client and so releases the server's
        // last read.
        for (int i = 0; i < 2 && !ec; ++i) {
            beast::flat_buffer buf;
            co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
            // The prefix records the message type, so a text message with the right bytes would
            // still fail the comparison.
            if (!ec) got->push_back((ws.got_binary() ? "b:" : "t:") + beast::buffers_to_string(buf.data()));
        }
    };
    auto served = serve_one({}, "/mqtt", "mqtt", client, [](transport::Transport& t) -> asio::awaitable<void> {
        // Two separate runs passed in one call must arrive as the single message "head-payload",
        // not as two.
        const std::span<const std::uint8_t> runs[] = {bytes_of("head"), bytes_of("-payload")};
        (void)co_await t.write_and_flush(runs);
        (void)co_await t.write_and_flush(bytes_of("second"));
        // Waiting in a read keeps the server body from returning, and serve_one from closing the
        // transport, before the client has read both messages.
        std::uint8_t one[1];
        (void)co_await t.read_some(one);  // until the client goes
    });
    ASSERT_TRUE(served);
    EXPECT_EQ(*got, (std::vector<std::string>{"b:head-payload", "b:second"}));
}

// Sends eight bytes from the server through WebSocket and TLS, has the client echo them, and
// returns what came back.
TEST(WebSocketOverTls, UpgradesAfterTheTlsHandshake) {
    tls_acceptor::testing::TestPki pki;
    if (!pki.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
    runtime::Runtime rt(2);
    auto echoed = rt.block_on([&]() -> asio::awaitable<std::string> {
        auto chain = co_await tls_acceptor::load_certs(pki.server_cert);
        auto key = co_await tls_acceptor::load_private_key(pki.server_key_pkcs8);
        auto cfg = tls_acceptor::build_tls_server_config(
            tls_acceptor::TlsAcceptorConfig::create(std::move(*chain), std::move(*key)).with_alpn_protocols({"http/1.1"}));
        EXPECT_TRUE(cfg);
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = acceptor.local_endpoint().port();
        // The port is a parameter and not a capture: parameters are copied into the coroutine's
        // frame, while the temporary closure is gone once this statement ends.
        auto client = runtime::spawn(ex, [](std::uint16_t port) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::ssl::context ctx(asio::ssl::context::tls_client);
            websocket::stream<asio::ssl::stream<tcp::socket>> ws(ex, ctx);
            // The layers are opened from the bottom up: TCP, then TLS, then WebSocket. Errors are
            // thrown here, as no error code is passed.
            co_await beast::get_lowest_layer(ws).async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
            co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            co_await ws.async_handshake("localhost", "/mqtt", asio::use_awaitable);
            ws.binary(true);
            beast::flat_buffer buf;
            co_await ws.async_read(buf, asio::use_awaitable);
            co_await ws.async_write(buf.data(), asio::use_awaitable);
        }(port));
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        // The server follows the same order: accept_websocket is given the stream that accept_tls
        // returns.
        auto tls = co_await tls_acceptor::accept_tls(*cfg, std::move(socket), "127.0.0.1:3", 5s);
        EXPECT_TRUE(tls);
        WebSocketServerConfig ws_config;  // named: a braced temporary in a co_await is destroyed twice by g++ 12
        auto transport = co_await accept_websocket(std::move(*tls), "127.0.0.1:3", ws_config, 5s);
        EXPECT_TRUE(transport);
        EXPECT_EQ(transport->kind(), transport::TransportKind::WebSocket);
        (void)co_await transport->write_and_flush(bytes_of("over tls"));
        // Eight bytes is exactly the length of "over tls".
        std::string back(8, '\0');
        std::size_t got = 0;
        // A read may return only part of the echo, so each one continues where the last stopped.
        while (got < back.size()) {
            auto n = co_await transport->read_some(std::span(reinterpret_cast<std::uint8_t*>(back.data()) + got, back.size() - got));
            // Ending early leaves a shorter text, which then fails the comparison at the end.
            if (!n || *n == 0) break;
            got += *n;
        }
        transport->close();
        co_await client.join_for(5s);
        co_return back.substr(0, got);
    }());
    EXPECT_EQ(echoed, "over tls");
}

}  // namespace
}  // namespace quenlo::broker::websocket_server
