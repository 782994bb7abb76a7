/*
 * Runs the translation from settings to engine configuration against real temporary directories
 * and checks three results: the returned configuration, the text and modes of the derived files,
 * and the messages. Tests that expect success go through prepare, while those about failures or
 * warnings call prepare_broker_config directly to see its result. The bridge tests need no
 * directory, as make_bridge_config only computes a value. Expected Russian messages and file texts
 * are compared literally, so a change of wording or rule order must be made here too.
 */
#include "config/translate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "broker/acl/acl_file.hpp"
#include "broker/auth/providers/password_file.hpp"
#include "broker/auth/providers/password_hash.hpp"
#include "config/temp_dir_for_tests.hpp"
#include "config/test_hashes.hpp"
#include "log/log.hpp"
#include "testing/read_file.hpp"

namespace vantrel::config {
namespace {

namespace fs = std::filesystem;
namespace qc = quenlo::broker::config;
using quenlo::broker::auth::providers::verify_password;
using testing::kHashA;
using testing::kHashB;

using vantrel::testing::mode_of;
using vantrel::testing::read_all;

// The state directory of these tests lies in the runtime directory.
fs::path state_of(const fs::path& runtime) { return runtime / "state"; }

// For tests that expect success: an error is recorded as a test failure with its message, and a
// default configuration is returned so that the caller can go on. Optional parts of that default
// may be empty, so callers assert them before use.
qc::BrokerConfig prepare(const StandaloneBrokerConfig& s, const fs::path& runtime) {
    auto cfg = prepare_broker_config(s, runtime, state_of(runtime));
    if (!cfg) {
        ADD_FAILURE() << cfg.error();
        return {};
    }
    return *cfg;
}

// Compares the whole configuration with a default one plus five changed fields, so a translation
// that starts to touch another compared field fails here.
TEST(PrepareBrokerConfig, DefaultSettings) {
    TempDir tmp;
    // Neither "run" nor the directory below it exists yet, so the call has to create the parent as
    // well.
    const fs::path runtime = tmp.path() / "run" / "vantrel_runtime";
    const qc::BrokerConfig cfg = prepare(StandaloneBrokerConfig{}, runtime);

    qc::BrokerConfig expected;
    expected.bind_addresses = {qc::SocketAddress::v4({0, 0, 0, 0}, 1883)};
    expected.storage_config.backend = qc::StorageBackend::Memory;
    expected.storage_config.persist_retained_only = true;
    expected.storage_config.enable_persistence = true;
    expected.storage_config.base_dir = state_of(runtime) / "storage";
    // Anonymous mode: no files named, method None, and the login rate limiter
    // keeps the engine's default (on).
    EXPECT_EQ(cfg, expected);
    EXPECT_TRUE(cfg.auth_config.rate_limit.enabled);

    // The files exist although anonymous mode leaves them unnamed in the configuration: without
    // accounts the password file is empty and the ACL file has only the rules for everyone.
    EXPECT_EQ(read_all(runtime / "passwords.txt"), "");
    EXPECT_EQ(read_all(runtime / "acl.txt"), "user * topic # permission readwrite\nuser * topic $SYS/# permission read");
    EXPECT_EQ(mode_of(runtime), 0700u);
    // The state directory is there because the default settings persist retained messages and name
    // no storage directory.
    EXPECT_EQ(mode_of(state_of(runtime)), 0700u);
    EXPECT_EQ(mode_of(runtime / "passwords.txt"), 0600u);
    EXPECT_EQ(mode_of(runtime / "acl.txt"), 0600u);
}

// The derived files for a set of accounts with every kind of right, some that
// the broker must not get, and the bridge's own rule.
TEST(PrepareBrokerConfig, DerivedFilesForAccounts) {
    TempDir tmp;
    const fs::path runtime = tmp.path() / "rt";
    StandaloneBrokerConfig s;
    s.require_auth = true;
    s.bridge.enabled = true;
    // Outer blanks go and the inner run of two becomes one underscore: the ACL rule below is for
    // "edge_bridge", the name an account further down tries to take.
    s.bridge.client_id = " edge  bridge ";
    // The columns are name, plain password, hash, enabled, then the right to read and the right to
    // write. Alice's hash is padded to show that it is trimmed, and "writer" has both kinds of
    // password to show that the hash wins.
    s.users = {
        {"alice", "", " " + kHashA + " ", true, true, true},
        {"reader", "", kHashB, true, true, false},
        {"writer", "ignored plain", kHashA, true, false, true},
        {"nobody", "", kHashB, true, false, false},
        {"nopass", "", "", true, true, true},            // rules, but no password line
        {"off", "", kHashA, false, true, true},          // disabled: nothing
        {"two words", "", kHashA, true, true, true},     // skipped
        {"#comment", "", kHashA, true, true, true},      // skipped
        {"*", "", kHashA, true, true, true},             // skipped
        {"edge_bridge", "", kHashA, true, true, true},   // the bridge's name: skipped
        {"mallory", "", "not a hash", true, true, true}, // skipped
        {"plain", "fresh pw", "", true, true, false},
    };
    const qc::BrokerConfig cfg = prepare(s, runtime);

    const std::string passwords = read_all(runtime / "passwords.txt");
    // Lines follow the order of the accounts. "plain" stands last because its hash is made during
    // the call and cannot be written down here; everything up to its colon is compared literally.
    const std::string fixed = "alice:" + kHashA + "\nreader:" + kHashB + "\nwriter:" + kHashA + "\nnobody:" + kHashB +
                              "\nplain:";
    ASSERT_TRUE(passwords.starts_with(fixed)) << passwords;
    ASSERT_TRUE(passwords.ends_with("\n"));
    // What is left after the fixed part, less the final newline, is the new hash, and it must
    // verify against the plain password.
    EXPECT_TRUE(verify_password("fresh pw", passwords.substr(fixed.size(), passwords.size() - fixed.size() - 1)));

    // The bridge's rule comes first, then the accounts in settings order. Accounts that may read
    // get a second line for $SYS/#, a write-only account gets one line, and an account with
    // neither right gets an explicit deny. "nopass" has rules here though it has no password line.
    // Unlike the password file, the text has no newline at its end.
    EXPECT_EQ(read_all(runtime / "acl.txt"),
              "user edge_bridge topic # permission readwrite\n"
              "user alice topic # permission readwrite\n"
              "user alice topic $SYS/# permission read\n"
              "user reader topic # permission read\n"
              "user reader topic $SYS/# permission read\n"
              "user writer topic # permission write\n"
              "user nobody topic # permission deny\n"
              "user nopass topic # permission readwrite\n"
              "user nopass topic $SYS/# permission read\n"
              "user plain topic # permission read\n"
              "user plain topic $SYS/# permission read");

    // The engine's own readers take both files without a complaint.
    quenlo::log::Capture capture(quenlo::log::Level::Warn);
    const auto accounts = quenlo::broker::auth::providers::parse_password_text(passwords);
    // The five are alice, reader, writer, nobody and plain.
    EXPECT_EQ(accounts.size(), 5u);
    EXPECT_EQ(accounts.at("reader"), kHashB);
    const auto tables = quenlo::broker::acl::parse_acl_text(read_all(runtime / "acl.txt"));
    // One rule for the bridge, two each for alice, reader, nopass and plain, one each for writer
    // and nobody: 1 + 8 + 2 = 11. Index 3 is thus reader's first rule and index 6 is nobody's
    // deny.
    ASSERT_EQ(tables.rules.size(), 11u);
    EXPECT_EQ(tables.rules[3].username, "reader");
    EXPECT_EQ(tables.rules[3].permission, quenlo::broker::acl::Permission::Read);
    EXPECT_EQ(tables.rules[6].permission, quenlo::broker::acl::Permission::Deny);
    // The capture began after prepare, so the warnings about skipped accounts are not in it; an
    // event here could only come from the two parsers.
    EXPECT_TRUE(capture.events().empty());

    EXPECT_FALSE(cfg.auth_config.allow_anonymous);
    EXPECT_EQ(cfg.auth_config.auth_method, qc::AuthMethod::Password);
    EXPECT_EQ(cfg.auth_config.password_file, runtime / "passwords.txt");
    EXPECT_EQ(cfg.auth_config.acl_file, runtime / "acl.txt");
    EXPECT_TRUE(cfg.auth_config.rate_limit.enabled);
}

// Shows that the mode and the ACL text are decided separately: the mode by which accounts are
// enabled, the rules by which are accepted. "only refused accounts" therefore names the files, yet
// its ACL text is the same as with no accounts.
TEST(PrepareBrokerConfig, AuthenticationModes) {
    struct Case {
        const char* name;
        bool require_auth;
        std::vector<BrokerUser> users;
        // Whether the configuration points to the files, not whether they exist: the loop reads
        // acl.txt in every case.
        bool files_named;
        bool allow_anonymous;
        std::string acl;
    };
    // With require_auth off these two lines end the file, after the rules of the accounts. In the
    // "required" case they are missing, so a client without an account is given no rule.
    const std::string anyone = "user * topic # permission readwrite\nuser * topic $SYS/# permission read";
    const Case cases[] = {
        {"no accounts", false, {}, false, true, anyone},
        {"only disabled accounts", false, {{"a", "", kHashA, false, true, true}}, false, true, anyone},
        // Enabled accounts decide the mode, also when every one of them is refused.
        {"only refused accounts", false, {{"a b", "", kHashA, true, true, true}}, true, true, anyone},
        {"an account without password", false, {{"a", "", "", true, false, true}}, true, true,
         "user a topic # permission write\n" + anyone},
        {"required", true, {{"a", "", kHashA, true, true, true}}, true, false,
         "user a topic # permission readwrite\nuser a topic $SYS/# permission read"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, so that no acl.txt from an earlier case can be read by
        // mistake.
        TempDir tmp;
        StandaloneBrokerConfig s;
        s.require_auth = c.require_auth;
        s.users = c.users;
        const qc::BrokerConfig cfg = prepare(s, tmp.path());
        EXPECT_EQ(cfg.auth_config.password_file.has_value(), c.files_named) << c.name;
        EXPECT_EQ(cfg.auth_config.acl_file.has_value(), c.files_named) << c.name;
        EXPECT_EQ(cfg.auth_config.auth_method, c.files_named ? qc::AuthMethod::Password : qc::AuthMethod::None)
            << c.name;
        EXPECT_EQ(cfg.auth_config.allow_anonymous, c.allow_anonymous) << c.name;
        EXPECT_EQ(read_all(tmp.path() / "acl.txt"), c.acl) << c.name;
    }
}

// Gives each listener its own port, so that two mixed-up listeners would show, and then takes
// settings away from the same object to see which parts depend on them.
TEST(PrepareBrokerConfig, Listeners) {
    TempDir tmp;
    StandaloneBrokerConfig s;
    s.bind_mode = BindMode::LocalOnly;
    s.mqtt_port = 2883;
    s.websocket_enabled = true;
    s.websocket_port = 9002;
    s.websocket_tls_enabled = true;
    s.websocket_tls_port = 9444;
    // The certificate and CA paths are padded and must arrive trimmed.
    s.tls = {true, 8884, " /etc/c.pem ", "/etc/k.pem", " /etc/ca.pem", true, true};
    const qc::BrokerConfig cfg = prepare(s, tmp.path());
    const auto local = [](std::uint16_t port) { return qc::SocketAddress::v4({127, 0, 0, 1}, port); };

    EXPECT_EQ(cfg.bind_addresses, std::vector{local(2883)});
    ASSERT_TRUE(cfg.websocket_config);
    EXPECT_EQ(cfg.websocket_config->bind_addresses, std::vector{local(9002)});
    EXPECT_EQ(cfg.websocket_config->path, "/mqtt");
    EXPECT_EQ(cfg.websocket_config->subprotocol, "mqtt");
    EXPECT_FALSE(cfg.websocket_config->use_tls);
    ASSERT_TRUE(cfg.tls_config);
    EXPECT_EQ(cfg.tls_config->cert_file, "/etc/c.pem");
    EXPECT_EQ(cfg.tls_config->key_file, "/etc/k.pem");
    EXPECT_EQ(cfg.tls_config->ca_file, fs::path("/etc/ca.pem"));
    EXPECT_TRUE(cfg.tls_config->require_client_cert);
    EXPECT_EQ(cfg.tls_config->bind_addresses, std::vector{local(8884)});
    ASSERT_TRUE(cfg.websocket_tls_config);
    EXPECT_EQ(cfg.websocket_tls_config->bind_addresses, std::vector{local(9444)});
    EXPECT_TRUE(cfg.websocket_tls_config->use_tls);

    // Without verify_peer the CA file and the client-certificate demand go.
    s.tls.verify_peer = false;
    // fail_if_no_peer_cert is still on in the settings, so the false below comes from verify_peer
    // alone. The call also runs over the directory and files of the first one, which it must
    // accept and replace.
    const qc::BrokerConfig no_verify = prepare(s, tmp.path());
    EXPECT_EQ(no_verify.tls_config->ca_file, std::nullopt);
    EXPECT_FALSE(no_verify.tls_config->require_client_cert);

    // The secure WebSocket listener needs the TLS section's certificate.
    s.tls.enabled = false;
    // websocket_tls_enabled is still true here; with TLS off it must have no effect.
    const qc::BrokerConfig no_tls = prepare(s, tmp.path());
    EXPECT_FALSE(no_tls.tls_config);
    EXPECT_FALSE(no_tls.websocket_tls_config);
}

TEST(PrepareBrokerConfig, Storage) {
    struct Case {
        std::optional<std::string> storage_dir;
        bool persist;
        // "<state>/storage" is a placeholder, because the real path depends on the temporary
        // directory of each case; the loop swaps it for that path.
        fs::path base_dir;
    };
    // The last case is a setting of blanks only: it is not the same as no setting, and base_dir
    // keeps the engine's "./mqtt_storage".
    const Case cases[] = {
        {std::nullopt, true, "<state>/storage"},
        {std::nullopt, false, "<state>/storage"},
        {" /srv/mqtt ", false, "/srv/mqtt"},
        {"   ", true, "./mqtt_storage"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        StandaloneBrokerConfig s;
        s.storage_dir = c.storage_dir;
        s.persist_retained = c.persist;
        const qc::BrokerConfig cfg = prepare(s, tmp.path());
        const fs::path expected = c.base_dir == "<state>/storage" ? state_of(tmp.path()) / "storage" : c.base_dir;
        // For the second case the path is still the one below the state directory, even though
        // nothing is persisted and the directory is not made.
        EXPECT_EQ(cfg.storage_config.base_dir, expected);
        // Made private when persisted data goes there, not made otherwise.
        EXPECT_EQ(fs::exists(state_of(tmp.path())), !c.storage_dir && c.persist);
        if (!c.storage_dir && c.persist) {
            EXPECT_EQ(mode_of(state_of(tmp.path())), 0700u);
        }
        EXPECT_EQ(cfg.storage_config.enable_persistence, c.persist);
        EXPECT_EQ(cfg.storage_config.backend, qc::StorageBackend::Memory);
        EXPECT_TRUE(cfg.storage_config.persist_retained_only);
        // The translation never sets this interval, so the engine's default of 3600 seconds must
        // come through.
        EXPECT_EQ(cfg.storage_config.cleanup_interval, qc::Duration::from_secs(3600));
    }
}

// Nearly every text is padded with blanks, and the expected record has them all trimmed.
TEST(MakeBridgeConfig, FromTheSettings) {
    BrokerBridgeSettings b;
    b.enabled = true;
    b.use_tls = true;
    b.ca_certfile = " /ca.pem ";
    b.host = " up.example ";
    b.port = 8883;
    b.proto = BridgeProto::Mqtt5;
    b.client_id = " edge ";
    b.username = " user ";
    b.password = " pass ";
    b.forward_topic = " out/# ";
    b.subscription_topic = "in/#";
    auto made = make_bridge_config(b);
    ASSERT_TRUE(made);

    // The reconnect delays, the backoff and the loop prevention values are not repeated here, so
    // they stand at the engine's defaults. If make_bridge_config sets one of them to something
    // else, the comparison fails for each such field it covers.
    qc::BridgeConfig expected;
    expected.name = "vantrel_bridge";
    expected.remote_address = "up.example:8883";
    expected.client_id = "edge";
    expected.username = "user";
    expected.password = "pass";
    expected.protocol = qc::BridgeProtocol::tls;
    expected.use_tls = true;
    expected.ca_file = "/ca.pem";
    expected.protocol_version = qc::BridgeProtocolVersion::mqttv50;
    expected.topics = {{"out/#", qc::TopicDirection::out, qc::QoS::AtLeastOnce, {}, {}},
                       {"in/#", qc::TopicDirection::in, qc::QoS::AtLeastOnce, {}, {}}};
    expected.clean_start = false;
    expected.connection_retries = 2;
    expected.keepalive = 60;
    expected.try_private = true;
    expected.max_reconnect_attempts = std::nullopt;
    EXPECT_EQ(*made, expected);
    // The engine's own check must accept the record too, as prepare_broker_config validates the
    // whole configuration at its end.
    EXPECT_TRUE(made->validate().has_value());
}

TEST(MakeBridgeConfig, AddressesAndAbsentParts) {
    struct Case {
        std::string host;
        std::string address;
    };
    // Bare IPv6 literals get brackets, also with a zone such as "%2", a bracketed one is not
    // wrapped twice, and hosts without a colon are only joined to the port. The port 1883 is the
    // settings' default.
    const Case cases[] = {
        {"10.0.0.5", "10.0.0.5:1883"},
        {"::1", "[::1]:1883"},
        {" fe80::1%2 ", "[fe80::1%2]:1883"},
        {"[::1]", "[::1]:1883"},
        {"broker.local", "broker.local:1883"},
    };
    for (const auto& c : cases) {
        // No topic is set, yet a bridge is made, so the default settings must supply at least one.
        BrokerBridgeSettings b;
        b.enabled = true;
        b.host = c.host;
        auto made = make_bridge_config(b);
        ASSERT_TRUE(made) << c.host;
        EXPECT_EQ(made->remote_address, c.address);
        EXPECT_EQ(made->username, std::nullopt);
        EXPECT_EQ(made->password, std::nullopt);
        EXPECT_EQ(made->ca_file, std::nullopt);
        EXPECT_EQ(made->protocol, qc::BridgeProtocol::tcp);
        EXPECT_EQ(made->protocol_version, qc::BridgeProtocolVersion::mqttv311);
    }

    // One object is changed step by step, so that each refusal has a single cause: first only the
    // switch is missing, then only a topic, then only the host.
    BrokerBridgeSettings b;
    b.host = "up";
    EXPECT_FALSE(make_bridge_config(b)) << "off";
    b.enabled = true;
    b.forward_topic = " ";
    b.subscription_topic = "";
    EXPECT_FALSE(make_bridge_config(b)) << "no topic";
    b.subscription_topic = "in/#";
    b.host = "  ";
    EXPECT_FALSE(make_bridge_config(b)) << "no host";
    b.host = "up";
    b.ca_certfile = "/ca.pem";  // only with TLS
    ASSERT_TRUE(make_bridge_config(b));
    // Only the incoming topic counts, since the forward topic is still a single blank.
    EXPECT_EQ(make_bridge_config(b)->topics.size(), 1u);
    EXPECT_EQ(make_bridge_config(b)->ca_file, std::nullopt);
}

// Two ports are wrong, and the message must be about MQTT, the first error in the check's order.
// That the directory is absent afterwards shows that the check ran before anything was created.
TEST(PrepareBrokerConfig, FirstErrorStopsBeforeAnythingIsWritten) {
    TempDir tmp;
    const fs::path runtime = tmp.path() / "rt";
    StandaloneBrokerConfig s;
    s.mqtt_port = 0;
    s.websocket_enabled = true;
    s.websocket_port = 0;
    auto cfg = prepare_broker_config(s, runtime, state_of(runtime));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error(), "Порт MQTT не может быть 0");
    EXPECT_FALSE(fs::exists(runtime));
}

// Takes the failures in the order of the steps: the runtime directory, then passwords.txt, then
// acl.txt. Each part clears the obstacle before it so that the call gets one step further.
TEST(PrepareBrokerConfig, RuntimeDirectoryAndWriteFailures) {
    TempDir tmp;
    const fs::path open_dir = tmp.path() / "open";
    fs::create_directory(open_dir);
    ::chmod(open_dir.c_str(), 0755);
    // An existing directory with a wider mode is refused, not tightened. The mode is set by chmod
    // beforehand because the one given at creation depends on the umask.
    auto cfg = prepare_broker_config(StandaloneBrokerConfig{}, open_dir, state_of(open_dir));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error(), "Не удалось создать runtime-каталог: " + open_dir.string() + ": права доступа 0755 вместо 0700");

    const fs::path runtime = tmp.path() / "rt";
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
    // A directory under the file's name makes the write fail for any user, whereas permission bits
    // would not stop a test run as root.
    fs::create_directory(runtime / "passwords.txt");
    cfg = prepare_broker_config(StandaloneBrokerConfig{}, runtime, state_of(runtime));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error(), "Не удалось записать passwords.txt: Is a directory");

