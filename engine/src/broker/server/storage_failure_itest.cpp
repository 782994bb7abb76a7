// The whole broker over a file store that cannot take a write: a full disk
// (a 1 MiB tmpfs filled up) or a read-only one (the tmpfs remounted read-only).
// A raw client publishes what must be stored (a retained message, a copy for
// an offline subscriber, the in-flight record of QoS 2) and must never be
// told the message is safe.
#include "broker/server/mqtt_broker.hpp"
#include "broker/server/testing/test_broker.hpp"
#include "broker/storage/test_dir.hpp"
#include "log/log.hpp"
#include "test_support/small_tmpfs.hpp"
#include "test_support/write_gate.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenlo::broker::server {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestBroker;
using Bytes = std::vector<std::uint8_t>;
using test_support::SmallTmpfs;

constexpr std::string_view kStorageTarget = "quenlo::broker::storage::file_backend";

Bytes with_length(std::uint8_t first, const Bytes& body) {
    Bytes packet = {first, static_cast<std::uint8_t>(body.size())};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

void append_text(Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

void send_bytes(RawClient& client, const Bytes& packet) { boost::asio::write(client.socket(), boost::asio::buffer(packet)); }

// Clean start 0; under MQTT 5.0 a session that outlives the connection by 300 s.
void connect_persistent(RawClient& client, std::string_view client_id, bool v5 = true) {
    Bytes body = v5 ? Bytes{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x00, 0x00, 0x3c, 0x05, 0x11, 0x00, 0x00, 0x01, 0x2c}
                    : Bytes{0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x00, 0x00, 0x3c};
    append_text(body, client_id);
    send_bytes(client, with_length(0x10, body));
}

// A persistent subscriber "sub" to "t" at QoS 1 that has gone away: what is
// published on "t" must be stored for it.
void leave_offline_subscriber(TestBroker& broker, std::uint16_t port) {
    RawClient subscriber(port);
    connect_persistent(subscriber, "sub");
    ASSERT_TRUE(subscriber.read_packet());  // CONNACK
    Bytes subscribe = {0x00, 0x01, 0x00};
    append_text(subscribe, "t");
    subscribe.push_back(0x01);
    send_bytes(subscriber, with_length(0x82, subscribe));
    ASSERT_TRUE(subscriber.read_packet());  // SUBACK
    send_bytes(subscriber, {0xE0, 0x00});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (broker.broker().stats()->clients_connected.load() != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(5ms);
    }
}

// A broker on the File backend with its store on `disk`.
config::BrokerConfig file_store_on(const SmallTmpfs& disk) {
    config::BrokerConfig config = testing::loopback_config();
    config.storage_config.enable_persistence = true;
    config.storage_config.backend = config::StorageBackend::File;
    config.storage_config.base_dir = disk.dir();
    return config;
}

// A broker on the Memory backend that keeps its retained messages in a
// snapshot on `disk`.
config::BrokerConfig retained_snapshot_on(const SmallTmpfs& disk) {
    config::BrokerConfig config = testing::loopback_config();
    config.storage_config.enable_persistence = true;
    config.storage_config.backend = config::StorageBackend::Memory;
    config.storage_config.persist_retained_only = true;
    config.storage_config.base_dir = disk.dir();
    return config;
}

Bytes publish_packet(bool v5, std::uint8_t qos, bool retain, std::uint16_t packet_id, std::string_view topic) {
    Bytes body;
    append_text(body, topic);
    body.push_back(static_cast<std::uint8_t>(packet_id >> 8));
    body.push_back(static_cast<std::uint8_t>(packet_id));
    if (v5) body.push_back(0x00);  // no properties
    for (char c : std::string_view("hello")) body.push_back(static_cast<std::uint8_t>(c));
    return with_length(static_cast<std::uint8_t>(0x30 | (qos << 1) | (retain ? 1 : 0)), body);
}

// A broker on the File backend whose store is a small tmpfs; skipped, with
// the reason, where no such tmpfs can be mounted.
template <class Param>
class BrokerOnSmallTmpfs : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for the store";
        disk_.emplace(dir_ / "store");
        if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the store here: " << disk_->error();
        ASSERT_TRUE(broker_.start(file_store_on(*disk_)));
        port_ = broker_.port(ListenerKind::Tcp);
    }

    storage::testing::TestDir dir_;
    std::optional<SmallTmpfs> disk_;
    TestBroker broker_;
    std::uint16_t port_ = 0;
};

