// Settings that require a login, translated and run by the broker engine, with
// the mosquitto command-line clients as the outside world: the derived password
// and ACL files must let the right people in and keep the read-only account
// from publishing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "broker/server/testing/test_broker.hpp"
#include "config/settings.hpp"
#include "config/temp_dir_for_tests.hpp"
#include "config/translate.hpp"
#include "testing/child_process.hpp"

namespace vantrel::config {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::ChildProcess;

struct Ran {
    int code;
    std::string out;
    std::string err;
};

Ran run(std::vector<std::string> argv) {
    ChildProcess p(std::move(argv), {.stdin_pipe = false});
    const auto code = p.wait_exit(20s);
    return {code.value_or(-1), p.out(), p.err()};
}

class SettingsWithLogins : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = std::to_string(vantrel::testing::free_port());
        StandaloneBrokerConfig s;
        s.bind_mode = BindMode::LocalOnly;
        s.mqtt_port = static_cast<std::uint16_t>(std::stoi(port_));
        s.require_auth = true;
        s.persist_retained = false;
        BrokerUser writer{.username = "writer"};
        ASSERT_EQ(writer.set_password("w-secret"), std::nullopt);  // stored as a hash
        s.users.push_back(writer);
        // A hand-written plain password: hashed when the files are derived.
        s.users.push_back({.username = "reader", .password = "r-secret", .can_write = false});

        auto config = prepare_broker_config(s, tmp_.path() / "runtime", tmp_.path() / "state");
        ASSERT_TRUE(config.has_value()) << config.error();
        auto started = broker_.start(std::move(*config));
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
    }

    std::vector<std::string> client(const char* program, const std::string& user, const std::string& password) const {
        std::vector<std::string> argv = {program, "-h", "127.0.0.1", "-p", port_, "-i", std::string(program) + "-" + user};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
        return argv;
    }

    // Publishes a retained message at QoS 1 on the one topic of the test.
    Ran publish(const std::string& user, const std::string& password, const std::string& message,
                const std::string& version = "311") const {
        auto argv = client("mosquitto_pub", user, password);
        argv.insert(argv.end(), {"-V", version, "-q", "1", "-r", "-t", "plant/state", "-m", message});
        return run(std::move(argv));
    }

    TempDir tmp_;
    std::string port_;
    quenlo::broker::server::testing::TestBroker broker_;
};

TEST_F(SettingsWithLogins, RightPasswordPublishesOthersAreRefusedAndTheReaderOnlyReads) {
    const Ran written = publish("writer", "w-secret", "from-writer");
    ASSERT_EQ(written.code, 0) << written.err;

    struct Refused {
        const char* who;
        std::string user;
        std::string password;
        std::string version;
    };
    // Four failures from one address: the login limiter (on) locks at five.
    const Refused refused[] = {
        {"wrong password", "writer", "w-secret-not", "311"},
        {"another account's password, MQTT 5", "reader", "w-secret", "5"},
        {"no login", "", "", "5"},
        {"unknown account", "mallory", "w-secret", "311"},
    };
    for (const auto& r : refused) {
        const Ran ran = publish(r.user, r.password, std::string("from ") + r.who, r.version);
        EXPECT_NE(ran.code, 0) << r.who;
        EXPECT_NE(ran.err.find("Connection"), std::string::npos) << r.who << ": " << ran.err;
    }

    // The read-only account logs in, but its message goes nowhere, for either
    // protocol version.
    publish("reader", "r-secret", "from-reader-311", "311");
    publish("reader", "r-secret", "from-reader-5", "5");

    // ... and it may read: the retained message is still the writer's.
    auto argv = client("mosquitto_sub", "reader", "r-secret");
    argv.insert(argv.end(), {"-t", "plant/state", "-C", "1", "-W", "10"});
    const Ran read = run(std::move(argv));
    EXPECT_EQ(read.code, 0) << read.err;
    EXPECT_EQ(read.out, "from-writer\n");
}

}  // namespace
}  // namespace vantrel::config
