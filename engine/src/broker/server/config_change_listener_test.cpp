/*
 * Drives a ConfigChangeListener one wait at a time against a real router, resource monitor,
 * authentication provider and watches, so a test can look at the shared objects between waits. A
 * test makes the listener first, then causes something: a configuration taken over, a manual
 * trigger, the stop, or a dropped channel. It then runs one step and checks the captured log
 * lines, the two watches, the monitor's limits and the router's settings. Since step() returns
 * only after what it woke for is finished, the checks need no sleeping or polling.
 */
#include "broker/server/config_change_listener.hpp"

#include "broker/auth_setup/create_auth_provider.hpp"
#include "broker/auth/test_temp_dir.hpp"
#include "broker/resource_monitor/resource_monitor.hpp"
#include "broker/router/message_router.hpp"
#include "broker/server/log_target.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quenlo::broker::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using config::BrokerConfig;
using log::Level;
using resource_monitor::ResourceLimits;

// The full text of a restart warning, so that lines are compared whole: "storage_config" gives
// "storage_config changed but requires restart to take effect".
std::string warning(const char* field) { return std::string(field) + " changed but requires restart to take effect"; }

// A running broker's shared objects around one listener; the test plays the
// watcher (take_over) and the broker (stop).
class Listener : public ::testing::Test {
protected:
    // Router, monitor, provider, watch and current_ all start from the same running_, so a later
    // difference comes from the listener. The limit of 100 is the value the tests expect to see
    // while nothing has been applied.
    Listener() {
        running_.max_clients = 100;
        router_ = router::create_router(running_, nullptr);
        monitor_ = std::make_shared<resource_monitor::ResourceMonitor>(ResourceLimits::for_broker(100));
        provider_ = rt_.block_on(auth_setup::create_auth_provider(running_.auth_config)).value();
        auth_watch_.set(provider_);
        config_watch_.set(std::make_shared<const BrokerConfig>(running_));
        current_ = std::make_shared<hot_reload::RwLocked<BrokerConfig>>(running_);
    }

    // The listener subscribes here, so changes_ must hold a channel, and tests call take_over
    // afterwards. Its applied configuration starts as the very pointer the configuration watch
    // holds, which lets a test check by identity that a failed apply moved neither.
    ConfigChangeListener make(std::optional<ManualReloadReceiver> manual = std::nullopt) {
        return ConfigChangeListener({dir_.path() / "engine.json", changes_->subscribe(), stop_, current_,
                                     config_watch_.get(), monitor_, auth_watch_, router_, config_watch_,
                                     std::move(manual)});
    }
    // What the watcher does when it takes a configuration over.
    void take_over(const BrokerConfig& c) {
        // Stored before the event is sent, because the event carries no configuration and the
        // listener reads this object when it wakes. The plain write relies on no step running at
        // the same time.
        current_->value = c;
        changes_->send(hot_reload::ConfigChangeEvent{});
    }
    bool step(ConfigChangeListener& listener) { return rt_.block_on(listener.step()); }
    // Steps until the listener ends; false if it had not within 5 s.
    bool run_to_end(ConfigChangeListener& listener) {
        // The listener is passed as a parameter, not captured: the closure is a temporary that is
        // gone after this statement, while a parameter lives in the coroutine's frame for as long
        // as the task runs.
        auto task = rt_.spawn([](ConfigChangeListener& l) -> asio::awaitable<void> {
            while (co_await l.step()) {
            }
        }(listener));
        return rt_.block_on(task.join_for(5s));
    }

    // Keeps the order of logging and drops other targets, so lines from the router or the provider
    // cannot upset an exact comparison. Without a level, every line of the server's target counts.
    std::vector<std::string> messages(const log::Capture& logs, std::optional<Level> level = std::nullopt) const {
        std::vector<std::string> out;
        for (const auto& e : logs.events()) {
            if (e.target == kTarget && (!level || e.level == *level)) out.push_back(e.message);
        }
        return out;
    }
    std::shared_ptr<const BrokerConfig> watched() const { return config_watch_.get(); }