enum class Fault { Full, ReadOnly };
enum class Stored { Retained, OfflineCopy, QoS2InFlight };

struct Case {
    const char* name;
    Fault fault;
    Stored stored;
    bool v5;
    int reason;  // of the PUBACK/PUBREC; -1: the connection closes instead
};

class StorageFailure : public BrokerOnSmallTmpfs<Case> {};

TEST_P(StorageFailure, PublisherIsNeverToldAFailedWriteSucceeded) {
    const Case& c = GetParam();
    SmallTmpfs& disk = *disk_;
    const std::uint16_t port = port_;

    if (c.stored == Stored::OfflineCopy) {
        leave_offline_subscriber(broker_, port);
        if (HasFatalFailure()) return;
    }

    if (c.fault == Fault::Full) {
        disk.fill();
    } else if (!disk.make_read_only()) {
        GTEST_SKIP() << "cannot remount the store read-only: " << disk.error();
    }

    log::Capture capture(log::Level::Info);
    RawClient publisher(port);
    publisher.send_connect("pub", c.v5);
    ASSERT_TRUE(publisher.read_packet());  // CONNACK

    const std::uint8_t qos = c.stored == Stored::QoS2InFlight ? 2 : 1;
    const bool retain = c.stored == Stored::Retained;
    const std::uint8_t ack_type = qos == 2 ? 0x50 : 0x40;
    const int tries = c.reason < 0 ? 1 : 3;
    for (int i = 0; i < tries; ++i) {
        const auto packet_id = static_cast<std::uint16_t>(10 + i);
        send_bytes(publisher, publish_packet(c.v5, qos, retain, packet_id, "t"));
        auto answer = publisher.read_packet();
        if (c.reason < 0) {
            EXPECT_FALSE(answer) << "3.1.1 has no failure code: the connection ends";
            continue;
        }
        ASSERT_TRUE(answer) << "no acknowledgement";
        EXPECT_EQ((*answer)[0], ack_type);
        EXPECT_EQ(((*answer)[2] << 8) | (*answer)[3], packet_id);
        ASSERT_GT(answer->size(), 4u) << "acknowledged as success";
        EXPECT_EQ((*answer)[4], c.reason);
    }

    // One line for the whole burst, with the file and the system's error.
    const std::string system_error = std::strerror(c.fault == Fault::Full ? ENOSPC : EROFS);
    std::vector<std::string> storage_errors;
    for (const auto& e : capture.events())
        if (e.level == log::Level::Error && e.target == kStorageTarget) storage_errors.push_back(e.message);
    ASSERT_EQ(storage_errors.size(), 1u);
    EXPECT_NE(storage_errors[0].find("Failed to write storage file " + disk.dir().string() + "/"), std::string::npos)
        << storage_errors[0];
    EXPECT_NE(storage_errors[0].find(system_error), std::string::npos) << storage_errors[0];

    // Nothing half-written is left behind.
    for (const auto& e : std::filesystem::recursive_directory_iterator(disk.dir()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();

    if (c.fault == Fault::Full && c.reason >= 0) {
        // Room again: the next message is taken, and the log says the burst ended.
        disk.unfill();
        send_bytes(publisher, publish_packet(c.v5, qos, retain, 20, "t"));
        auto answer = publisher.read_packet();
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)[0], ack_type);
        EXPECT_TRUE(answer->size() == 4 || (*answer)[4] == 0x00);
        EXPECT_TRUE(capture.any_contains("Storage writes succeed again after "));
    }
}

