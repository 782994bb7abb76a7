// The client's connection rules against a scripted server over an in-memory
// stream: the handshake, what the CONNACK grants, QoS 2 both ways, the limits
// on what may be sent and received.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/direct/client_state.hpp"
#include "client/direct/direct_connect.hpp"
#include "client/direct/requests.hpp"
#include "client/testing/message_inbox.hpp"
#include "runtime/runtime.hpp"
#include "transport/memory_stream.hpp"
#include "transport/packet_io/packet_io.hpp"

namespace quenlo::client::direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using codec::QoS;
using codec::ReasonCode;

// The server's end of the stream, reading and writing whole packets.
class FakeServer {
public:
    explicit FakeServer(std::unique_ptr<quenlo::transport::ByteStream> end)
        : transport_(std::move(end), quenlo::transport::TransportKind::Tcp) {}

    asio::awaitable<void> write(codec::Packet p) {
        auto ok = co_await quenlo::transport::packet_io::write_packet(transport_, p, codec::ProtocolVersion::V5);
        EXPECT_TRUE(ok);
    }
    // Raw bytes (a packet the codec would not write, say).
    asio::awaitable<void> write_bytes(std::vector<std::uint8_t> bytes) {
        auto ok = co_await transport_.write_and_flush(bytes);
        EXPECT_TRUE(ok);
    }
    // The next packet, or none within the time (its bytes are then lost:
    // only for "nothing comes").
    asio::awaitable<std::optional<codec::Packet>> read(std::chrono::milliseconds within = 5s) {
        using namespace asio::experimental::awaitable_operators;
        // The timer and the read race on the same executor; the one that loses is cancelled, which
        // is why bytes of a half-read packet are gone after a timeout.
        asio::steady_timer timer(co_await asio::this_coro::executor, within);
        auto raced = co_await (quenlo::transport::packet_io::read_packet(transport_, buffer_, codec::ProtocolVersion::V5,
                                                                        268435456) ||
                               timer.async_wait(asio::use_awaitable));
        // Index 1 is the timer. A read that fails, for instance because the client closed its end,
        // also gives none, so a caller cannot tell the two apart.
        if (raced.index() == 1) co_return std::nullopt;
        auto& packet = std::get<0>(raced);
        if (!packet) co_return std::nullopt;
        co_return std::move(*packet);
    }
    // Reads the next packet and checks that it is a T. On a mismatch it records the failure,
    // naming what came instead, and returns a default T, because a coroutine cannot leave through
    // ASSERT_*; the test then runs on with that default packet.
    template <typename T>
    asio::awaitable<T> expect() {
        auto p = co_await read();
        EXPECT_TRUE(p && std::holds_alternative<T>(*p)) << (p ? codec::to_string(*p) : std::string("nothing"));
        if (p && std::holds_alternative<T>(*p)) co_return std::get<T>(*p);
        co_return T{};
    }

private:
    quenlo::transport::Transport transport_;
    // Kept across reads, so that bytes which arrived behind one packet can begin the next.
    quenlo::transport::packet_io::ReadBuffer buffer_;
};

// The identifiers the client holds (in flight or reserved), read under its lock.
std::size_t ids_in_use(ClientState& state) {
    std::lock_guard lock(state.mutex);
    return state.outgoing.size() + state.outgoing.reserved_count();
}
bool holds_id(ClientState& state, std::uint16_t id) {
    std::lock_guard lock(state.mutex);
    return state.outgoing.in_flight(id) || state.outgoing.reserved(id);
}

// What one test needs for both ends. client_end is empty once connect() has moved it into a
// transport, so another connection needs a new pair first, as reconnect() makes. The state stays
// the same across connections, which is what the session tests rely on.
struct Setup {
    std::shared_ptr<ClientState> state;
    std::unique_ptr<FakeServer> server;
    std::unique_ptr<quenlo::transport::ByteStream> client_end;
};