    // Declared first and therefore destroyed last, after the objects that were used on it.
    runtime::Runtime rt_{2};
    auth::testing::TempDir dir_;
    BrokerConfig running_;
    std::shared_ptr<router::MessageRouter> router_;
    std::shared_ptr<resource_monitor::ResourceMonitor> monitor_;
    std::shared_ptr<auth::AuthProvider> provider_;
    AuthWatch auth_watch_{nullptr};
    ConfigWatch config_watch_{nullptr};
    hot_reload::SharedConfig current_;
    // Optional so that reset() can play the watcher going away, which closes the channel. The
    // capacity of two is what makes a third unread event push out the oldest.
    std::optional<runtime::Broadcast<hot_reload::ConfigChangeEvent>> changes_{std::in_place, 2};
    runtime::ShutdownSignal stop_;
};

TEST_F(Listener, AppliesWhatARunningBrokerCanTakeAndWarnsAboutTheRest) {
    auto listener = make();
    BrokerConfig next = running_;
    next.storage_config.base_dir = "elsewhere";
    next.bind_addresses = {config::SocketAddress::v4({127, 0, 0, 1}, 1999)};
    next.max_clients = 5;
    next.maximum_qos = 1;
    next.echo_suppression_config = {true, "x-source"};
    next.max_outbound_rate_per_client = 50;
    take_over(next);

    log::Capture logs;
    EXPECT_TRUE(step(listener));
    // The order is the one in which the listener compares the fields, not the one in which the
    // test changed them.
    EXPECT_EQ(messages(logs, Level::Warn), (std::vector{warning("bind_addresses"), warning("storage_config")}));
    EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Auth provider recreated from reloaded config"));
    EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Config watch updated for new connections"));
    EXPECT_EQ(monitor_->limits(), ResourceLimits::for_broker(5));
    // Compares pointers. auth_config is the same in next, so a different object shows that the
    // provider is rebuilt even when its settings did not change.
    EXPECT_NE(auth_watch_.get(), provider_) << "a new provider for new connections";
    EXPECT_EQ(router_->echo_suppression_key(), "x-source");
    EXPECT_EQ(router_->max_outbound_rate(), 50u);
    EXPECT_EQ(*watched(), next) << "every other setting reaches new connections through the watch";
    // Identity, not equality: the watch and the listener share one object, which the next
    // comparison starts from.
    EXPECT_EQ(listener.applied_config(), watched());

    // Echo suppression turned off again is off at once; the warnings compare
    // with what was applied last, so nothing restart-only changed this time.
    next.echo_suppression_config.enabled = false;
    take_over(next);
    logs.clear();
    EXPECT_TRUE(step(listener));
    EXPECT_EQ(router_->echo_suppression_key(), std::nullopt);
    EXPECT_EQ(messages(logs, Level::Warn), std::vector<std::string>{});
}