INSTANTIATE_TEST_SUITE_P(
    FullOrReadOnlyStore, StorageFailure,
    ::testing::Values(Case{"RetainedOnFullDisk", Fault::Full, Stored::Retained, true, 0x97},
                      Case{"RetainedOnReadOnlyDisk", Fault::ReadOnly, Stored::Retained, true, 0x80},
                      Case{"OfflineCopyOnFullDisk", Fault::Full, Stored::OfflineCopy, true, 0x97},
                      Case{"OfflineCopyOnReadOnlyDisk", Fault::ReadOnly, Stored::OfflineCopy, true, 0x80},
                      Case{"OfflineCopyOnFullDiskMqtt311", Fault::Full, Stored::OfflineCopy, false, -1},
                      Case{"RetainedOnReadOnlyDiskMqtt311", Fault::ReadOnly, Stored::Retained, false, -1},
                      Case{"QoS2OnFullDisk", Fault::Full, Stored::QoS2InFlight, true, 0x97}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// QoS 2 stores the message when the PUBREL comes. A failed write there is no
// PUBCOMP: MQTT 5.0 gets a DISCONNECT with the reason, MQTT 3.1.1 loses the
// connection, and the in-flight record stays for the PUBREL of the next
// connection, which delivers the message once the store takes writes again.
struct PubrelCase {
    const char* name;
    Fault fault;
    bool v5;
    int reason;  // of the DISCONNECT; -1: the connection closes without one
};

class StorageFailureAtPubrel : public BrokerOnSmallTmpfs<PubrelCase> {};

TEST_P(StorageFailureAtPubrel, SendsNoPubcompAndKeepsTheInFlightRecord) {
    const PubrelCase& c = GetParam();
    SmallTmpfs& disk = *disk_;
    const std::uint16_t port = port_;
    leave_offline_subscriber(broker_, port);
    if (HasFatalFailure()) return;

    constexpr std::uint16_t kPacketId = 7;
    const Bytes pubrel = {0x62, 0x02, 0x00, kPacketId};
    {
        RawClient publisher(port);
        connect_persistent(publisher, "pub", c.v5);
        ASSERT_TRUE(publisher.read_packet());  // CONNACK
        send_bytes(publisher, publish_packet(c.v5, 2, false, kPacketId, "t"));
        auto pubrec = publisher.read_packet();
        ASSERT_TRUE(pubrec);
        ASSERT_EQ((*pubrec)[0], 0x50);
        ASSERT_TRUE(pubrec->size() == 4 || (*pubrec)[4] == 0x00) << "the in-flight record was not stored";

        if (c.fault == Fault::Full) {
            disk.fill();
        } else if (!disk.make_read_only()) {
            GTEST_SKIP() << "cannot remount the store read-only: " << disk.error();
        }
        send_bytes(publisher, pubrel);
        auto answer = publisher.read_packet();
        if (c.reason >= 0) {
            ASSERT_TRUE(answer) << "no DISCONNECT";
            EXPECT_EQ((*answer)[0], 0xE0) << "not a DISCONNECT: " << int((*answer)[0]);
            ASSERT_GT(answer->size(), 2u);
            EXPECT_EQ((*answer)[2], c.reason);
            answer = publisher.read_packet();
        }
        EXPECT_FALSE(answer) << "the connection goes on, packet " << int((*answer)[0]);
    }

    if (c.fault == Fault::Full) {
        disk.unfill();
    } else {
        ASSERT_TRUE(disk.make_writable()) << disk.error();
    }
    RawClient again(port);
    connect_persistent(again, "pub", c.v5);
    auto connack = again.read_packet();
    ASSERT_TRUE(connack);
    EXPECT_EQ((*connack)[2] & 0x01, 1) << "the publisher's session is gone";
    send_bytes(again, pubrel);
    auto pubcomp = again.read_packet();
    ASSERT_TRUE(pubcomp);
    EXPECT_EQ((*pubcomp)[0], 0x70);
    EXPECT_EQ(((*pubcomp)[2] << 8) | (*pubcomp)[3], kPacketId);
    EXPECT_TRUE(pubcomp->size() == 4 || (*pubcomp)[4] == 0x00) << "reason " << int((*pubcomp)[4]);

    RawClient subscriber(port);
    connect_persistent(subscriber, "sub");
    ASSERT_TRUE(subscriber.read_packet());  // CONNACK
    auto delivered = subscriber.read_packet();
    ASSERT_TRUE(delivered) << "the message was lost";
    EXPECT_EQ((*delivered)[0] & 0xF0, 0x30);
}

INSTANTIATE_TEST_SUITE_P(FullOrReadOnlyStore, StorageFailureAtPubrel,
                         ::testing::Values(PubrelCase{"FullDisk", Fault::Full, true, 0x97},
                                           PubrelCase{"ReadOnlyDisk", Fault::ReadOnly, true, 0x80},
                                           PubrelCase{"FullDiskMqtt311", Fault::Full, false, -1}),
                         [](const ::testing::TestParamInfo<PubrelCase>& info) { return std::string(info.param.name); });

// A session that outlives its connection is on disk before the CONNACK. On a
// full disk the CONNECT is refused and told so: MQTT 5.0 with 0x97, MQTT 3.1.1
// with its "server unavailable" code, then the connection closes. One log line
// for every attempt together; with room again the client is taken.
class StorageFailureAtConnect : public BrokerOnSmallTmpfs<bool> {};

TEST_P(StorageFailureAtConnect, PersistentConnectIsRefusedWithACode) {
    const bool v5 = GetParam();
    disk_->fill();
    log::Capture capture(log::Level::Info);
    for (int attempt = 0; attempt < 3; ++attempt) {
        RawClient client(port_);
        connect_persistent(client, "kept", v5);
        auto connack = client.read_packet();
        ASSERT_TRUE(connack) << "no CONNACK";
        EXPECT_EQ((*connack)[0], 0x20);
        EXPECT_EQ((*connack)[3], v5 ? 0x97 : 3);
        EXPECT_FALSE(client.read_packet()) << "the connection goes on";
    }
    std::size_t storage_errors = 0;
    for (const auto& e : capture.events())
        if (e.level == log::Level::Error && e.target == kStorageTarget) ++storage_errors;
    EXPECT_EQ(storage_errors, 1u);

    disk_->unfill();
    RawClient client(port_);
    connect_persistent(client, "kept", v5);
    auto connack = client.read_packet();
    ASSERT_TRUE(connack);
    EXPECT_EQ((*connack)[3], 0x00);
}

INSTANTIATE_TEST_SUITE_P(FullDisk, StorageFailureAtConnect, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Mqtt5" : "Mqtt311");
                         });

// On a full disk the owner of a stored session still gets in, also after a
// restart: clean start 0 resumes the session, and its queue is delivered,
// which is what frees space. Only a session that would be new is refused.
class StorageFailureAtResume : public BrokerOnSmallTmpfs<bool> {};

TEST_P(StorageFailureAtResume, StoredSessionIsResumedAndItsQueueDelivered) {
    const bool v5 = GetParam();
    leave_offline_subscriber(broker_, port_);
    if (HasFatalFailure()) return;
    {
        RawClient publisher(port_);
        publisher.send_connect("pub", true);
        ASSERT_TRUE(publisher.read_packet());  // CONNACK
        for (std::uint16_t id = 1; id <= 3; ++id) {
            send_bytes(publisher, publish_packet(true, 1, false, id, "t"));
            auto puback = publisher.read_packet();
            ASSERT_TRUE(puback);
            ASSERT_TRUE(puback->size() == 4 || (*puback)[4] == 0x00) << "not queued";
        }
    }
    disk_->fill();
    broker_.drop();
    TestBroker restarted;
    ASSERT_TRUE(restarted.start(file_store_on(*disk_)));
    const std::uint16_t port = restarted.port(ListenerKind::Tcp);

    RawClient newcomer(port);
    connect_persistent(newcomer, "newcomer", v5);
    auto refused = newcomer.read_packet();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)[3], v5 ? 0x97 : 3);

    RawClient owner(port);
    connect_persistent(owner, "sub", v5);
    auto connack = owner.read_packet();
    ASSERT_TRUE(connack) << "no CONNACK";
    EXPECT_EQ((*connack)[0], 0x20);
    EXPECT_EQ((*connack)[2], 0x01) << "session not present";
    EXPECT_EQ((*connack)[3], 0x00) << "refused";
    for (int i = 0; i < 3; ++i) {
        auto delivered = owner.read_packet();
        ASSERT_TRUE(delivered) << "queued message " << i << " not delivered";
        EXPECT_EQ((*delivered)[0] & 0xF0, 0x30);
        send_bytes(owner, {0x40, 0x02, (*delivered)[5], (*delivered)[6]});  // PUBACK: after the topic "t"
    }
    // Taken from the disk: the queue's files are gone.
    const auto queue = disk_->dir() / "queues" / "sub";
    EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists(queue) || std::filesystem::is_empty(queue); }));
}

