/*
 * Runs the subscribe, unsubscribe and flow-close handlers to completion without a socket, against
 * a real router and an in-memory store. A test sets up a Fixture, calls a handler through it, and
 * then looks at the returned packet, the router, the session record, the replay queue or the
 * captured logs. The Fixture keeps its state between calls, so a test can build on earlier
 * subscriptions, and tests that loop over cases make a new one for each case.
 */
#include "broker/client_handler/subscribe/subscribe_handlers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "broker/auth/auth_provider.hpp"
#include "broker/config/broker_config.hpp"
#include "broker/router/message_router.hpp"
#include "broker/router/test_outbox.hpp"
#include "broker/storage/broker_storage.hpp"
#include "log/log.hpp"
#include "test_support/run_bounded.hpp"

namespace quenlo::broker::client_handler::subscribe {
namespace {

using codec::ProtocolVersion;
using codec::QoS;
using codec::ReasonCode;

// Handlers take their context by reference and their coroutine runs only once it is awaited, so
// callers keep the context in a named variable until this returns.
template <typename T>
T run(boost::asio::awaitable<T> op) {
    return test_support::run_bounded(std::move(op));
}

// Allows everything except filters that contain "secret".
struct TestAuth final : auth::AuthProvider {
    boost::asio::awaitable<Result<auth::AuthResult>> authenticate(const codec::ConnectPacket&,
                                                                  const config::SocketAddress&) override {
        co_return auth::AuthResult::accepted();
    }
    boost::asio::awaitable<bool> authorize_publish(std::string_view, std::optional<std::string_view>,
                                                   std::string_view) override {
        co_return true;
    }
    boost::asio::awaitable<bool> authorize_subscribe(std::string_view, std::optional<std::string_view> user,
                                                     std::string_view filter) override {
        // Copied into owned strings, since the views need not outlive the call. Only the last user
        // is kept, while the filters add up in the order they were asked about.
        seen_user = user ? std::optional<std::string>(*user) : std::nullopt;
        seen_filters.emplace_back(filter);
        // A match anywhere in the text refuses the filter, so "secret", "secret/x" and "secret/y"
        // are all turned down.
        co_return filter.find("secret") == std::string_view::npos;
    }
    std::optional<std::string> seen_user;
    std::vector<std::string> seen_filters;
};

// The default QoS of 1 is why a plain filter("a") is expected to be answered with GrantedQoS1
// throughout these tests.
codec::TopicSubscription filter(std::string text, QoS qos = QoS::AtLeastOnce, std::uint8_t retain_handling = 0,
                                bool no_local = false) {
    codec::TopicSubscription s;
    s.filter = std::move(text);
    s.options.qos = qos;
    s.options.retain_handling = retain_handling;
    s.options.no_local = no_local;
    return s;
}

// The identifier is a property of the packet, so it applies to every filter in it. The packet id
// is fixed at 17, which the tests compare with the SUBACK's.
codec::SubscribePacket subscribe_packet(std::vector<codec::TopicSubscription> filters,
                                        std::optional<std::uint32_t> subscription_id = std::nullopt) {
    codec::SubscribePacket p;
    p.packet_id = 17;
    p.subscriptions = std::move(filters);
    if (subscription_id) {
        // The expectation makes a rejected identifier fail here instead of letting the test go on
        // without one.
        EXPECT_TRUE(p.properties.add_subscription_identifier(*subscription_id));
    }
    return p;
}

// One client, "me", with an empty session record and an outbox that records what the router sends
// it. The channel capacity defaults to the largest size, so a test meets a full channel only if it
// asks for a small one.
struct Fixture {
    explicit Fixture(bool with_storage = true, std::size_t channel_capacity = SIZE_MAX)
        : storage(with_storage ? std::make_shared<storage::BrokerStorage>(std::make_unique<storage::MemoryBackend>())
                               : nullptr),
          router(storage),
          outbox(std::make_shared<router::test::RecordingOutbox>(channel_capacity)),
          session(std::make_shared<const storage::ClientSession>(storage::ClientSession::create("me", true, std::nullopt))) {
        // Must come before anything is routed, as live messages for "me" are expected in this
        // outbox.
        router.register_client("me", outbox);
    }
    // The channel's messages, taken as the connection takes them when a replay starts.
    void take_channel(std::vector<router::OutgoingMessage>& out) {
        for (auto& m : outbox->messages()) out.push_back(std::move(m));
        // Leaves nothing behind for the next replay to take a second time.
        outbox->clear();
    }

