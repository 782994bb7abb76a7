// Constructors, builder setters, field-name and variant-name lookups of the
// configuration records.
#include <gtest/gtest.h>

#include "broker/config/broker_config.hpp"
#include "broker/config/jwt_config.hpp"

namespace quenlo::broker::config {
namespace {

const SocketAddress kAny4_8883 = SocketAddress::v4({0, 0, 0, 0}, 8883);
const SocketAddress kAny6_8883 = SocketAddress::v6({}, 8883);

TEST(ConfigRecords, TlsBuilderSuppliesListenerAddressesAndKeepsOtherFields) {
    const TlsConfig base = TlsConfig::make("cert.pem", "key.pem");
    EXPECT_EQ(base, (TlsConfig{"cert.pem", "key.pem", std::nullopt, false, {kAny4_8883, kAny6_8883}}));

    const TlsConfig with_ca = base.with_ca_file("ca.pem").with_ca_file("ca2.pem");
    EXPECT_EQ(with_ca.ca_file, std::filesystem::path("ca2.pem"));
    TlsConfig expected = base;
    expected.ca_file = "ca2.pem";
    EXPECT_EQ(with_ca, expected);
    EXPECT_FALSE(base.ca_file.has_value());  // the const& overload copies
}

TEST(ConfigRecords, WebSocketDefaultAndSingleAddress) {
    const WebSocketConfig d;
    EXPECT_EQ(d.bind_addresses, (std::vector{SocketAddress::v4({0, 0, 0, 0}, 8080), SocketAddress::v6({}, 8080)}));
    EXPECT_EQ(d.path, "/mqtt");
    EXPECT_EQ(d.subprotocol, "mqtt");
    EXPECT_FALSE(d.use_tls);

    const auto one = SocketAddress::v4({127, 0, 0, 1}, 9001);
    WebSocketConfig changed = d;
    changed.path = "/ws";
    const WebSocketConfig narrowed = std::move(changed).with_bind_address(one);
    EXPECT_EQ(narrowed.bind_addresses, std::vector{one});
    EXPECT_EQ(narrowed.path, "/ws");
    EXPECT_EQ(d.with_bind_address(one).subprotocol, "mqtt");
}

TEST(ConfigRecords, AuthBuildersSetFilesAndOnlyPasswordSelectsTheMethod) {
    const AuthConfig base;
    const AuthConfig acl_only = base.with_acl_file("acl");
    EXPECT_EQ(acl_only.auth_method, AuthMethod::None);
    EXPECT_EQ(acl_only.acl_file, std::filesystem::path("acl"));

    const AuthConfig both = acl_only.with_password_file("old").with_password_file("pw");
    EXPECT_EQ(both.auth_method, AuthMethod::Password);
    EXPECT_EQ(both.password_file, std::filesystem::path("pw"));
    EXPECT_EQ(both.acl_file, std::filesystem::path("acl"));
    EXPECT_EQ(both.rate_limit, (RateLimitConfig{true, 5, 60, 300}));

    AuthConfig scram = base;
    scram.auth_method = AuthMethod::ScramSha256;
    EXPECT_EQ(scram.with_acl_file("acl").auth_method, AuthMethod::ScramSha256);
}

TEST(ConfigRecords, NestedDefaults) {
    const BrokerConfig c;
    EXPECT_EQ(c.storage_config, (StorageConfig{StorageBackend::File, "./mqtt_storage", Duration::from_secs(3600),
                                               true, false}));
    EXPECT_EQ(c.echo_suppression_config.property_key, "x-origin-client-id");
    EXPECT_EQ(c.extension, nullptr);

    const JwtIssuerConfig issuer;
    EXPECT_TRUE(issuer.enabled);
    EXPECT_TRUE(issuer.session_scoped_roles);
    EXPECT_EQ(issuer.clock_skew_secs, 60u);
    EXPECT_EQ(issuer.auth_mode, JwtAuthMode::IdentityOnly);
    EXPECT_EQ(issuer.role_merge_mode, RoleMergeMode::Merge);
    EXPECT_EQ(JwtJwksKeySource{}.refresh_interval_secs, 3600u);
    EXPECT_EQ(JwtJwksKeySource{}.cache_ttl_secs, 86400u);
    EXPECT_EQ(FederatedJwtConfig{}.clock_skew_secs, 60u);

    const BridgeConfig b;
    EXPECT_EQ(b.max_reconnect_delay, Duration::from_secs(300));
    EXPECT_EQ(b.loop_prevention_ttl, Duration::from_secs(60));
    EXPECT_EQ(b.protocol_version, BridgeProtocolVersion::mqttv50);
    EXPECT_EQ(TopicMapping{}.qos, QoS::AtMostOnce);
}

TEST(ConfigRecords, BrokerFieldPositionByExactKey) {
    for (std::size_t i = 0; i < kBrokerConfigFieldCount; ++i) {
        EXPECT_EQ(match_broker_config_field(kBrokerConfigFieldNames[i]), i);
    }
    EXPECT_EQ(match_broker_config_field("bind_addresses"), 0u);
    EXPECT_EQ(match_broker_config_field("load_balancer"), 29u);
    for (const char* other : {"", "Max_clients", "max_clients ", "extension", "max_client"}) {
        EXPECT_EQ(match_broker_config_field(other), kBrokerConfigFieldCount) << other;
    }
}

TEST(VariantNames, ExactNamesAndRefusalTexts) {
    EXPECT_EQ(variant_name(ServerDeliveryStrategy::per_topic), "per_topic");
    EXPECT_EQ(variant_name(JwtKeySource::Kind::Jwks), "Jwks");
    EXPECT_EQ(variant_name(QoS::ExactlyOnce), "ExactlyOnce");
    EXPECT_EQ(match_variant<TopicDirection>("both"), TopicDirection::both);
    EXPECT_EQ(match_variant<BridgeProtocol>("quicsecure"), BridgeProtocol::quicsecure);

    struct Case {
        std::expected<int, std::string> result;
        const char* message;
    };
    auto as_int = [](auto r) -> std::expected<int, std::string> {
        if (r) return static_cast<int>(*r);
        return std::unexpected(r.error());
    };
    const Case cases[] = {
        {as_int(match_variant<StorageBackend>("file")), "unknown variant `file`, expected `File` or `Memory`"},
        {as_int(match_variant<ClusterTransport>("tcp")), "unknown variant `tcp`, expected `Tcp` or `Quic`"},
        {as_int(match_variant<ServerDeliveryStrategy>("per-topic")),
         "unknown variant `per-topic`, expected one of `control_only`, `per_topic`, `per_publish`"},
        {as_int(match_variant<AuthMethod>("")),
         "unknown variant ``, expected one of `None`, `Password`, `ScramSha256`, `Jwt`, `JwtFederated`"},
        {as_int(match_variant<JwtAlgorithm>("hs256")), "unknown variant `hs256`, expected one of `HS256`, `RS256`, `ES256`"},
        {as_int(match_variant<QoS>("1")),
         "unknown variant `1`, expected one of `AtMostOnce`, `AtLeastOnce`, `ExactlyOnce`"},
        {as_int(match_variant<TopicDirection>("In")), "unknown variant `In`, expected one of `in`, `out`, `both`"},
        {as_int(match_variant<RoleMergeMode>("merge")), "unknown variant `merge`, expected `Merge` or `Replace`"},
        {as_int(match_variant<ClaimPatternKind>("equals")),
         "unknown variant `equals`, expected one of `Equals`, `Contains`, `EndsWith`, `StartsWith`, `Regex`, `Any`"},
        {as_int(match_variant<JwtKeySource::Kind>("Static")),
         "unknown variant `Static`, expected `StaticFile` or `Jwks`"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.message;
        EXPECT_EQ(c.result.error(), c.message);
    }
    const std::string_view one[] = {"File"};
    EXPECT_EQ(expected_variants_text(one), "`File`");
}

TEST(ClaimPatternRecord, MatchesByVariant) {
    auto make = [](ClaimPatternKind k, std::string t) { return *ClaimPattern::make(k, std::move(t)); };
    using K = ClaimPatternKind;
    struct Case {
        ClaimPattern pattern;
        const char* value;
        bool matches;
    };
    const Case cases[] = {
        {make(K::Equals, "admin"), "admin", true},
        {make(K::Equals, "admin"), "Admin", false},
        {make(K::Contains, ""), "anything", true},
        {make(K::Contains, "dm"), "admin", true},
        {make(K::StartsWith, "ad"), "admin", true},
        {make(K::EndsWith, "@corp.example"), "bob@corp.example", true},
        {make(K::EndsWith, "@corp.example"), "bob@corp.example.evil", false},
        {make(K::Regex, "^ops-[0-9]+$"), "ops-12", true},
        {make(K::Regex, "^ops-[0-9]+$"), "xops-12", false},
        {make(K::Regex, "ops"), "devops-team", true},  // unanchored search
        {make(K::Any, "ignored"), "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.pattern.matches(c.value), c.matches) << variant_name(c.pattern.kind) << " " << c.pattern.text
                                                         << " on " << c.value;
    }
    EXPECT_EQ(make(K::Any, "ignored").text, "");

    auto bad = ClaimPattern::make(K::Regex, "(unclosed");
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(bad.error().empty());

    // The compiled form may take up to 10 MiB: about half a million instructions
    // pass, twice as many do not.
    EXPECT_TRUE(ClaimPattern::make(K::Regex, "\\pL{500}").has_value());
    auto too_big = ClaimPattern::make(K::Regex, "\\pL{1000}");
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error(), "Compiled regex exceeds size limit of 10485760 bytes.");

    // Without its compiled expression a Regex pattern matches nothing.
    ClaimPattern hand_made{K::Regex, ".*", nullptr};
    EXPECT_FALSE(hand_made.matches("x"));
    EXPECT_EQ(hand_made, make(K::Regex, ".*"));  // equality by variant and text
}

}  // namespace
}  // namespace quenlo::broker::config