INSTANTIATE_TEST_SUITE_P(FullDisk, StorageFailureAtResume, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Mqtt5" : "Mqtt311");
                         });

// The retained snapshot (a memory store keeping only retained messages) on a
// full disk: the message is taken, as the store is memory, but the snapshot
// written at the stop fails. The log says so at ERROR, with the file and the
// system's cause.
TEST(RetainedSnapshotOnAFullDisk, FailedWriteAtStopIsLoggedWithTheFileAndTheCause) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for the store";
    storage::testing::TestDir dir;
    SmallTmpfs disk(dir / "store");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the store here: " << disk.error();
    TestBroker broker;
    ASSERT_TRUE(broker.start(retained_snapshot_on(disk)));

    RawClient publisher(broker.port(ListenerKind::Tcp));
    publisher.send_connect("pub", true);
    ASSERT_TRUE(publisher.read_packet());  // CONNACK
    disk.fill();
    send_bytes(publisher, publish_packet(true, 1, true, 1, "keep/me"));
    auto puback = publisher.read_packet();
    ASSERT_TRUE(puback);
    EXPECT_TRUE(puback->size() == 4 || (*puback)[4] == 0x00);

    log::Capture capture(log::Level::Warn);
    broker.stop();
    const std::string file = (disk.dir() / "retained" / "snapshot-b.json").string();
    std::vector<std::string> errors;
    for (const auto& e : capture.events())
        if (e.level == log::Level::Error && e.message.find(file) != std::string::npos) errors.push_back(e.message);
    ASSERT_EQ(errors.size(), 1u) << "no ERROR names " << file;
    EXPECT_NE(errors[0].find(std::strerror(ENOSPC)), std::string::npos) << errors[0];
}