    fs::remove(runtime / "passwords.txt");
    // With passwords.txt free again, the call passes that step and stops at the ACL file.
    fs::create_directory(runtime / "acl.txt");
    cfg = prepare_broker_config(StandaloneBrokerConfig{}, runtime, state_of(runtime));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error(), "Не удалось записать acl.txt: Is a directory");
    EXPECT_TRUE(fs::is_regular_file(runtime / "passwords.txt"));  // written before the ACL file failed
}

// The secrets sit in exactly the two parts that are warned about, the bridge and the refused
// account, where a message would be most likely to carry them.
TEST(PrepareBrokerConfig, WarningsAreLoggedAndSecretsAreNot) {
    TempDir tmp;
    quenlo::log::Capture capture;
    StandaloneBrokerConfig s;
    s.bridge.enabled = true;
    s.bridge.host = "up";
    s.bridge.password = "bridge-secret-42";
    s.bridge.forward_topic = "";
    s.bridge.subscription_topic = "";
    s.users = {{"bad name", "user-secret-17", "", true, true, true}};
    // With require_auth off a refused account and a bridge without topics are only warnings, so
    // the call still succeeds.
    ASSERT_TRUE(prepare_broker_config(s, tmp.path(), state_of(tmp.path())).has_value());
    const auto events = capture.events();
    // One event for the bridge, then one for the account, in the order in which the check reports
    // them. The text is in the event's first field, not in its message.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, quenlo::log::Level::Warn);
    EXPECT_EQ(events[0].target, "vantrel::config");
    EXPECT_EQ(events[0].fields.at(0).value,
              "Мост включён, но не задан ни forward_topic, ни subscription_topic: мост не будет создан");
    EXPECT_EQ(events[1].fields.at(0).value,
              "Имя пользователя 'bad name' не должно содержать пробелы и управляющие символы; учётная запись пропущена");
    // The rendered event is searched, not just the field compared above, so a secret added in
    // another rendered place is found as well.
    for (const auto& e : events) {
        EXPECT_EQ(e.rendered().find("bridge-secret-42"), std::string::npos);
        EXPECT_EQ(e.rendered().find("user-secret-17"), std::string::npos);
    }
}