TEST_F(Listener, AProviderThatCannotBeBuiltKeepsTheOldOneButNotTheOldLimits) {
    auto listener = make();
    const auto before = watched();
    BrokerConfig unbuildable = running_;
    unbuildable.max_clients = 7;
    unbuildable.max_outbound_rate_per_client = 9;
    // Adds a restart-only change to the failing configuration, so that its warning can be looked
    // for again after the repair.
    unbuildable.bind_addresses.pop_back();
    unbuildable.auth_config.password_file = dir_.path() / "no-such-passwords.txt";
    take_over(unbuildable);

    log::Capture logs;
    EXPECT_TRUE(step(listener));
    EXPECT_EQ(messages(logs, Level::Error),
              std::vector<std::string>{"Failed to recreate auth provider, keeping old: Configuration error: Failed to "
                                       "read password file " +
                                       unbuildable.auth_config.password_file->string() + ": No such file or directory"});
    // The limits are set before the provider is built, so 7 is already in force although the rest
    // of this configuration is refused.
    EXPECT_EQ(monitor_->limits().max_connections, 7u);
    EXPECT_EQ(auth_watch_.get(), provider_);
    EXPECT_EQ(watched(), before);
    // Still the rate of running_; the 9 would only be set after a provider had been built.
    EXPECT_EQ(router_->max_outbound_rate(), 0u);
    EXPECT_EQ(listener.applied_config(), before);

    // The repaired configuration is compared with the one applied before the
    // failure: its restart warning comes again.
    BrokerConfig repaired = unbuildable;
    // Only the password file is repaired; the missing address, the 7 and the 9 stay. Had the
    // failed apply counted as applied, the address would now compare equal and no warning would
    // come.
    repaired.auth_config.password_file.reset();
    take_over(repaired);
    logs.clear();
    EXPECT_TRUE(step(listener));
    EXPECT_EQ(messages(logs, Level::Warn), std::vector{warning("bind_addresses")});
    EXPECT_EQ(*watched(), repaired);
    EXPECT_EQ(router_->max_outbound_rate(), 9u);
}

TEST_F(Listener, EventsOnlyWakeItAndItAppliesTheCurrentConfiguration) {
    auto listener = make();
    BrokerConfig first = running_, second = running_, third = running_;
    first.max_clients = 1;
    second.max_clients = 2;
    third.max_clients = 3;

    // Three events for a capacity of two: the oldest is lost and said so;
    // nothing is applied for the report.
    take_over(first);
    take_over(second);
    take_over(third);
    log::Capture logs;
    EXPECT_TRUE(step(listener));
    // No level is given, so this also shows that the step logged nothing about an apply.
    EXPECT_EQ(messages(logs), std::vector<std::string>{"Config change listener lagged, skipped 1 events"});
    EXPECT_EQ(watched()->max_clients, 100u);

    // The two events left each apply what is current then, not what was
    // current when they were sent.
    EXPECT_TRUE(step(listener));
    // This wake belongs to the second event, yet the result is 3 and not 2, because current_ was
    // already overwritten by the third.
    EXPECT_EQ(watched()->max_clients, 3u);
    const auto applied = watched();
    EXPECT_TRUE(step(listener));
    // Compared by value, since applying the same configuration again may publish a new object with
    // equal contents.
    EXPECT_EQ(*watched(), *applied);
}

