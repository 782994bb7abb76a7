// Outbound bridge traffic between a Vantrel started here (in-process) and a
// real mosquitto process as the remote broker, which the tests stop
// (SIGSTOP), resume, kill (SIGKILL) and start again on the same port. Every
// message carries its publisher and sequence number; the remote's
// subscriber counts what is lost, duplicated and out of order.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "broker/bridge/test_bridge_broker.hpp"
#include "broker/client_handler/publish/read_ahead.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "client/mqtt_client.hpp"
#include "client/testing/mosquitto_broker.hpp"
#include "codec/encode.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "test_support/live_heap.hpp"

namespace quenlo::broker::bridge {
namespace {

using namespace std::chrono_literals;
using server::testing::eventually;
using server::testing::TestBroker;
namespace asio = boost::asio;
using testing::kConnection;
using testing::report_of;
using test_support::live_heap_bytes;
using test_support::resident_bytes;

// mosquitto on a port of its own that outlives a kill: stopped, resumed,
// killed and started again on the same port.
class Remote {
public:
    bool start() {
        reserve_port();
        const std::string binary = client::testing::find_mosquitto();
        if (binary.empty()) return false;
        config_ = "/tmp/quenlo-bridge-remote-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".conf";
        // No bound on what waits for a subscriber: the counts are the bridge's alone.
        std::ofstream(config_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n";
        const char* argv[] = {binary.c_str(), "-c", config_.c_str(), nullptr};
        if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
        return eventually([&] {
            asio::io_context io;
            asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
            return !ec;
        }, std::chrono::seconds(10));
    }
    // The port it listens on, chosen before it first starts.
    void reserve_port() {
        if (port_ == 0) port_ = client::testing::free_loopback_port();
    }
    void signal(int sig) { ::kill(pid_, sig); }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    ~Remote() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (!config_.empty()) std::remove(config_.c_str());
    }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string config_;
};

// What one subscriber received, per publisher: "<publisher>:<sequence>".
class Tally {
public:
    void take(std::string_view payload) {
        const auto colon = payload.find(':');
        std::uint32_t seq = 0;
        std::from_chars(payload.data() + colon + 1, payload.data() + payload.size(), seq);
        std::lock_guard lock(mutex_);
        auto& got = by_publisher_[std::string(payload.substr(0, colon))];
        if (!got.seen.insert(seq).second) ++got.duplicated;
        else if (!got.order.empty() && seq < got.order.back()) ++got.reordered;
        got.order.push_back(seq);
        ++received_;
    }
    std::size_t received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // Sequence numbers [0, expected) of this publisher that never came.
    std::size_t lost(const std::string& publisher, std::uint32_t expected) const {
        std::lock_guard lock(mutex_);
        auto it = by_publisher_.find(publisher);
        std::size_t n = 0;
        for (std::uint32_t s = 0; s < expected; ++s) n += it == by_publisher_.end() || !it->second.seen.contains(s);
        return n;
    }
    std::size_t duplicated(const std::string& publisher) const { return get(publisher).duplicated; }
    std::size_t reordered(const std::string& publisher) const { return get(publisher).reordered; }

private:
    struct Received {
        std::set<std::uint32_t> seen;
        std::vector<std::uint32_t> order;
        std::size_t duplicated = 0;
        std::size_t reordered = 0;
    };
    Received get(const std::string& publisher) const {
        std::lock_guard lock(mutex_);
        auto it = by_publisher_.find(publisher);
        return it == by_publisher_.end() ? Received{} : it->second;
    }
    mutable std::mutex mutex_;
    std::map<std::string, Received> by_publisher_;
    std::size_t received_ = 0;
};

// A subscriber of the remote broker, its messages taken in order on the
// client's reading task.
class RemoteSubscriber {
public:
    RemoteSubscriber(runtime::Runtime& rt, std::uint16_t port, const std::string& filter, Tally& tally)
        : rt_(rt), client_(client::MqttClient::with_options(options())) {
        auto connected = rt_.block_on(client_.connect_with_options("mqtt://127.0.0.1:" + std::to_string(port), options()));
        EXPECT_TRUE(connected) << connected.error().to_string();
        auto subscribed = rt_.block_on(client_.subscribe(
            filter, {codec::QoS::AtLeastOnce}, [&tally](codec::PublishPacket p) { tally.take(p.payload.view()); }, true));
        EXPECT_TRUE(subscribed) << subscribed.error().to_string();
    }
    ~RemoteSubscriber() { (void)rt_.block_on(client_.disconnect()); }

private:
    static client::ConnectOptions options() {
        client::ConnectOptions o("remote-subscriber");
        o.reconnect.enabled = false;
        return o;
    }
    runtime::Runtime& rt_;
    client::MqttClient client_;
};

// A local MQTT 3.1.1 publisher that sends QoS 1 messages (or QoS 0) as fast
// as the broker reads them, "<name>:<sequence>" on one topic (then `padding`
// bytes), and counts the PUBACKs.
class Flood {
public:
    Flood(std::uint16_t port, std::string name, codec::QoS qos = codec::QoS::AtLeastOnce, std::size_t padding = 0)
        : name_(std::move(name)), qos_(qos), padding_(padding), socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        codec::ConnectPacket connect;
        connect.protocol_level = 4;
        connect.client_id = name_;
        connect.keep_alive = 600;
        write(connect);
        std::array<std::uint8_t, 4> connack{};
        asio::read(socket_, asio::buffer(connack));
        reader_ = std::thread([this] {
            std::array<std::uint8_t, 4096> acks{};
            boost::system::error_code ec;
            while (!ec) {
                const std::size_t n = socket_.read_some(asio::buffer(acks), ec);
                acked_.fetch_add(n / 4);  // PUBACKs only, 4 bytes each
            }
        });
    }
    ~Flood() {
        boost::system::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        if (writer_.joinable()) writer_.join();
        reader_.join();
    }
    // Sends [first, first + count) in the background, in batches.
    void publish(const std::string& topic, std::uint32_t first, std::uint32_t count) {
        if (writer_.joinable()) writer_.join();
        writer_ = std::thread([this, topic, first, count] {
            std::vector<std::uint8_t> batch;
            for (std::uint32_t i = 0; i < count; ++i) {
                codec::PublishPacket p;
                p.topic = codec::SharedString(topic);
                p.qos = qos_;
                if (qos_ != codec::QoS::AtMostOnce) p.packet_id = static_cast<std::uint16_t>((first + i) % 65535 + 1);
                p.payload = codec::SharedBytes::copy_of(name_ + ":" + std::to_string(first + i) +
                                                        std::string(padding_, ' '));
                (void)codec::encode(codec::Packet(p), codec::ProtocolVersion::V311, batch);
                if (batch.size() > 16384 || i + 1 == count) {
                    boost::system::error_code ec;
                    asio::write(socket_, asio::buffer(batch), ec);
                    if (ec) return;
                    batch.clear();
                }
            }
        });
    }
    std::size_t acked() const { return acked_.load(); }

private:
    void write(const codec::Packet& packet) {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(codec::encode(packet, codec::ProtocolVersion::V311, bytes));
        asio::write(socket_, asio::buffer(bytes));
    }
    std::string name_;
    codec::QoS qos_;
    std::size_t padding_;
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::thread reader_, writer_;
    std::atomic<std::size_t> acked_{0};
};

// Every message of `publisher` in [from, to) came once and in order.
void expect_exact(const Tally& tally, const std::string& publisher, std::uint32_t to, std::uint32_t from = 0) {
    EXPECT_EQ(tally.lost(publisher, to) - from, 0u) << publisher << " lost";
    EXPECT_EQ(tally.duplicated(publisher), 0u) << publisher << " duplicated";
    EXPECT_EQ(tally.reordered(publisher), 0u) << publisher << " reordered";
}

config::BridgeConfig bridge_to(const Remote& remote, std::string pattern, config::QoS qos = config::QoS::AtLeastOnce) {
    auto c = testing::quick_bridge_config("out", "out-bridge", remote.address());
    c.topics = {{std::move(pattern), config::TopicDirection::out, qos, {}, {}}};
    return c;
}

std::size_t count_events(const log::Capture& logs, log::Level level, std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.level == level && e.message.find(text) != std::string::npos;
    return n;
}

struct Bridged {
    Remote remote;
    TestBroker local;
    std::uint16_t local_port = 0;