    // Built anew for each call, so it picks up the current `problem_information` and `flow`. The
    // session goes in by pointer: when a handler replaces the record, the test sees the new one in
    // `session`.
    SubscriptionContext context(ProtocolVersion version = ProtocolVersion::V5) {
        return SubscriptionContext{"me", "user-1", version, problem_information, flow, config, router, auth,
                                   storage, &session, replays};
    }
    Outcome subscribe(codec::SubscribePacket p, ProtocolVersion version = ProtocolVersion::V5) {
        auto ctx = context(version);
        return run(handle_subscribe(ctx, p));
    }
    // Uses packet id 9, distinct from the 17 of the SUBSCRIBE packets.
    Outcome unsubscribe(std::vector<std::string> filters, ProtocolVersion version = ProtocolVersion::V5) {
        codec::UnsubscribePacket p;
        p.packet_id = 9;
        p.filters = std::move(filters);
        auto ctx = context(version);
        return run(handle_unsubscribe(ctx, p));
    }
    // Goes straight to the router, without a publishing client. The payload is the same for every
    // message, so tests tell them apart by topic.
    void retain(std::string topic, QoS qos = QoS::AtMostOnce) {
        codec::PublishPacket p;
        p.topic = codec::SharedString(topic);
        p.payload = codec::SharedBytes::copy_of(std::string_view("r"));
        p.qos = qos;
        p.retain = true;
        (void)router.update_retained(p);
    }