Setup make(ConnectOptions options) {
    auto [server_end, client_end] = quenlo::transport::make_memory_stream_pair();
    // Overrides whatever the test asked for, so that no keep-alive traffic turns up between the
    // packets a test expects. A test about the keep-alive has to build its state without make().
    options.keep_alive = 0s;
    return {std::make_shared<ClientState>(std::move(options)), std::make_unique<FakeServer>(std::move(server_end)),
            std::move(client_end)};
}

asio::awaitable<Result<bool>> connect(Setup& s, codec::ConnackPacket connack = {}) {
    // The CONNACK is put on the stream before the client has sent anything. It waits there until
    // direct_connect() reads it, so a single coroutine can play both sides in turn without a
    // second task for the server.
    co_await s.server->write(connack);
    auto result = co_await direct_connect(
        s.state, quenlo::transport::Transport(std::move(s.client_end), quenlo::transport::TransportKind::Tcp));
    // The CONNECT has been waiting on the stream since the handshake. Taking it off here means the
    // next packet a test reads is the first one after the handshake.
    co_await s.server->expect<codec::ConnectPacket>();
    co_return result;
}

// Serves both directions: a PUBLISH from the server carries its identifier, while one handed to
// the client leaves it out, and the tests then read the assigned identifier from what arrives.
codec::PublishPacket publish(const char* topic, QoS qos, std::optional<std::uint16_t> id, std::string payload = "m") {
    codec::PublishPacket p;
    p.topic = topic;
    p.qos = qos;
    p.packet_id = id;
    p.payload = codec::SharedBytes::copy_of(std::string_view(payload));
    return p;
}

// ASSERT_* returns, which a coroutine may not.
#define CO_ASSERT(cond)                        \
    do {                                       \
        if (!(cond)) {                         \
            ADD_FAILURE() << "failed: " #cond; \
            co_return;                         \
        }                                      \
    } while (0)

// Gives each call its own runtime and blocks until the task is done. Because the caller waits, a
// lambda written inside the call, its captures and the references passed to it stay alive for the
// whole coroutine.
template <typename T>
T run(asio::awaitable<T> task) {
    runtime::Runtime rt(1);
    return rt.block_on(std::move(task));
}

TEST(DirectClient, IncomingQos2IsDeliveredOnce) {
    run([]() -> asio::awaitable<void> {
        auto s = make(ConnectOptions("c"));
        testing::MessageInbox inbox;
        s.state->callbacks.register_callback("q/#", inbox.callback(), true);
        EXPECT_TRUE(co_await connect(s));
        co_await s.server->write(publish("q/1", QoS::ExactlyOnce, 9));
        EXPECT_EQ((co_await s.server->expect<codec::PubrecPacket>()).packet_id, 9);
        // The retransmission is acknowledged again, not delivered again.
        auto again = publish("q/1", QoS::ExactlyOnce, 9);
        // Same identifier 9 with DUP set, before any PUBREL: the exchange is still open, so the
        // client has to recognise the identifier instead of taking this for a new message.
        again.dup = true;
        co_await s.server->write(again);
        EXPECT_EQ((co_await s.server->expect<codec::PubrecPacket>()).packet_id, 9);
        // The PUBREL ends the exchange for identifier 9; after it the client may forget that
        // identifier.
        co_await s.server->write(codec::PubrelPacket{9});
        EXPECT_EQ((co_await s.server->expect<codec::PubcompPacket>()).packet_id, 9);
        // An unknown PUBREL still gets its PUBCOMP.
        co_await s.server->write(codec::PubrelPacket{10});
        // Identifier 10 was never used by a PUBLISH, yet the expected reason code is Success and
        // not an error.
        EXPECT_EQ((co_await s.server->expect<codec::PubcompPacket>()).reason_code, ReasonCode::Success);
        EXPECT_EQ(inbox.now().size(), 1u);
        {
            // Nothing may remain in received: 9 was released by its PUBREL, and the unknown 10
            // must not have added an entry. The lock is needed because the client's tasks use the
            // same state.
            std::lock_guard lock(s.state->mutex);
            EXPECT_EQ(s.state->received.size(), 0u);
        }
        stop_connection(*s.state);
    }());
}