    bool start(const std::function<void(config::BridgeConfig&)>& adjust = {}, bool remote_up = true) {
        if (remote_up && !remote.start()) return false;
        remote.reserve_port();
        auto bridge = bridge_to(remote, "b1/#");
        if (adjust) adjust(bridge);
        auto c = server::testing::loopback_config();
        c.bridges = {bridge};
        if (!local.start(c)) return false;
        local_port = local.port(server::ListenerKind::Tcp);
        return !remote_up || eventually([&] { return report_of(local).status.connected; });
    }
};

class BridgeOutbound : public ::testing::Test {
protected:
    void SetUp() override {
        }
    // The bridge connected, and a subscriber of the remote for all it forwards.
    void connect_with_subscriber() {
        ASSERT_TRUE(b.start());
        subscriber.emplace(rt, b.remote.port(), "b1/#", tally);
    }

    Bridged b;
    runtime::Runtime rt{2};
    Tally tally;
    std::optional<RemoteSubscriber> subscriber;
};

// Two publishers flood a bridged topic while the remote broker reads
// nothing: the bridge keeps the remote's window in flight, queues up to its
// bound and then holds the publishers back. Nothing acknowledged is lost,
// nothing comes twice or out of order, and memory stays bounded.
TEST_F(BridgeOutbound, AFloodIntoAStoppedRemoteHoldsPublishersBackAndLosesNothing) {
    connect_with_subscriber();
    Flood p1(b.local_port, "p1"), p2(b.local_port, "p2");

    const std::size_t idle = resident_bytes();
    std::size_t peak = idle;
    constexpr std::uint32_t kEach = 36000;  // together past the 65 535 packet identifiers of one client
    b.remote.signal(SIGSTOP);
    p1.publish("b1/a", 0, kEach);
    p2.publish("b1/b", 0, kEach);
    // Until the publishers are held back (or all is acknowledged), short of
    // the time after which publishers stop waiting for a remote that reads nothing.
    const auto until = std::chrono::steady_clock::now() + 8s;
    auto last_move = std::chrono::steady_clock::now();
    for (std::size_t acked = 0; std::chrono::steady_clock::now() < until;) {
        peak = std::max(peak, resident_bytes());
        if (const std::size_t now = p1.acked() + p2.acked(); now != acked) {
            acked = now;
            last_move = std::chrono::steady_clock::now();
        }
        if (acked == 2 * kEach || std::chrono::steady_clock::now() - last_move > 1s) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(p1.acked() + p2.acked(), 2 * kEach) << "the publishers were held back";
    b.remote.signal(SIGCONT);
    ASSERT_TRUE(eventually([&] {
        peak = std::max(peak, resident_bytes());
        return tally.received() >= 2 * kEach;
    }, 120s)) << tally.received();
    EXPECT_EQ(p1.acked() + p2.acked(), 2 * kEach);
    expect_exact(tally, "p1", kEach);
    expect_exact(tally, "p2", kEach);
    RecordProperty("rss_growth_bytes", std::to_string(peak - idle));
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow and quarantine say nothing of the broker's own memory
    EXPECT_LE(peak - idle, std::size_t{64} << 20) << "resident bytes above the idle broker";
#endif
}

// The remote broker dies (SIGKILL) with messages in flight that it never
// acknowledged; once it is back, every one of them arrives, once, in order.
TEST_F(BridgeOutbound, MessagesInFlightWhenTheRemoteIsKilledArriveAfterItComesBack) {
    log::Capture logs(log::Level::Warn);
    ASSERT_TRUE(b.start([](config::BridgeConfig& c) {
        // Attempts a second apart: time to bring the remote back and
        // subscribe there before the bridge returns.
        c.first_retry_delay = config::Duration::from_secs(1);
        c.initial_reconnect_delay = config::Duration::from_secs(1);
        c.max_reconnect_delay = config::Duration::from_secs(1);
    }));
    Flood publisher(b.local_port, "p");
    subscriber.emplace(rt, b.remote.port(), "b1/#", tally);
    publisher.publish("b1/t", 0, 20);
    ASSERT_TRUE(eventually([&] { return tally.received() == 20; }));
    b.remote.signal(SIGSTOP);
    publisher.publish("b1/t", 20, 100);
    ASSERT_TRUE(eventually([&] { return publisher.acked() == 120; }));
    b.remote.kill();
    subscriber.reset();
    ASSERT_TRUE(eventually([&] { return count_events(logs, log::Level::Warn, "Bridge 'out' connection attempt") > 0; }));
    ASSERT_TRUE(b.remote.start());
    Tally after;
    RemoteSubscriber back(rt, b.remote.port(), "b1/#", after);
    ASSERT_TRUE(eventually([&] { return after.received() >= 100; })) << after.received();
    std::this_thread::sleep_for(300ms);  // for a copy that should not come
    EXPECT_EQ(after.received(), 100u);
    expect_exact(after, "p", 120, 20);
}

// With the remote unreachable, only what an outbound mapping takes waits
// for it, and a queue that overflows says so once, not once per message.
TEST_F(BridgeOutbound, WhileTheRemoteIsDownOnlyMappedMessagesWaitAndOverflowWarnsOnce) {
    log::Capture logs(log::Level::Info);
    ASSERT_TRUE(b.start({}, /*remote_up=*/false));
    ASSERT_TRUE(eventually([&] { return report_of(b.local).status.last_error.has_value(); }));
    Flood publisher(b.local_port, "p");
    publisher.publish("b1/kept", 0, 10);
    ASSERT_TRUE(eventually([&] { return publisher.acked() == 10; }));
    publisher.publish("elsewhere/t", 10, 1000);  // no mapping takes these
    ASSERT_TRUE(eventually([&] { return publisher.acked() == 1010; }));
    EXPECT_EQ(report_of(b.local).pending, 10u);

    publisher.publish("b1/over", 1010, 1100);  // 110 past the bound
    ASSERT_TRUE(eventually([&] { return publisher.acked() == 2110; }));
    EXPECT_EQ(report_of(b.local).pending, 1000u);
    EXPECT_EQ(count_events(logs, log::Level::Warn, "pending message queue full"), 1u);
}

// One publisher's messages on one topic reach the remote in their order.
TEST_F(BridgeOutbound, OnePublishersMessagesKeepTheirOrder) {
    connect_with_subscriber();
    Flood publisher(b.local_port, "p");
    publisher.publish("b1/t", 0, 2000);
    ASSERT_TRUE(eventually([&] { return tally.received() >= 2000; })) << tally.received();
    expect_exact(tally, "p", 2000);
}

// QoS 0 through a bridge whose remote has stopped reading: its publishers
// wait for it only briefly, then its copies are dropped and local
// subscribers of the topic go on receiving everything, long before the
// remote reads again.
TEST_F(BridgeOutbound, AStoppedRemoteHoldsQoS0PublishersBackOnlyBriefly) {
    ASSERT_TRUE(b.start([](config::BridgeConfig& c) { c.topics[0].qos = config::QoS::AtMostOnce; }));
    Tally local;
    RemoteSubscriber local_subscriber(rt, b.local_port, "b1/#", local);
    b.remote.signal(SIGSTOP);
    // 6 MB: more than the remote's socket and the bridge's queue take.
    constexpr std::uint32_t kCount = 6000;
    Flood publisher(b.local_port, "p", codec::QoS::AtMostOnce, 1000);
    publisher.publish("b1/t", 0, kCount);
    // Short of the time after which publishers stop waiting for a remote
    // that reads nothing at all.
    EXPECT_TRUE(eventually([&] { return local.received() >= kCount; }, 8s)) << local.received();
    b.remote.signal(SIGCONT);
    expect_exact(local, "p", kCount);
}

// A remote that acknowledges nothing: the window holds the rest back, one
// warning says so, no line per message; once it answers, all arrive.
TEST_F(BridgeOutbound, ARemoteThatAcknowledgesNothingIsWarnedAboutOnce) {
    log::Capture logs(log::Level::Warn);
    connect_with_subscriber();
    Flood publisher(b.local_port, "p");
    b.remote.signal(SIGSTOP);
    publisher.publish("b1/t", 0, 200);
    ASSERT_TRUE(eventually([&] {
        return count_events(logs, log::Level::Warn, "Bridge 'out': the remote broker has acknowledged nothing") > 0;
    }, 30s));
    std::this_thread::sleep_for(1500ms);  // past the engine client's own 10 s wait for an acknowledgement
    EXPECT_EQ(count_events(logs, log::Level::Warn, "Bridge 'out': the remote broker has acknowledged nothing"), 1u);
    EXPECT_EQ(count_events(logs, log::Level::Error, ""), 0u);
    b.remote.signal(SIGCONT);
    ASSERT_TRUE(eventually([&] { return tally.received() >= 200; })) << tally.received();
    expect_exact(tally, "p", 200);
}


// Publishers of large messages held back by a bridge whose remote reads
// nothing keep only a bounded read-ahead each: what the broker holds stays
// within its bounds however many of them there are. The broker's own count
// of what its held connections read ahead, the process's live heap, and (when
// the allocator is the plain one) its resident memory all say so.
TEST(BridgeHeldPublishers, PublishersOfLargeMessagesKeepABoundedReadAheadEach) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    constexpr std::size_t kPadding = 16 * 1024;
    for (const std::size_t publishers : {std::size_t{4}, std::size_t{16}}) {
        SCOPED_TRACE(std::to_string(publishers) + " publishers");
        Bridged bridged;
        if (!bridged.start()) GTEST_SKIP() << "mosquitto is not installed";
        const auto stats = bridged.local.broker().stats();
        const std::size_t idle_heap = live_heap_bytes();
        const std::size_t idle = resident_bytes();
        std::size_t peak_heap = idle_heap, peak = idle;
        bridged.remote.signal(SIGSTOP);
        std::vector<std::unique_ptr<Flood>> floods;
        for (std::size_t i = 0; i < publishers; ++i) {
            floods.push_back(std::make_unique<Flood>(bridged.local_port, "p" + std::to_string(i),
                                                     codec::QoS::AtLeastOnce, kPadding));
            // Far more than the bridge queues and the sockets buffer: each is held back.
            floods.back()->publish("b1/" + std::to_string(i), 0, 2500);
        }
        // Until every publisher is held back: no PUBACK for a second.
        const auto until = std::chrono::steady_clock::now() + 30s;
        auto last_move = std::chrono::steady_clock::now();
        for (std::size_t acked = 0; std::chrono::steady_clock::now() < until;) {
            peak_heap = std::max(peak_heap, live_heap_bytes());
            peak = std::max(peak, resident_bytes());
            std::size_t now = 0;
            for (const auto& f : floods) now += f->acked();
            if (now != acked) {
                acked = now;
                last_move = std::chrono::steady_clock::now();
            }
            if (std::chrono::steady_clock::now() - last_move > 1s) break;
            std::this_thread::sleep_for(10ms);
        }
        const std::size_t kept = stats->read_ahead_peak.load();
        RecordProperty("read_ahead_peak_bytes_" + std::to_string(publishers), std::to_string(kept));
        RecordProperty("heap_growth_bytes_" + std::to_string(publishers), std::to_string(peak_heap - idle_heap));
        EXPECT_GT(kept, 0u) << "the publishers were held back with packets read ahead";
        // Each: its bound, and the one packet that may pass it.
        EXPECT_LE(kept, publishers * (client_handler::publish::ReadAhead::kMaxBytes + 2 * kPadding));
        EXPECT_LE(peak_heap - idle_heap, 64 * kMiB) << "live heap above the idle broker";
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow and quarantine say nothing of the broker's own memory
        EXPECT_LE(peak - idle, 64 * kMiB) << "resident bytes above the idle broker";
#endif
        bridged.remote.signal(SIGCONT);
        floods.clear();
    }
}

}  // namespace
}  // namespace quenlo::broker::bridge