    config::BrokerConfig config;
    // Declared before `router`, whose initialiser reads it: members are initialised in declaration
    // order, whatever the order in the constructor.
    std::shared_ptr<storage::BrokerStorage> storage;
    router::MessageRouter router;
    TestAuth auth;
    std::shared_ptr<router::test::RecordingOutbox> outbox;
    // The lambda runs only when a replay starts, and it then empties this fixture's outbox, as the
    // connection would empty its channel.
    ReplayQueue replays{[this](std::vector<router::OutgoingMessage>& out) { take_channel(out); }};
    std::shared_ptr<const storage::ClientSession> session;
    bool problem_information = true;
    // Set it before a subscribe to bind those subscriptions to a flow; when empty, they belong to
    // none.
    std::optional<std::uint64_t> flow;
};

// The result refers into `out`, so the caller must keep the Outcome in a variable for as long as
// it reads the packet. Another packet type makes std::get throw, which fails the test.
const codec::SubackPacket& suback_of(const Outcome& out) {
    EXPECT_FALSE(out.ends());
    EXPECT_TRUE(out.packet() && std::holds_alternative<codec::SubackPacket>(*out.packet()));
    return std::get<codec::SubackPacket>(*out.packet());
}

// Each case gives one packet and the codes expected back, position by position. A refused filter
// takes its place in the list and does not keep the later ones from being granted.
TEST(HandleSubscribe, AnswersOneCodePerFilterInOrder) {
    struct Case {
        const char* name;
        std::function<void(config::BrokerConfig&)> configure;
        std::vector<codec::TopicSubscription> filters;
        std::optional<std::uint32_t> subscription_id;
        std::vector<ReasonCode> codes;
    };
    const auto defaults = [](config::BrokerConfig&) {};
    // In the first case a request for QoS 2 under a maximum of 1 is granted 1, and "#/x" is
    // invalid because "#" may only stand last. In the last case both filters are refused, since
    // the unavailable identifier belongs to the whole packet.
    const std::vector<Case> cases = {
        {"maximum QoS caps the grant; an invalid filter is refused",
         [](config::BrokerConfig& c) { c.maximum_qos = 1; },
         {filter("a/b", QoS::ExactlyOnce), filter("a/#", QoS::AtLeastOnce), filter("#/x")},
         {},
         {ReasonCode::GrantedQoS1, ReasonCode::GrantedQoS1, ReasonCode::TopicFilterInvalid}},
        {"shared forms: no share name, a wildcard in it, an empty one [MQTT-4.8.2-1]",
         defaults,
         {filter("$share/g"), filter("$share/g+/a"), filter("$share//a", QoS::AtMostOnce), filter("$share/g/a/+")},
         {},
         {ReasonCode::TopicFilterInvalid, ReasonCode::TopicFilterInvalid, ReasonCode::TopicFilterInvalid,
          ReasonCode::GrantedQoS1}},
        {"refused by the provider",
         defaults,
         {filter("open/x"), filter("secret/x")},
         {},
         {ReasonCode::GrantedQoS1, ReasonCode::NotAuthorized}},
        {"shared subscriptions announced unavailable",
         [](config::BrokerConfig& c) { c.shared_subscription_available = false; },
         {filter("$share/g/a"), filter("a")},
         {},
         {ReasonCode::SharedSubscriptionsNotSupported, ReasonCode::GrantedQoS1}},
        {"wildcards announced unavailable",
         [](config::BrokerConfig& c) { c.wildcard_subscription_available = false; },
         {filter("a/+"), filter("a/#"), filter("a")},
         {},
         {ReasonCode::WildcardSubscriptionsNotSupported, ReasonCode::WildcardSubscriptionsNotSupported,
          ReasonCode::GrantedQoS1}},
        {"subscription identifiers announced unavailable",
         [](config::BrokerConfig& c) { c.subscription_identifier_available = false; },
         {filter("a"), filter("b")},
         5,
         {ReasonCode::SubscriptionIdentifiersNotSupported, ReasonCode::SubscriptionIdentifiersNotSupported}},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Applied before the packet is handled; the context refers to this same config object.
        c.configure(f.config);
        const Outcome out = f.subscribe(subscribe_packet(c.filters, c.subscription_id));
        const codec::SubackPacket& ack = suback_of(out);
        EXPECT_EQ(ack.packet_id, 17) << c.name;
        EXPECT_EQ(ack.reason_codes, c.codes) << c.name;
    }
}

// The provider must see "$share/g/a/b" with its share prefix, while the router knows the
// subscription by the bare filter "a/b".
TEST(HandleSubscribe, AsksTheProviderWithTheFullTextAndUserIdentity) {
    Fixture f;
    (void)f.subscribe(subscribe_packet({filter("$share/g/a/b")}));
    EXPECT_EQ(f.auth.seen_filters, std::vector<std::string>{"$share/g/a/b"});
    EXPECT_EQ(f.auth.seen_user, "user-1");
    EXPECT_TRUE(f.router.client_has_subscription("me", "a/b"));
}

// The limit of 2 is used up by "a" and "b/+". A third filter, "c", is refused, but "a" again
// replaces an existing subscription and is granted, so the count is 2 after every case.
TEST(HandleSubscribe, QuotaRefusesNewFiltersButNotResubscriptions) {
    struct Case {
        const char* name;
        ProtocolVersion version;
        bool problem_information;
        std::vector<codec::TopicSubscription> filters;
        std::vector<ReasonCode> codes;
        std::optional<std::string> reason;
    };
    // A SUBACK has room for one reason string. In the second case the quota refusal comes first in
    // the packet, yet the authorisation text is the one sent.
    const std::vector<Case> cases = {
        {"new filter over the limit", ProtocolVersion::V5, true, {filter("c"), filter("a")},
         {ReasonCode::QuotaExceeded, ReasonCode::GrantedQoS1}, "Subscription quota exceeded"},
        {"not authorised wins the reason string", ProtocolVersion::V5, true, {filter("c"), filter("secret")},
         {ReasonCode::QuotaExceeded, ReasonCode::NotAuthorized}, "One or more subscriptions not authorized"},
        {"no problem information, no reason string", ProtocolVersion::V5, false, {filter("c")},
         {ReasonCode::QuotaExceeded}, std::nullopt},
        {"MQTT 3.1.1 gets no reason string", ProtocolVersion::V311, true, {filter("c")}, {ReasonCode::QuotaExceeded},
         std::nullopt},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.config.max_subscriptions_per_client = 2;
        (void)f.subscribe(subscribe_packet({filter("a"), filter("b/+")}));
        // Set only after the quota is filled, so that it applies to the packet under test.
        f.problem_information = c.problem_information;
        const Outcome out = f.subscribe(subscribe_packet(c.filters), c.version);
        const codec::SubackPacket& ack = suback_of(out);
        EXPECT_EQ(ack.reason_codes, c.codes) << c.name;
        const auto reason = ack.properties.string(codec::PropertyId::ReasonString);
        // Compared as optionals, so that a missing reason string is not taken for an empty one.
        EXPECT_EQ(reason ? std::optional<std::string>(reason->str()) : std::nullopt, c.reason) << c.name;
        EXPECT_EQ(f.router.client_subscription_count("me"), 2u) << c.name;
    }
}

// Handling stops at the offending filter: the one before it is already in force and is not undone,
// the one after it is never reached.
TEST(HandleSubscribe, NoLocalOnASharedFilterEndsTheConnection) {
    for (ProtocolVersion v : {ProtocolVersion::V5, ProtocolVersion::V311}) {
        // Must exist before the handler runs, or the warning checked at the end would not be
        // captured.
        log::Capture logs;
        Fixture f;
        const Outcome out =
            f.subscribe(subscribe_packet({filter("before"), filter("$share/g/t", QoS::AtMostOnce, 0, true), filter("after")}), v);
        ASSERT_TRUE(out.ends());
        EXPECT_EQ(out.error().to_string(), "Protocol error: NoLocal on shared subscription");
        if (v == ProtocolVersion::V5) {
            ASSERT_TRUE(out.packet());
            EXPECT_EQ(std::get<codec::DisconnectPacket>(*out.packet()).reason_code, ReasonCode::ProtocolError);
        } else {
            // MQTT 3.1.1 has no DISCONNECT from server to client, so the connection ends without a
            // packet.
            EXPECT_FALSE(out.packet());
        }
        EXPECT_TRUE(f.router.client_has_subscription("me", "before")) << "earlier filters stay";
        EXPECT_FALSE(f.router.client_has_subscription("me", "after"));
        EXPECT_TRUE(logs.contains(log::Level::Warn, "quenlo::broker::client_handler::subscribe",
                                  "Client me set NoLocal on shared subscription $share/g/t"));
    }
}

// Everything the connection would send for its replays, in order.
std::vector<router::OutgoingMessage> drain(ReplayQueue& replays) {
    // The real clock will do here, as the fixture's retained messages carry no expiry. Reading the
    // queue also empties it, so the next check sees only what a later subscription adds.
    std::vector<router::OutgoingMessage> out;
    while (auto m = replays.next(storage::system_now())) out.push_back(std::move(*m));
    return out;
}

std::vector<std::string> replayed(ReplayQueue& replays) {
    std::vector<std::string> out;
    for (const auto& m : drain(replays)) out.push_back(m.body->topic.str());
    // Sorted because the order in which the router finds retained topics is not what these tests
    // check.
    std::sort(out.begin(), out.end());
    return out;
}

// Retain handling 0 replays on every subscribe, 1 only when the subscription is new, and 2 not at
// all. The steps depend on each other: the second "r/+" counts as repeated because of the first,
// and the last "r/1" because of the one made with handling 2.
TEST(HandleSubscribe, ReplaysRetainedMessagesByRetainHandling) {
    Fixture f;
    f.retain("r/1");
    f.retain("r/2");
    (void)f.subscribe(subscribe_packet({filter("r/+", QoS::AtLeastOnce, 1)}));
    EXPECT_EQ(replayed(f.replays), (std::vector<std::string>{"r/1", "r/2"})) << "a new subscription";
    (void)f.subscribe(subscribe_packet({filter("r/+", QoS::AtLeastOnce, 1)}));
    EXPECT_TRUE(replayed(f.replays).empty()) << "handling 1 on a repeated subscription";
    (void)f.subscribe(subscribe_packet({filter("r/1", QoS::AtLeastOnce, 2)}));
    EXPECT_TRUE(replayed(f.replays).empty()) << "handling 2";
    (void)f.subscribe(subscribe_packet({filter("r/1", QoS::AtLeastOnce, 0)}));
    EXPECT_EQ(replayed(f.replays), std::vector<std::string>{"r/1"}) << "handling 0 on a repeated subscription";
    (void)f.subscribe(subscribe_packet({filter("$share/g/r/+", QoS::AtLeastOnce, 0)}));
    EXPECT_TRUE(replayed(f.replays).empty()) << "a shared subscription gets none";
}

// The message is stored at QoS 2 and granted 0, so its copy goes out at 0.
TEST(HandleSubscribe, ReplayedCopiesAreRetainedAtTheGrantedQoSWithTheIdentifier) {
    Fixture f;
    f.retain("t", QoS::ExactlyOnce);
    const Outcome out =
        f.subscribe(subscribe_packet({filter("t", QoS::AtMostOnce), filter("u")}, 7), ProtocolVersion::V5);
    (void)suback_of(out);
    const auto messages = drain(f.replays);
    // Nothing is retained on "u", so only "t" yields a copy; both are still recorded in the
    // session with identifier 7.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].qos, QoS::AtMostOnce);
    EXPECT_TRUE(messages[0].retain);
    EXPECT_EQ(messages[0].to_publish().properties.subscription_identifiers(), std::vector<std::uint32_t>{7});
    for (const char* key : {"t", "u"}) {
        ASSERT_TRUE(f.session->subscriptions.contains(key)) << key;
        EXPECT_EQ(f.session->subscriptions.at(key).subscription_id, 7u) << key;
    }
}

// However small the channel, every retained message is owed to the client,
// QoS 0 ones included; live messages the channel already held go first.
TEST(HandleSubscribe, ReplayKeepsEveryMessageBehindWhatTheChannelHeld) {
    // Room for a single live message, which "before" fills; the four retained ones would not fit
    // if they went through the channel.
    Fixture f(true, 1);
    (void)f.router.subscribe({std::nullopt, "me", "live"});
    (void)f.router.route(router::test::publish("live", "before"), std::nullopt, false);
    for (const char* t : {"q/1", "q/2", "q/3"}) f.retain(t, QoS::AtLeastOnce);
    f.retain("q/0", QoS::AtMostOnce);
    (void)f.subscribe(subscribe_packet({filter("q/+", QoS::AtLeastOnce)}));
    (void)f.router.route(router::test::publish("live", "after"), std::nullopt, false);

    const auto sent = drain(f.replays);
    // One live message taken from the channel plus four retained ones.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].body->payload.view(), "before");
    EXPECT_FALSE(sent[0].retain);
    std::vector<std::string> retained;
    // Starts at 1 to pass over the live message checked above.
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_TRUE(sent[i].retain);
        retained.push_back(sent[i].body->topic.str());
    }
    std::sort(retained.begin(), retained.end());
    EXPECT_EQ(retained, (std::vector<std::string>{"q/0", "q/1", "q/2", "q/3"}));
    EXPECT_EQ(f.outbox->count(), 1u) << "the later live message stays in the channel, after the replay";
    EXPECT_TRUE(f.storage->memory()->get_queued_messages("me").empty()) << "nothing is parked";
}

// Every option of the subscription must reach the stored record, under the filter as sent, with
// its "$share/g/" prefix.
TEST(HandleSubscribe, RecordsTheSubscriptionInTheStoredSession) {
    Fixture f;
    // Must be set before the subscribe, which records it as the subscription's flow.
    f.flow = 12;
    auto p = subscribe_packet({filter("$share/g/a/+", QoS::ExactlyOnce, 2)});
    // Set by hand, as the filter() helper has no parameter for it.
    p.subscriptions[0].options.retain_as_published = true;
    // The store and the connection share one record, which readers may hold:
    // a change replaces it and never writes into it.
    const std::shared_ptr<const storage::ClientSession> before = f.session;
    (void)f.subscribe(p, ProtocolVersion::V5);
    EXPECT_TRUE(before->subscriptions.empty());
    // Holding `before` keeps the old record alive, so its address cannot be reused and a different
    // pointer does mean a different record.
    ASSERT_NE(f.session, before);
    EXPECT_TRUE(f.session->subscriptions.contains("$share/g/a/+"));
    const auto stored = run(f.storage->get_session("me"));
    ASSERT_TRUE(stored && *stored);
    const auto& sub = (*stored)->subscriptions.at("$share/g/a/+");
    EXPECT_EQ(sub.qos, QoS::ExactlyOnce);
    EXPECT_EQ(sub.retain_handling, 2);
    EXPECT_TRUE(sub.retain_as_published);
    EXPECT_EQ(sub.protocol_version, 5);
    EXPECT_EQ(sub.flow_id, 12u);
    EXPECT_FALSE(sub.change_only);
}

// A subscription is marked when its filter falls under a configured pattern: "sensors/+/t" lies
// within "sensors/#", "other" does not.
TEST(HandleSubscribe, ChangeOnlyFollowsTheConfiguredPatterns) {
    Fixture f;
    f.config.change_only_delivery_config.enabled = true;
    f.config.change_only_delivery_config.topic_patterns = {"sensors/#"};
    (void)f.subscribe(subscribe_packet({filter("sensors/+/t", QoS::AtMostOnce), filter("other", QoS::AtMostOnce)}));
    EXPECT_TRUE(f.session->subscriptions.at("sensors/+/t").change_only);
    EXPECT_FALSE(f.session->subscriptions.at("other").change_only);
    for (int i = 0; i < 2; ++i) (void)f.router.route(router::test::publish("sensors/a/t", "same"), std::nullopt, false);
    // The same payload was routed twice on one topic, and the repeat is held back.
    EXPECT_EQ(f.outbox->count(), 1u);
}

// How often the session was written to the store while the logs were captured.
std::size_t session_stores(const log::Capture& logs) {
    const auto events = logs.events();
    return std::count_if(events.begin(), events.end(), [](const log::Event& e) {
        return e.target == "quenlo::broker::storage::memory_backend" && e.message == "Stored session for client: me";
    });
}

// However many filters a packet carries, the changes are gathered and written once. Refused
// filters are left out of the record, and filters accepted before a protocol error are still
// stored.
TEST(HandleSubscribe, OneSessionUpdatePerPacketWhateverItsFilterCount) {
    std::vector<codec::TopicSubscription> many;
    for (int i = 0; i < 600; ++i) many.push_back(filter("t/" + std::to_string(i)));
    struct Case {
        std::string name;
        std::vector<codec::TopicSubscription> filters;
        std::size_t recorded;  // subscriptions the session holds after
    };
    // "a" and "b" are accepted, the third filter ends the handling and "c" is not reached, which
    // leaves 2 recorded.
    std::vector<codec::TopicSubscription> ended = {filter("a"), filter("b"), filter("$share/g/t", QoS::AtMostOnce, 0, true),
                                                   filter("c")};
    const std::vector<Case> cases = {
        {"600 filters", many, 600},
        {"filters before the one that ends the handling", ended, 2},
        {"a refused filter among them", {filter("x"), filter("secret/y"), filter("z")}, 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Fixture f;
        // Started once the fixture is ready, so that only writes made by this packet are counted.
        log::Capture logs;
        (void)f.subscribe(subscribe_packet(tc.filters));
        EXPECT_EQ(session_stores(logs), 1u);
        EXPECT_EQ(f.session->subscriptions.size(), tc.recorded);
        // The store is read as well as the connection's own record, since both must end up with
        // the change.
        const auto stored = run(f.storage->get_session("me"));
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->subscriptions.size(), tc.recorded);
    }
}

// 300 subscriptions less the 200 named in one UNSUBSCRIBE leave 100, removed with a single write.
TEST(HandleUnsubscribe, OneSessionUpdatePerPacket) {
    Fixture f;
    std::vector<codec::TopicSubscription> filters;
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        texts.push_back("t/" + std::to_string(i));
        filters.push_back(filter(texts.back()));
    }
    (void)f.subscribe(subscribe_packet(filters));
    // Keeps "t/0" to "t/199", so "t/299" is among those that must survive.
    texts.resize(200);
    // Begins after the subscribe, whose own session write must not be counted.
    log::Capture logs;
    (void)f.unsubscribe(texts);
    EXPECT_EQ(session_stores(logs), 1u);
    EXPECT_EQ(f.session->subscriptions.size(), 100u);
    EXPECT_TRUE(f.session->subscriptions.contains("t/299"));
}