// An error that stops the start does not hide which accounts were left out:
// the operator fixing the error needs to know of them as well.
TEST(PrepareBrokerConfig, SkippedAccountsAreLoggedWhenAnErrorStopsTheStart) {
    TempDir tmp;
    quenlo::log::Capture capture;
    StandaloneBrokerConfig s;
    s.require_auth = true;
    // One account is refused for its name and the other for its padded password. That leaves none
    // to log in with, which require_auth turns into an error.
    s.users = {{"bad name", "secret-1", "", true, true, true}, {"padded", " secret-2 ", "", true, true, true}};
    auto cfg = prepare_broker_config(s, tmp.path() / "rt", tmp.path() / "state");
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error(), "При включённой авторизации нужен хотя бы один активный пользователь с паролем");
    std::vector<std::string> warnings;
    // Every captured event is collected, so the comparison also fails on an extra or repeated
    // warning.
    for (const auto& e : capture.events()) warnings.push_back(e.fields.at(0).value);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Имя пользователя 'bad name' не должно содержать пробелы и управляющие символы; "
                            "учётная запись пропущена",
                            "Пользователь 'padded': пароль не должен начинаться или заканчиваться пробельным символом; "
                            "учётная запись пропущена",
                        }));
    EXPECT_FALSE(fs::exists(tmp.path() / "rt"));
}

// The default settings persist retained messages without a storage directory, so the state
// directory is needed and its mode is checked. It lies beside the runtime directory here, which by
// then has passed its own check, and the message names the data directory as the cause.
TEST(PrepareBrokerConfig, AStateDirectoryOthersCanReadIsRefused) {
    TempDir tmp;
    const fs::path state = tmp.path() / "state";
    fs::create_directory(state);
    ::chmod(state.c_str(), 0755);
    auto cfg = prepare_broker_config(StandaloneBrokerConfig{}, tmp.path() / "rt", state);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error(), "Не удалось создать каталог данных: " + state.string() + ": права доступа 0755 вместо 0700");
}

}  // namespace
}  // namespace vantrel::config