TEST(DirectClient, Qos1IsAcknowledgedBeforeDelivery) {
    run([]() -> asio::awaitable<void> {
        auto s = make(ConnectOptions("c"));
        testing::MessageInbox inbox;
        s.state->callbacks.register_callback("q", inbox.callback(), true);
        EXPECT_TRUE(co_await connect(s));
        co_await s.server->write(publish("q", QoS::AtLeastOnce, 3));
        EXPECT_EQ((co_await s.server->expect<codec::PubackPacket>()).packet_id, 3);
        // Waits for the message, since the PUBACK can reach the server before the callback has
        // run.
        EXPECT_EQ(inbox.wait_for(1).size(), 1u);
        {
            // A QoS 1 message needs no memory of its identifier after the PUBACK, so received
            // stays empty.
            std::lock_guard lock(s.state->mutex);
            EXPECT_EQ(s.state->received.size(), 0u);
        }
        stop_connection(*s.state);
    }());
}

TEST(DirectClient, OversizedIncomingPacketEndsTheConnectionUndelivered) {
    run([]() -> asio::awaitable<void> {
        ConnectOptions o("c");
        o.maximum_packet_size = 64;
        auto s = make(o);
        testing::MessageInbox inbox;
        s.state->callbacks.register_callback("#", inbox.callback(), true);
        EXPECT_TRUE(co_await connect(s));
        // Only the fixed header arrives: the length alone refuses it.
        std::vector<std::uint8_t> header{0x30, 0xC8, 0x01};
        co_await s.server->write_bytes(std::move(header));
        asio::steady_timer wait(co_await asio::this_coro::executor);
        // The client notices the packet in its own task, so the test polls: at most 200 rounds of
        // 5 ms, about a second, and it leaves as soon as the connection is down.
        for (int i = 0; i < 200 && s.state->connected.load(); ++i) {
            wait.expires_after(5ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        EXPECT_FALSE(s.state->connected.load());
        EXPECT_TRUE(inbox.now().empty());
    }());
}

TEST(DirectClient, ConnackGrantsLimitsThatPublishHonours) {
    run([]() -> asio::awaitable<void> {
        auto s = make(ConnectOptions("c"));
        codec::ConnackPacket connack;
        (void)connack.properties.add_integer(codec::PropertyId::MaximumQoS, 1);
        (void)connack.properties.add_integer(codec::PropertyId::ReceiveMaximum, 1);
        (void)connack.properties.add_integer(codec::PropertyId::MaximumPacketSize, 64);
        // The three limits come from the CONNACK alone; the client's options ask for none of them.
        EXPECT_TRUE(co_await connect(s, connack));

        // Above the server's Maximum Packet Size: refused, nothing written.
        auto big = co_await publish_connected(s.state, publish("t", QoS::AtMostOnce, {}, std::string(100, 'x')));
        // Stops here if the publish went through, since error() may only be read from a failed
        // result.
        CO_ASSERT(!(big));
        EXPECT_EQ(big.error().kind(), ErrorKind::PacketTooLarge);
        // The error carries the limit that was broken, the server's 64, and not the size of the
        // packet, whose payload alone has 100 bytes.
        EXPECT_EQ(big.error().max(), 64u);

        // Receive Maximum 1: the second QoS 2 (sent as QoS 1) waits for the first PUBACK.
        auto ex = co_await asio::this_coro::executor;
        // Filled in the order in which the publishes finish. With one message allowed in flight,
        // the second cannot finish before the first, so index 0 belongs to the first packet the
        // server sees.
        std::vector<Result<std::optional<std::uint16_t>>> results;
        for (int i = 0; i < 2; ++i) {
            // The state and the vector are passed as arguments because a coroutine copies its
            // parameters into its frame. Captures would live in the lambda object, which is gone
            // at the end of this statement while the task still runs.
            runtime::spawn(ex, [](std::shared_ptr<ClientState> st, auto* out) -> asio::awaitable<void> {
                out->push_back(co_await publish_connected(st, publish("t", QoS::ExactlyOnce, {})));
            }(s.state, &results));
        }
        auto first = co_await s.server->expect<codec::PublishPacket>();
        // The publish asked for QoS 2, but the CONNACK's Maximum QoS of 1 lowers it, so a PUBACK
        // completes it and no PUBREC is exchanged.
        EXPECT_EQ(first.qos, QoS::AtLeastOnce);
        EXPECT_FALSE(co_await s.server->read(100ms));  // the second is held back
        // This acknowledgement frees the only slot of the Receive Maximum, which lets the waiting
        // publish go out.
        co_await s.server->write(codec::PubackPacket{*first.packet_id});
        auto second = co_await s.server->expect<codec::PublishPacket>();
        EXPECT_NE(second.packet_id, first.packet_id);
        // A PUBACK with an error code still completes the exchange: the publish fails with that
        // reason, and its slot and identifier are released like those of a success.
        co_await s.server->write(codec::PubackPacket{*second.packet_id, ReasonCode::NotAuthorized});
        asio::steady_timer wait(ex);
        // The second result is stored only after the client has read the PUBACK, so it is polled
        // for, at most 200 times 5 ms.
        for (int i = 0; i < 200 && results.size() < 2; ++i) {
            wait.expires_after(5ms);
            co_await wait.async_wait(asio::use_awaitable);
        }
        CO_ASSERT((results.size()) == (2u));
        EXPECT_TRUE(results[0] && *results[0] == first.packet_id);
        CO_ASSERT(!(results[1]));
        EXPECT_EQ(results[1].error().to_string(), "Publish failed: NotAuthorized");
        // Covers the refused message too: a failure must not keep its identifier.
        EXPECT_EQ(ids_in_use(*s.state), 0u);
        stop_connection(*s.state);
    }());
}

TEST(DirectClient, OutgoingQos2CompletesAndARefusingPubrecEndsIt) {
    run([]() -> asio::awaitable<void> {
        auto s = make(ConnectOptions("c"));
        EXPECT_TRUE(co_await connect(s));
        auto ex = co_await asio::this_coro::executor;
        std::vector<Result<std::optional<std::uint16_t>>> results;
        // Starts a publish without waiting for it, because the test has to answer as the server
        // before the publish can finish. The inner lambda again gets its data as arguments, not
        // captures.
        auto start = [&] {
            runtime::spawn(ex, [](std::shared_ptr<ClientState> st, auto* out) -> asio::awaitable<void> {
                out->push_back(co_await publish_connected(st, publish("t", QoS::ExactlyOnce, {})));
            }(s.state, &results));
        };
        start();
        auto p = co_await s.server->expect<codec::PublishPacket>();
        co_await s.server->write(codec::PubrecPacket{*p.packet_id});
        EXPECT_EQ((co_await s.server->expect<codec::PubrelPacket>()).packet_id, *p.packet_id);
        co_await s.server->write(codec::PubcompPacket{*p.packet_id});
        // The second publish starts after the PUBCOMP is on the stream. The client reads that
        // PUBCOMP before the later PUBREC, so results[0] is the completed message and results[1]
        // the refused one.
        start();
        auto refused = co_await s.server->expect<codec::PublishPacket>();
        co_await s.server->write(codec::PubrecPacket{*refused.packet_id, ReasonCode::NotAuthorized});
        // A PUBREC with an error code ends the exchange at once. The 100 ms also give the client
        // time to store the second result, which is checked next without polling.
        EXPECT_FALSE(co_await s.server->read(100ms));  // no PUBREL
        CO_ASSERT((results.size()) == (2u));
        EXPECT_TRUE(results[0]);
        CO_ASSERT(!(results[1]));
        EXPECT_EQ(results[1].error().to_string(), "Publish failed: NotAuthorized");
        EXPECT_EQ(ids_in_use(*s.state), 0u);
        EXPECT_FALSE(holds_id(*s.state, *p.packet_id));
        stop_connection(*s.state);
    }());
}

TEST(DirectClient, HandshakeFailures) {
    struct Case {
        const char* name;
        // Written in this order before the client starts, so the client finds them all waiting on
        // the stream.
        std::vector<codec::Packet> answers;  // none: the server stays silent
        // The whole text of the expected error; a case that gives none has to connect.
        const char* error;
    };
    codec::AuthPacket reauth;
    reauth.reason_code = ReasonCode::ReAuthenticate;
    codec::ConnackPacket moved;
    moved.reason_code = ReasonCode::ServerMoved;
    const std::vector<Case> cases = {
        {"silent server", {}, "Timeout"},
        {"publish first", {publish("t", QoS::AtMostOnce, {})}, "Protocol error: Expected CONNACK or AUTH"},
        {"auth without handler", {[] { codec::AuthPacket a; a.reason_code = ReasonCode::ContinueAuthentication; return a; }()},
         "Authentication failed"},
        {"re-authenticate", {reauth}, "Authentication failed"},
        {"refused", {codec::ConnackPacket{false, ReasonCode::NotAuthorized, {}}}, "Connection refused: NotAuthorized"},
        {"auth success then connack", {codec::AuthPacket{}, codec::ConnackPacket{}}, ""},
        {"moved without reference", {moved}, "Connection refused: ServerMoved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The coroutine takes the case by reference, which holds because run() blocks and cases
        // outlives the loop. Each case gets a new state and stream, so no failure carries over to
        // the next.
        run([](const Case& c) -> asio::awaitable<void> {
            ConnectOptions o("c");
            // Short, because the silent server case has to sit out the whole timeout.
            o.connect_timeout = 200ms;
            auto s = make(o);
            {
                std::lock_guard lock(s.state->mutex);
                // Planted as if an earlier attempt had been redirected, so that the last case can
                // show that a CONNACK without a reference clears it instead of leaving the old one
                // in place.
                s.state->redirect_reference = "earlier";
            }
            for (const auto& p : c.answers) co_await s.server->write(p);
            // Called directly and not through connect(), which would put an accepting CONNACK on
            // the stream ahead of the case's answers and expect a result it can use.
            auto result = co_await direct_connect(
                s.state, quenlo::transport::Transport(std::move(s.client_end), quenlo::transport::TransportKind::Tcp));
            if (std::string(c.error).empty()) {
                // The streamed part runs only when the check fails, so error() is not called on a
                // successful result.
                EXPECT_TRUE(result) << result.error().to_string();
            } else {
                CO_ASSERT(!(result));
                EXPECT_EQ(result.error().to_string(), c.error);
                // A failed handshake must not leave the state looking connected.
                EXPECT_FALSE(s.state->connected.load());
            }
            if (std::string(c.name) == "moved without reference") {
                std::lock_guard lock(s.state->mutex);
                EXPECT_FALSE(s.state->redirect_reference);
            }
            stop_connection(*s.state);
        }(c));
    }
}

TEST(DirectClient, ConnectCarriesTheOptions) {
    run([]() -> asio::awaitable<void> {
        ConnectOptions o("client-7");
        // Above what the 16-bit Keep Alive field of CONNECT can hold; 65535 is expected on the
        // wire. The pair and the state are built by hand here because make() would set the
        // keep-alive to zero.
        o.keep_alive = 70000s;
        o.clean_start = false;
        o.session_expiry_interval = 300;
        o.receive_maximum = 10;
        o.authentication_method = "M";
        o.authentication_data = std::vector<std::uint8_t>{1, 2};
        auto [server_end, client_end] = quenlo::transport::make_memory_stream_pair();
        auto state = std::make_shared<ClientState>(o);
        FakeServer server(std::move(server_end));
        codec::ConnackPacket connack;
        (void)connack.properties.add_integer(codec::PropertyId::ServerKeepAlive, 0);
        // Written ahead of the CONNECT, as in connect(). Its Server Keep Alive of 0 has to win
        // over the 70000 s from the options.
        co_await server.write(connack);
        auto ok = co_await direct_connect(
            state, quenlo::transport::Transport(std::move(client_end), quenlo::transport::TransportKind::Tcp));
        EXPECT_TRUE(ok);
        auto c = co_await server.expect<codec::ConnectPacket>();
        EXPECT_EQ(c.client_id, "client-7");
        EXPECT_EQ(c.keep_alive, 65535);
        EXPECT_FALSE(c.clean_start);
        EXPECT_EQ(c.properties.integer(codec::PropertyId::SessionExpiryInterval), 300u);
        EXPECT_EQ(c.properties.integer(codec::PropertyId::ReceiveMaximum), 10u);
        EXPECT_EQ(c.properties.string(codec::PropertyId::AuthenticationMethod)->view(), "M");
        EXPECT_EQ(c.properties.binary(codec::PropertyId::AuthenticationData)->size(), 2u);
        // Server Keep Alive 0: no keep-alive task.
        EXPECT_TRUE(state->keepalive_task.is_finished());
        stop_connection(*state);
    }());
}

}  // namespace
}  // namespace quenlo::client::direct

namespace quenlo::client::direct {
namespace {

// A QoS 1 message written but not acknowledged when the connection ends: a
// persistent session writes it again on the next connection, marked as a
// duplicate under the same identifier, ahead of what was published while
// disconnected; a clean session lets it and its identifier go.
TEST(DirectClient, UnacknowledgedMessagesGoAgainAfterAReconnection) {
    for (const bool persistent : {true, false}) {
        SCOPED_TRACE(persistent ? "persistent session" : "clean session");
        // The capture is sound only because run() blocks: the lambda object lives until the end of
        // this statement, and by then the coroutine has finished.
        run([persistent]() -> asio::awaitable<void> {
            ConnectOptions options("c");
            // With a clean start the client may not carry anything over, which is the second half
            // of the test.
            options.clean_start = !persistent;
            auto s = make(options);
            EXPECT_TRUE(co_await connect(s));
            auto ex = co_await asio::this_coro::executor;
            // Shared with the spawned task, so the place it writes to exists even if the test
            // returns early. The outer optional tells a publish that has not finished from one
            // that failed.
            auto outcome = std::make_shared<std::optional<Result<std::optional<std::uint16_t>>>>();
            auto pending = runtime::spawn(ex, [](auto state, auto out) -> asio::awaitable<void> {
                *out = co_await publish_connected(state, publish("r/1", QoS::AtLeastOnce, std::nullopt, "first"));
            }(s.state, outcome));
            const auto first = co_await s.server->expect<codec::PublishPacket>();
            CO_ASSERT(first.packet_id.has_value());
            stop_connection(*s.state);  // lost before its PUBACK
            // Ending the connection makes the waiting publish return; the join makes sure that its
            // outcome is stored before it is looked at.
            co_await pending.join_for(5s);
            CO_ASSERT(outcome->has_value());
            // True in both modes: with a persistent session the call fails although the message is
            // kept and will be sent again.
            EXPECT_FALSE(**outcome);  // the caller learns it was not acknowledged

            if (!persistent) {
                EXPECT_TRUE(s.state->queued_publishes.empty());
                // Nothing will be resent, so a leftover identifier would stay taken with no
                // acknowledgement to release it.
                EXPECT_EQ(ids_in_use(*s.state), 0u);
                EXPECT_FALSE(holds_id(*s.state, *first.packet_id));
                co_return;
            }
            EXPECT_TRUE(holds_id(*s.state, *first.packet_id));  // kept across the gap
            // Queued while there is no connection, so the two messages wait in different places:
            // the first is held with its identifier, this one in queued_publishes. The flush has
            // to send the held one first.
            CO_ASSERT(queue_offline_publish(*s.state, publish("r/2", QoS::AtLeastOnce, std::nullopt, "second")));
            auto [server_end, client_end] = quenlo::transport::make_memory_stream_pair();
            s.server = std::make_unique<FakeServer>(std::move(server_end));
            s.client_end = std::move(client_end);
            codec::ConnackPacket resumed;
            resumed.session_present = true;
            EXPECT_TRUE(co_await connect(s, resumed));
            // The handshake alone sends neither message; this call does.
            co_await flush_queued_publishes(s.state);
            const auto again = co_await s.server->expect<codec::PublishPacket>();
            EXPECT_EQ(again.packet_id, first.packet_id);
            EXPECT_TRUE(again.dup);
            EXPECT_EQ(again.payload.view(), "first");
            const auto second = co_await s.server->expect<codec::PublishPacket>();
            EXPECT_FALSE(second.dup);
            EXPECT_EQ(second.payload.view(), "second");
            EXPECT_NE(second.packet_id, first.packet_id);
            co_await s.server->write(codec::PubackPacket{*again.packet_id});
            co_await s.server->write(codec::PubackPacket{*second.packet_id});
            // Both are done once acknowledged: nothing stays stored or queued.
            for (int i = 0; i < 100 && ids_in_use(*s.state) != 0; ++i) {
                // The client handles the two PUBACKs in its own task, so the loop looks again
                // every 10 ms, at most 100 times, about a second.
                asio::steady_timer tick(ex, 10ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
            EXPECT_EQ(ids_in_use(*s.state), 0u);
            EXPECT_TRUE(s.state->queued_publishes.empty());
            stop_connection(*s.state);
        }());
    }
}

// A new stream for the next connection, made with this CONNACK.
asio::awaitable<Result<bool>> reconnect(Setup& s, bool session_present) {
    auto [server_end, client_end] = quenlo::transport::make_memory_stream_pair();
    // Replacing the server drops its old end of the stream together with any bytes not yet read
    // there.
    s.server = std::make_unique<FakeServer>(std::move(server_end));
    s.client_end = std::move(client_end);
    codec::ConnackPacket connack;
    connack.session_present = session_present;
    co_return co_await connect(s, connack);
}

// Our messages that a connection left unacknowledged, on the connection that
// writes them again: with the session kept, under their identifiers, marked
// DUP, or, for a QoS 2 message whose PUBREC came, its PUBREL; without it, the
// PUBLISH afresh (DUP clear), also when a later connection resumes a session
// that began without them [MQTT-4.4.0-1]. Then each completes as usual.
TEST(DirectClient, HeldMessagesGoAgainAsTheSessionAllows) {
    // The acknowledgement the message was still waiting for when its connection ended.
    enum class Stood { NoPuback, NoPubrec, NoPubcomp };
    struct Case {
        const char* name;
        Stood stood;
        // One entry for each reconnection. In {false, true} the first connection has no session
        // and ends without sending, and the second resumes one. That session never saw the
        // message, so a fresh PUBLISH is expected and neither DUP nor a PUBREL.
        std::vector<bool> session_present;  // the connections that follow; the last one writes it
        bool pubrel;                        // else the PUBLISH
        bool dup;
    };
    const Case cases[] = {
        {"QoS 1, session kept", Stood::NoPuback, {true}, false, true},
        {"QoS 2 before its PUBREC, session kept", Stood::NoPubrec, {true}, false, true},
        {"QoS 2 past its PUBREC, session kept", Stood::NoPubcomp, {true}, true, false},
        {"QoS 1, no session", Stood::NoPuback, {false}, false, false},
        {"QoS 2 before its PUBREC, no session", Stood::NoPubrec, {false}, false, false},
        {"QoS 2 past its PUBREC, no session", Stood::NoPubcomp, {false}, false, false},
        {"QoS 2 past its PUBREC, no session, then one", Stood::NoPubcomp, {false, true}, false, false},
        {"QoS 1, session kept twice", Stood::NoPuback, {true, true}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([](const Case& c) -> asio::awaitable<void> {
            ConnectOptions options("c");
            options.clean_start = false;
            auto s = make(options);
            EXPECT_TRUE(co_await connect(s));
            // A missing PUBACK is possible only at QoS 1; the other two states belong to QoS 2.
            const QoS qos = c.stood == Stood::NoPuback ? QoS::AtLeastOnce : QoS::ExactlyOnce;
            auto pending = runtime::spawn(co_await asio::this_coro::executor,
                                          [](auto state, QoS q) -> asio::awaitable<void> {
                                              (void)co_await publish_connected(state, publish("r/1", q, std::nullopt, "held"));
                                          }(s.state, qos));
            const auto first = co_await s.server->expect<codec::PublishPacket>();
            CO_ASSERT(first.packet_id.has_value());
            const std::uint16_t id = *first.packet_id;
            // Takes the exchange one step further: once the PUBREC is in, the client has sent its
            // PUBREL and lacks only the PUBCOMP.
            if (c.stood == Stood::NoPubcomp) {
                co_await s.server->write(codec::PubrecPacket{id});
                EXPECT_EQ((co_await s.server->expect<codec::PubrelPacket>()).packet_id, id);
            }
            stop_connection(*s.state);  // lost before its acknowledgement
            co_await pending.join_for(5s);
            // Holds for every case, since the client cannot know yet whether the next server will
            // have the session.
            EXPECT_TRUE(holds_id(*s.state, id));

            for (std::size_t i = 0; i < c.session_present.size(); ++i) {
                EXPECT_TRUE(co_await reconnect(s, c.session_present[i]));
                // Every connection but the last is dropped before the flush. What its CONNACK said
                // about the session still has to count later.
                if (i + 1 < c.session_present.size()) stop_connection(*s.state);  // ends before writing anything
            }
            co_await flush_queued_publishes(s.state);
            auto again = co_await s.server->read();
            CO_ASSERT(again.has_value());
            // With the session kept, the server already has the message, so only the PUBREL is
            // repeated; the PUBCOMP then finishes it.
            if (c.pubrel) {
                CO_ASSERT(std::holds_alternative<codec::PubrelPacket>(*again));
                EXPECT_EQ(std::get<codec::PubrelPacket>(*again).packet_id, id);
                co_await s.server->write(codec::PubcompPacket{id});
            } else {
                CO_ASSERT(std::holds_alternative<codec::PublishPacket>(*again));
                const auto& p = std::get<codec::PublishPacket>(*again);
                EXPECT_EQ(p.dup, c.dup);
                EXPECT_EQ(p.qos, qos);
                EXPECT_EQ(p.payload.view(), "held");
                CO_ASSERT(p.packet_id.has_value());
                // The identifier is compared only for a retransmission, where the server matches
                // by it. A fresh PUBLISH may carry another one, so the answers below use the
                // identifier that arrived.
                if (c.dup) {
                    EXPECT_EQ(*p.packet_id, id);
                }
                if (qos == QoS::AtLeastOnce) {
                    co_await s.server->write(codec::PubackPacket{*p.packet_id});
                } else {
                    // The QoS 2 message goes through both round trips again, which shows that the
                    // resent one completes like a new one.
                    co_await s.server->write(codec::PubrecPacket{*p.packet_id});
                    EXPECT_EQ((co_await s.server->expect<codec::PubrelPacket>()).packet_id, *p.packet_id);
                    co_await s.server->write(codec::PubcompPacket{*p.packet_id});
                }
            }
            EXPECT_FALSE(co_await s.server->read(100ms));  // nothing else goes
            // Done once acknowledged: nothing stays held or reserved.
            auto ex = co_await asio::this_coro::executor;
            for (int i = 0; i < 100 && ids_in_use(*s.state) != 0; ++i) {
                asio::steady_timer tick(ex, 10ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
            EXPECT_EQ(ids_in_use(*s.state), 0u);
            {
                // The identifiers and the held messages are separate records, so both are checked
                // for leftovers; held is read under the lock.
                std::lock_guard lock(s.state->mutex);
                EXPECT_TRUE(s.state->held.empty());
            }
            stop_connection(*s.state);
        }(c));
    }
}

}  // namespace
}  // namespace quenlo::client::direct