// The plain "a/b" and the shared "$share/g/a/b" are two subscriptions, each removed by its own
// text. Group "h" was never joined, so its filter is answered like the unknown "nothing".
TEST(HandleUnsubscribe, AnswersPerFilterAndForgetsTheSessionEntry) {
    Fixture f;
    (void)f.subscribe(subscribe_packet({filter("a/b"), filter("$share/g/a/b")}));
    const Outcome out = f.unsubscribe({"$share/g/a/b", "$share/h/a/b", "nothing", "a/b"});
    const auto& ack = std::get<codec::UnsubackPacket>(*out.packet());
    EXPECT_EQ(ack.packet_id, 9);
    EXPECT_EQ(ack.reason_codes, (std::vector<ReasonCode>{ReasonCode::Success, ReasonCode::NoSubscriptionExisted,
                                                         ReasonCode::NoSubscriptionExisted, ReasonCode::Success}));
    EXPECT_TRUE(f.session->subscriptions.empty());
    EXPECT_EQ(f.router.subscription_count(), 0u);
    const Outcome v311 = f.unsubscribe({"x"}, ProtocolVersion::V311);
    // An MQTT 3.1.1 UNSUBACK has no reason codes, so the list is empty even for a filter that was
    // not subscribed.
    EXPECT_TRUE(std::get<codec::UnsubackPacket>(*v311.packet()).reason_codes.empty());
}

