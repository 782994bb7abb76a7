// Token logins by a real client library: paho presents a token as the
// CONNECT's Authentication Data to connection tasks served on loopback, and
// the identity the token names is the one the broker stamps on the client's
// messages.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "broker/auth/test_temp_dir.hpp"
#include "broker/auth_mechanisms/jwt/jwt_provider.hpp"
#include "broker/auth_mechanisms/jwt/testing/token_builder.hpp"
#include "broker/client_handler/handler_test_support.hpp"
#include "broker/client_handler/loopback_acceptor.hpp"
#include "test_support/output_of.hpp"
#include "transport/tcp/tcp_stream.hpp"

namespace quenlo::broker::client_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::LoopbackAcceptor;

using test_support::output_of;

// Prints the CONNACK's reason code and Authentication Method and, once
// connected, the sender identity on a message the client sent itself.
constexpr std::string_view kPahoScript = R"PY(
import sys, threading
import paho.mqtt.client as mqtt
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes
port, token = int(sys.argv[1]), sys.argv[2]
out, connected, subscribed, got = [], threading.Event(), threading.Event(), threading.Event()
def on_connect(c, u, flags, rc, props):
    if connected.is_set(): return
    out.append(str(rc.value if hasattr(rc, "value") else rc))
    out.append(getattr(props, "AuthenticationMethod", "-"))
    connected.set()
def on_subscribe(c, u, mid, codes, props): subscribed.set()
def on_message(c, u, m):
    out.append(dict(getattr(m.properties, "UserProperty", [])).get("x-mqtt-sender", "-"))
    got.set()
c = mqtt.Client(client_id="paho-jwt", protocol=mqtt.MQTTv5)
c.on_connect, c.on_subscribe, c.on_message = on_connect, on_subscribe, on_message
props = Properties(PacketTypes.CONNECT)
props.AuthenticationMethod = "JWT"
props.AuthenticationData = token.encode()
c.connect("127.0.0.1", port, 30, properties=props)
c.loop_start()
connected.wait(10)
if out and out[0] == "0":
    c.subscribe("jwt/echo", qos=1)
    subscribed.wait(10)
    c.publish("jwt/echo", "hi", qos=1)
    got.wait(10)
    c.disconnect()
c.loop_stop()
print(" ".join(out) if out else "no CONNACK")
)PY";

// Runs the script once per token and compares its printed line. The accepted token has to travel
// the whole way: from the CONNECT through the provider to the sender property on a message the
// client receives back from its own subscription.
TEST(EnhancedAuthLoopback, PahoLogsInWithATokenAndActsUnderItsSubject) {
    auth::testing::TempDir dir;
    const auto script = dir.write("jwt_login.py", std::string(kPahoScript));
    // Forty bytes, which is above the 32 that HS256 asks of a key as a minimum.
    const std::string secret(40, 'k');
    test::TestBroker broker;
    broker.ctx.auth = std::make_shared<auth_mechanisms::jwt::JwtAuthProvider>(
        auth_mechanisms::jwt::JwtVerificationKey{config::JwtAlgorithm::HS256, {secret.begin(), secret.end()}},
        "https://idp.example", "mqtt", 30);
    LoopbackAcceptor server(broker);

    // The provider is built without a clock of its own choosing, so the expiry times are set
    // around the real time. Ten minutes to either side leaves room for a slow run.
    const std::uint64_t now = time::system_clock().unix_secs();
    const std::string header = R"({"alg":"HS256","typ":"JWT"})";
    // The doubled braces are fmt's way of writing literal braces around the JSON object.
    auto claims = [](std::uint64_t exp, std::string_view audience) {
        return fmt::format(R"({{"sub":"device-7","exp":{},"iss":"https://idp.example","aud":"{}"}})", exp, audience);
    };
    using auth_mechanisms::jwt::testing::sign_hs256;
    // The first token is good and each of the others spoils one thing: expiry, audience, signing
    // key. 135 is 0x87, the reason code Not authorized. The "-" stands for the missing
    // Authentication Method, and there is no third field because the script subscribes only after
    // a "0".
    const std::pair<std::string, std::string> cases[] = {
        {sign_hs256(header, claims(now + 600, "mqtt"), secret), "0 JWT device-7\n"},
        {sign_hs256(header, claims(now - 600, "mqtt"), secret), "135 -\n"},
        {sign_hs256(header, claims(now + 600, "web"), secret), "135 -\n"},
        {sign_hs256(header, claims(now + 600, "mqtt"), secret + "x"), "135 -\n"},
    };
    for (const auto& [token, expected] : cases) {
        // The token can stand unquoted in the command, since its parts are base64url text joined
        // by dots and hold no spaces. The timeout ends a client that hangs. The expected text
        // includes the newline that print adds.
        EXPECT_EQ(output_of("timeout 30 /usr/bin/python3 " + script.string() + " " + std::to_string(server.port()) +
                            " " + token),
                  expected);
    }
}

}  // namespace
}  // namespace quenlo::broker::client_handler
