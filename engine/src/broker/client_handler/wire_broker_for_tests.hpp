#pragma once
// Test support: a TestBroker with each form of storage behind a loopback
// listener, and the steps of clients that speak the wire packet by packet
// (test_support/wire_client.hpp) against it.
//
//   test::Broker b(test::Store::File);
//   auto sub = test::connected(b, "c1", /*clean*/ false, /*expiry*/ 300);
//   test::subscribe(*sub, "t/#", codec::QoS::ExactlyOnce);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "broker/client_handler/handler_test_support.hpp"
#include "broker/client_handler/loopback_acceptor.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wire_client.hpp"

namespace quenlo::broker::client_handler::test {

enum class Store { None, Memory, File };

inline const char* name_of(Store s) {
    switch (s) {
        case Store::None: return "no storage";
        case Store::Memory: return "memory storage";
        case Store::File: return "file storage";
    }
    return "";
}

// A broker of the test's own, behind a loopback listener. `tune` changes the
// configuration, `before_listening` the broker's shared objects (its router,
// say) before any client connects.
struct Broker {
    explicit Broker(Store store, std::size_t threads = 2, std::function<void(config::BrokerConfig&)> tune = {},
                    const std::function<void(TestBroker&)>& before_listening = {})
        : broker(std::make_unique<TestBroker>(std::move(tune), store != Store::None, threads,
                                              store == Store::File ? dir.path() : std::filesystem::path{})) {
        if (before_listening) before_listening(*broker);
        acceptor = std::make_unique<LoopbackAcceptor>(*broker);
    }
    ~Broker() {
        acceptor.reset();
        broker->ctx.shutdown.trigger();
    }
    std::uint16_t port() const { return acceptor->port(); }

    test_support::TempDir dir;
    std::unique_ptr<TestBroker> broker;
    std::unique_ptr<LoopbackAcceptor> acceptor;
};

// A client connected as `id`; the CONNACK must accept it.
inline std::unique_ptr<test_support::WireClient> connected(
    const Broker& b, const std::string& id, bool clean, std::optional<std::uint32_t> expiry,
    codec::ProtocolVersion version = codec::ProtocolVersion::V5, std::optional<std::string> user = std::nullopt,
    std::optional<std::uint16_t> receive_maximum = std::nullopt) {
    auto c = std::make_unique<test_support::WireClient>(b.port());
    auto connect = test_support::wire::connect_packet(id, clean, expiry, version);
    connect.username = std::move(user);
    if (receive_maximum) (void)connect.properties.add_integer(codec::PropertyId::ReceiveMaximum, *receive_maximum);
    const auto ack = c->connect(connect);
    EXPECT_EQ(ack.reason_code, codec::ReasonCode::Success) << id;
    return c;
}

inline void subscribe(test_support::WireClient& c, const std::string& filter, codec::QoS qos,
                      std::uint16_t packet_id = 1) {
    c.send(test_support::wire::subscribe_packet(packet_id, filter, qos));
    const auto ack = c.expect_a<codec::SubackPacket>();
    ASSERT_EQ(ack.reason_codes.size(), 1u);
    EXPECT_EQ(static_cast<int>(ack.reason_codes[0]), static_cast<int>(qos)) << filter;
}

// Publishes at QoS 1 and waits for the PUBACK: the message has been routed.
inline void publish_at_least_once(test_support::WireClient& c, const std::string& topic, const std::string& payload,
                                  std::uint16_t packet_id) {
    c.send(test_support::wire::publish_packet(topic, payload, codec::QoS::AtLeastOnce, packet_id));
    EXPECT_EQ(c.expect_a<codec::PubackPacket>().packet_id, packet_id);
}

}  // namespace quenlo::broker::client_handler::test