// MQTT 5.0 PUBLISH of `payload` retained on `topic` at QoS 1, then its PUBACK
// (an empty payload clears the topic).
void publish_retained(RawClient& client, std::uint16_t packet_id, std::string_view topic, std::string_view payload) {
    Bytes body;
    append_text(body, topic);
    body.push_back(static_cast<std::uint8_t>(packet_id >> 8));
    body.push_back(static_cast<std::uint8_t>(packet_id));
    body.push_back(0x00);
    body.insert(body.end(), payload.begin(), payload.end());
    send_bytes(client, with_length(0x33, body));
    auto puback = client.read_packet();
    ASSERT_TRUE(puback && (*puback)[0] == 0x40) << topic;
}

// The retained messages a new subscriber to `filter` gets: topic to payload.
// A PINGREQ sent after the SUBSCRIBE is answered once they have all been sent.
std::map<std::string, std::string> retained_for_new_subscriber(std::uint16_t port, std::string_view filter) {
    RawClient client(port);
    client.send_connect("probe", true);
    EXPECT_TRUE(client.read_packet());  // CONNACK
    Bytes subscribe = {0x00, 0x01, 0x00};
    append_text(subscribe, filter);
    subscribe.push_back(0x00);
    send_bytes(client, with_length(0x82, subscribe));
    send_bytes(client, {0xC0, 0x00});
    std::map<std::string, std::string> got;
    while (auto packet = client.read_packet()) {
        if ((*packet)[0] == 0xD0) return got;
        if (((*packet)[0] & 0xF0) != 0x30) continue;
        const std::size_t topic_length = (std::size_t{(*packet)[2]} << 8) | (*packet)[3];
        // QoS 0: no packet identifier; properties shorter than 128 bytes.
        const std::size_t properties_at = 4 + topic_length;
        const std::size_t payload_at = properties_at + 1 + (*packet)[properties_at];
        got[std::string(packet->begin() + 4, packet->begin() + 4 + static_cast<std::ptrdiff_t>(topic_length))] =
            std::string(packet->begin() + static_cast<std::ptrdiff_t>(payload_at), packet->end());
    }
    ADD_FAILURE() << "no PINGRESP";
    return got;
}