TEST_F(Listener, EndsOnTheStopOrWhenTheWatcherIsGone) {
    struct Case {
        const char* name;
        bool event_waiting, stop, watcher_gone;
        const char* last_line;
    };
    const Case cases[] = {
        {"the stop", false, true, false, "Config change listener shutting down"},
        {"the stop with an event waiting too", true, true, false, "Config change listener shutting down"},
        {"the watcher gone", false, false, true, "Config change channel closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A triggered stop and a dropped channel would carry over into the next case, so both are
        // made anew before the listener takes its share of them.
        stop_ = runtime::ShutdownSignal();
        changes_.emplace(2);
        auto listener = make();
        if (c.event_waiting) take_over(running_);
        if (c.stop) stop_.trigger();
        if (c.watcher_gone) changes_.reset();
        log::Capture logs;
        ASSERT_TRUE(run_to_end(listener));
        const auto lines = messages(logs);
        ASSERT_FALSE(lines.empty());
        // Only the last line is fixed. With an event and the stop both ready, the listener may
        // apply the event first and log that, or end straight away.
        EXPECT_EQ(lines.back(), c.last_line) << "nothing is applied once it has ended";
        EXPECT_TRUE(logs.contains(Level::Debug, kTarget, c.last_line));
    }
}

TEST_F(Listener, ManualReloadReadsTheFileValidatesAndApplies) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::uint64_t> applied;  // max_clients; none: refused
        std::string error;                     // the ERROR line, or its beginning
    };
    const Case cases[] = {
        {"read and applied", R"({"max_clients": 11, "max_outbound_rate_per_client": 4})", 11, ""},
        {"missing", std::nullopt, std::nullopt,
         "Failed to read config file: IO error: Failed to read config file: No such file or directory"},
        {"not JSON", "{", std::nullopt, "Failed to read config file: Configuration error: Invalid JSON config: "},
        {"invalid", R"({"max_clients": 0})", std::nullopt,
         "Reloaded config is invalid, ignoring: Configuration error: max_clients must be greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case wrote; the missing-file case depends on it. Removing a file
        // that does not exist is no error here.
        std::filesystem::remove(dir_.path() / "engine.json");
        if (c.file) dir_.write("engine.json", *c.file);
        // The first case leaves 11 behind, and the refused cases check that both places still
        // equal running_.
        current_->value = running_;
        config_watch_.set(std::make_shared<const BrokerConfig>(running_));
        auto manual = ManualReload::create_receiver(1);
        // Taken before the receiver is moved into the listener. It stays alive for the whole case,
        // which is why the listener must still be waiting for triggers at the end.
        const ManualReloadTrigger trigger = manual.sender();
        auto listener = make(std::move(manual));
        // A second subscriber that would see any event the listener sent during the reload.
        auto announced = changes_->subscribe();
        ASSERT_EQ(trigger.try_send({}), runtime::TrySend::Sent);

        log::Capture logs;
        EXPECT_TRUE(step(listener));
        EXPECT_TRUE(logs.contains(Level::Info, kTarget, "Manual config reload triggered"));
        const auto errors = messages(logs, Level::Error);
        if (c.applied) {
            EXPECT_EQ(errors, std::vector<std::string>{});
            EXPECT_EQ(current_->value.max_clients, *c.applied);
            EXPECT_EQ(watched()->max_clients, *c.applied);
            EXPECT_EQ(router_->max_outbound_rate(), 4u);
        } else {
            ASSERT_EQ(errors.size(), 1u);
            // A prefix is enough because the JSON case goes on with the parser's own description.
            EXPECT_TRUE(errors[0].starts_with(c.error)) << errors[0];
            EXPECT_EQ(current_->value, running_);
            EXPECT_EQ(*watched(), running_);
        }
        EXPECT_FALSE(announced.try_recv()) << "a manual reload sends no event";
        EXPECT_TRUE(listener.waits_for_manual_reload());
    }
}

TEST_F(Listener, AClosedTriggerIsLetGoNotTakenForReloads) {
    dir_.write("engine.json", R"({"max_clients": 12})");
    auto manual = ManualReload::create_receiver(1);
    // Optional so that the test can destroy the last trigger while its request is still in the
    // queue.
    std::optional<ManualReloadTrigger> trigger = manual.sender();
    auto listener = make(std::move(manual));
    ASSERT_EQ(trigger->try_send({}), runtime::TrySend::Sent);
    trigger.reset();  // the last trigger gone, with one request still queued

    log::Capture logs;
    EXPECT_TRUE(step(listener));  // the request queued before
    // The wait ends because of the closed channel, but the step still returns true: losing the
    // triggers does not end the listener.
    EXPECT_TRUE(step(listener));  // the closed channel: no longer waited for
    EXPECT_FALSE(listener.waits_for_manual_reload());
    EXPECT_EQ(messages(logs, Level::Info).front(), "Manual config reload triggered");
    EXPECT_EQ(watched()->max_clients, 12u);

    // Only the change channel and the stop are left to end a wait.
    changes_.reset();
    EXPECT_FALSE(step(listener));
    const auto infos = messages(logs, Level::Info);
    // One request gave one reload, although the closed channel woke the listener once more.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Manual config reload triggered"), 1);
}

}  // namespace
}  // namespace quenlo::broker::server