// Two subscriptions belong to flow 5 and one to no flow; closing flow 5 must take exactly the two.
// The shared one shows that the session entry is found by its flow, as the router reports it
// without the prefix.
TEST(HandleFlowClosed, DropsTheFlowsSubscriptionsFromRouterAndSession) {
    log::Capture logs;
    Fixture f;
    f.flow = 5;
    (void)f.subscribe(subscribe_packet({filter("a/b"), filter("$share/g/c/+")}));
    // "kept" is made without a flow, so that closing one leaves it alone.
    f.flow.reset();
    (void)f.subscribe(subscribe_packet({filter("kept")}));
    auto ctx = f.context();
    // Flow 99 has no subscriptions: the handler returns before it logs, which the missing debug
    // line shows.
    run(handle_flow_closed(ctx, 99));
    EXPECT_FALSE(logs.contains(log::Level::Debug, "quenlo::broker::client_handler::subscribe",
                               "Removed flow-bound subscriptions on flow close"));
    // The same context serves again, because the flow to close is an argument and not read from
    // the context.
    run(handle_flow_closed(ctx, 5));
    EXPECT_EQ(f.router.client_subscription_count("me"), 1u);
    EXPECT_EQ(f.session->subscriptions.size(), 1u);
    EXPECT_TRUE(f.session->subscriptions.contains("kept"));
    EXPECT_TRUE(logs.contains(log::Level::Debug, "quenlo::broker::client_handler::subscribe",
                              "Removed flow-bound subscriptions on flow close"));
}

}  // namespace
}  // namespace quenlo::broker::client_handler::subscribe