// A broker whose snapshot cannot be written at its stop keeps its retained
// messages for its owner, and a broker built with them starts where it ended
// (a topic it cleared stays cleared, though the snapshot on disk still holds
// it), with the same store once the disk has room again, or with none.
TEST(RetainedSnapshotOnAFullDisk, ABrokerBuiltWithWhatTheStoppedOneHeldStartsWhereItEnded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for the store";
    storage::testing::TestDir dir;
    SmallTmpfs disk(dir / "store");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the store here: " << disk.error();
    using Messages = std::map<std::string, std::string>;

    std::shared_ptr<const storage::RetainedMap> unsaved;
    {
        TestBroker first;
        ASSERT_TRUE(first.start(retained_snapshot_on(disk)));
        RawClient publisher(first.port(ListenerKind::Tcp));
        publisher.send_connect("pub", true);
        ASSERT_TRUE(publisher.read_packet());
        publish_retained(publisher, 1, "keep/1", "one");
        publish_retained(publisher, 2, "keep/2", "two");
        first.stop();
        ASSERT_TRUE(first.outcome() && *first.outcome());
        EXPECT_EQ(first.broker().unsaved_retained(), nullptr) << "the snapshot was written";
    }
    {
        TestBroker second;
        ASSERT_TRUE(second.start(retained_snapshot_on(disk)));
        RawClient publisher(second.port(ListenerKind::Tcp));
        publisher.send_connect("pub", true);
        ASSERT_TRUE(publisher.read_packet());
        disk.fill();
        publish_retained(publisher, 1, "keep/1", "");
        publish_retained(publisher, 2, "keep/3", "three");
        second.stop();
        ASSERT_TRUE(second.outcome() && !*second.outcome());
        unsaved = second.broker().unsaved_retained();
        ASSERT_NE(unsaved, nullptr);
    }
    EXPECT_EQ(unsaved->size(), 2u);

    enum class Store { None, File, SameSnapshot };
    struct Case {
        const char* name;
        Store store;
    };
    for (const Case& c : {Case{"no store", Store::None}, Case{"a file store", Store::File},
                          Case{"the same snapshot", Store::SameSnapshot}}) {
        SCOPED_TRACE(c.name);
        config::BrokerConfig config = testing::loopback_config();
        if (c.store == Store::File) {
            config.storage_config.enable_persistence = true;
            config.storage_config.backend = config::StorageBackend::File;
            config.storage_config.base_dir = dir / "files";
        } else if (c.store == Store::SameSnapshot) {
            config = retained_snapshot_on(disk);
        }
        TestBroker next;
        BrokerOptions options;
        options.retained_carried = unsaved;
        ASSERT_TRUE(next.start(std::move(config), std::move(options)));
        EXPECT_EQ(retained_for_new_subscriber(next.port(ListenerKind::Tcp), "keep/#"),
                  (Messages{{"keep/2", "two"}, {"keep/3", "three"}}));
        if (c.store == Store::SameSnapshot) disk.unfill();
        next.stop();
        ASSERT_TRUE(next.outcome() && *next.outcome());
    }

    // Written at the stop of the broker that took them over.
    TestBroker last;
    ASSERT_TRUE(last.start(retained_snapshot_on(disk)));
    EXPECT_EQ(retained_for_new_subscriber(last.port(ListenerKind::Tcp), "keep/#"),
              (Messages{{"keep/2", "two"}, {"keep/3", "three"}}));
}

// The storage directory is taken before any listener: a broker refused its
// directory never listens. Its port is held here, so a broker that bound
// first would fail on the port instead.
TEST(StorageDirectoryHold, ABrokerRefusedItsDirectoryNeverListens) {
    struct Case {
        const char* name;
        config::StorageBackend backend;
        bool retained_only;
    };
    for (const Case& c : {Case{"file store", config::StorageBackend::File, false},
                          Case{"retained snapshot", config::StorageBackend::Memory, true}}) {
        SCOPED_TRACE(c.name);
        storage::testing::TestDir dir;
        config::BrokerConfig config = testing::loopback_config();
        config.storage_config.enable_persistence = true;
        config.storage_config.backend = c.backend;
        config.storage_config.persist_retained_only = c.retained_only;
        config.storage_config.base_dir = dir / "store";
        TestBroker first;
        ASSERT_TRUE(first.start(config));

        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        config::BrokerConfig second = config;
        second.bind_addresses = {config::SocketAddress::v4({127, 0, 0, 1}, held.local_endpoint().port())};
        TestBroker refused;
        const auto started = refused.start(second);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().text().starts_with("Storage directory " + (dir / "store").string() +
                                                       " is in use by another broker (process "))
            << started.error().text();

        first.drop();
        held.close();
        TestBroker next;
        EXPECT_TRUE(next.start(second));
    }
}

// A broker started while the stopped one still writes its final snapshot
// takes that one's retained set over: it serves every message at once, the
// directory stays held, and what it changes is written after the stopped
// one's write, which here fails, without anything lost.
TEST(RetainedSnapshotHandOver, ABrokerTakesTheSetOverWhileTheStoppedOneStillWritesIt) {
    storage::testing::TestDir dir;
    config::BrokerConfig config = testing::loopback_config();
    config.storage_config.enable_persistence = true;
    config.storage_config.backend = config::StorageBackend::Memory;
    config.storage_config.persist_retained_only = true;
    config.storage_config.base_dir = dir / "store";
    using Messages = std::map<std::string, std::string>;
    // Before the gate: on any way out of the test, the gate lets its write
    // through before the broker goes.
    TestBroker first;
    // The first snapshot of a new store goes to snapshot-b.json.
    test_support::WriteGate gate(dir / "store/retained/snapshot-b.tmp");
    ASSERT_TRUE(gate.ok());
    ASSERT_TRUE(first.start(config));
    {
        RawClient publisher(first.port(ListenerKind::Tcp));
        publisher.send_connect("pub", true);
        ASSERT_TRUE(publisher.read_packet());
        publish_retained(publisher, 1, "keep/1", "one");
        publish_retained(publisher, 2, "keep/2", "two");
    }
    first.broker().shutdown_sender()->trigger();
    ASSERT_TRUE(testing::eventually([&] { return first.broker().stopped_serving().is_triggered(); }));
    {
        TestBroker other;
        const auto refused = other.start(config);
        ASSERT_FALSE(refused) << "the stopped broker still holds the directory";
        EXPECT_TRUE(refused.error().text().starts_with("Storage directory ")) << refused.error().text();
    }

    TestBroker second;
    BrokerOptions options;
    options.retained_handover = first.broker().retained_handover();
    ASSERT_TRUE(options.retained_handover);
    ASSERT_TRUE(second.start(config, std::move(options)));
    EXPECT_EQ(retained_for_new_subscriber(second.port(ListenerKind::Tcp), "keep/#"),
              (Messages{{"keep/1", "one"}, {"keep/2", "two"}}));
    {
        RawClient publisher(second.port(ListenerKind::Tcp));
        publisher.send_connect("pub", true);
        ASSERT_TRUE(publisher.read_packet());
        publish_retained(publisher, 1, "keep/1", "");
        publish_retained(publisher, 2, "keep/3", "three");
    }

    EXPECT_GT(gate.release(), 0u);
    first.stop();
    // The write through the gate fails. It is the final one, unless the
    // periodic flush's first tick, due at the start, came only after the
    // publishes on a busy machine: that write took the gate, and the final
    // one, queued behind it, succeeds. Either way nothing is lost below.
    ASSERT_TRUE(first.outcome());
    second.stop();
    ASSERT_TRUE(second.outcome() && *second.outcome()) << second.outcome()->error().to_string();
    first.drop();
    second.drop();

    TestBroker third;
    ASSERT_TRUE(third.start(config));
    EXPECT_EQ(retained_for_new_subscriber(third.port(ListenerKind::Tcp), "keep/#"),
              (Messages{{"keep/2", "two"}, {"keep/3", "three"}}));
}

}  // namespace
}  // namespace quenlo::broker::server
