/*
 * Pins the texts check_settings returns and their order. ErrorsInOrder applies one edit to a
 * default record per case and compares the errors alone, so warnings caused by the same edit do
 * not show there. WarningsFollowTheErrors compares one complete list, levels included, and so
 * covers the order between the two kinds. The expected texts are written out in full, so a change
 * of wording in the check has to be repeated here.
 */
#include "config/settings_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/test_hashes.hpp"

namespace vantrel::config {
namespace {

// Keeps the order of the list, which the comparison with the expected errors depends on.
std::vector<std::string> texts(const std::vector<SettingsIssue>& issues, IssueLevel level) {
    std::vector<std::string> out;
    for (const auto& i : issues)
        if (i.level == level) out.push_back(i.text);
    return out;
}

using Edit = std::function<void(StandaloneBrokerConfig&)>;

// Fills in both paths, so that a case about ports or accounts does not also get the certfile and
// keyfile error. The port stays at its default of 8883 unless the case changes it.
void tls_on(StandaloneBrokerConfig& s) {
    s.tls.enabled = true;
    s.tls.certfile = "c.pem";
    s.tls.keyfile = "k.pem";
}

TEST(CheckSettings, ErrorsInOrder) {
    struct Case {
        const char* name;
        Edit edit;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"defaults", [](auto&) {}, {}},
        {"every port zero",
         [](auto& s) {
             // WebSocket and MQTT are both on 0, so their clash is reported besides the two zero
             // errors. TLS on 0 gets only its zero error, because the comparison with earlier
             // listeners skips that port.
             s.mqtt_port = 0, s.websocket_enabled = true, s.websocket_port = 0;
             tls_on(s), s.tls.port = 0;
         },
         {"Порт MQTT не может быть 0", "Порт WebSocket не может быть 0",
          "Порт WebSocket не должен совпадать с портом MQTT", "Порт TLS не может быть 0"}},
        {"ports of listeners that are off", [](auto& s) { s.websocket_port = 1883, s.tls.port = 1883, s.websocket_tls_port = 1883; },
         {}},
        {"WebSocket on the MQTT port", [](auto& s) { s.websocket_enabled = true, s.websocket_port = 1883; },
         {"Порт WebSocket не должен совпадать с портом MQTT"}},
        {"TLS on the MQTT and secure WebSocket on the TLS port",
         [](auto& s) { tls_on(s), s.tls.port = 1883, s.websocket_tls_enabled = true, s.websocket_tls_port = 1883; },
         {"Порт TLS не должен совпадать с портом MQTT", "Порт WebSocket TLS не должен совпадать с портом MQTT",
          "Порт WebSocket TLS не должен совпадать с портом TLS"}},
        {"TLS and secure WebSocket on the WebSocket port",
         [](auto& s) {
             // MQTT stays on 1883, so it clashes with nothing. TLS meets WebSocket on 9001, then
             // WebSocket TLS meets WebSocket and TLS, in the order the listeners joined the list.
             s.websocket_enabled = true, s.websocket_port = 9001;
             tls_on(s), s.tls.port = 9001, s.websocket_tls_enabled = true, s.websocket_tls_port = 9001;
         },
         {"Порт TLS не должен совпадать с портом WebSocket", "Порт WebSocket TLS не должен совпадать с портом WebSocket",
          "Порт WebSocket TLS не должен совпадать с портом TLS"}},
        {"secure WebSocket on the MQTT port without TLS", [](auto& s) { s.websocket_tls_enabled = true, s.websocket_tls_port = 1883; },
         {}},
        {"TLS files blank, verify_peer without CA",
         [](auto& s) { s.tls.enabled = true, s.tls.certfile = "c.pem", s.tls.keyfile = " \t", s.tls.verify_peer = true; },
         {"Для TLS необходимо указать certfile и keyfile", "Для verify_peer необходимо указать cacertfile"}},
        {"verify_peer with TLS off", [](auto& s) { s.tls.verify_peer = true; }, {}},
        {"auth without any account", [](auto& s) { s.require_auth = true; },
         {"При включённой авторизации нужен хотя бы один активный пользователь с паролем"}},
        {"auth with only unusable accounts",
         [](auto& s) {
             s.require_auth = true;
             // The values follow the field order of BrokerUser: username, password, password_hash,
             // enabled, can_read, can_write. Each row fails for a reason of its own: switched off,
             // a password of blanks, a blank in the name, a malformed hash. A single usable row
             // would make the expected error go away.
             s.users = {{"off", "", testing::kHashA, false, true, true},
                        {"nopass", "   ", "", true, true, true},
                        {"bad name", "", testing::kHashA, true, true, true},
                        {"badhash", "", "$argon2id$nope", true, true, true}};
         },
         {"При включённой авторизации нужен хотя бы один активный пользователь с паролем"}},
        {"auth with one account by plain password", [](auto& s) {
             // A plain password is enough, no hash is needed. This account may neither read nor
             // write, which shows that rights play no part in the require_auth check.
             s.require_auth = true;
             s.users = {{"alice", "pw", "", true, false, false}};
         },
         {}},
        // The derived files key everything by name: one account's password would
        // go with the other's rights. Disabled or not, a name is one account's.
        {"two accounts of one name",
         [](auto& s) {
             // The hash of "alice" satisfies require_auth, which leaves the repeated name as the
             // only error. "Bob" differs in its first letter and does not count as a repeat; the
             // second "bob" does, though its password and rights differ.
             s.require_auth = true;
             s.users = {{"alice", "", testing::kHashA, true, true, true},
                        {"bob", "AdminPw1", "", true, true, true},
                        {"Bob", "", testing::kHashB, true, true, true},
                        {"bob", "GuestPw2", "", true, true, false}};
         },
         {"Пользователь 'bob' указан в users более одного раза"}},
        {"disabled namesakes; the first repeat in list order is named",
         [](auto& s) {
             // Going down the list, the third row is the first to repeat a name, so "dave" is
             // reported although "carol" stands first. The second row of each pair is disabled and
             // still counts. The control byte in the name is expected in the message as the four
             // characters \x1B.
             s.users = {{"carol", "", testing::kHashA, true, true, true},
                        {"dave\x1b", "", "", true, true, true},
                        {"dave\x1b", "", "", false, true, true},
                        {"carol", "", testing::kHashB, false, false, false}};
         },
         {"Пользователь 'dave\\x1B' указан в users более одного раза"}},
        {"names that differ in letter case or blanks are two accounts",
         [](auto& s) {
             // Names are compared as they stand, without trimming or case folding. With
             // require_auth off, a row that is skipped can only add a warning, which this test
             // does not compare.
             s.users = {{"erin", "", testing::kHashA, true, true, true},
                        {"Erin", "", testing::kHashA, true, true, true},
                        {"erin ", "", testing::kHashA, true, true, true}};
         },
         {}},
    };
    for (const auto& c : cases) {
        // A fresh default record for each case, so no edit carries over to the next.
        StandaloneBrokerConfig s;
        c.edit(s);
        EXPECT_EQ(texts(check_settings(s), IssueLevel::Error), c.errors) << c.name;
    }
}

TEST(CheckSettings, WarningsFollowTheErrors) {
    StandaloneBrokerConfig s;
    // The one error of this record, needed to show that it comes before the warnings.
    s.mqtt_port = 0;
    s.websocket_tls_enabled = true;
    s.bridge.enabled = true;
    // One topic is blank and the other empty: both count as missing, and the warning needs both to
    // be.
    s.bridge.forward_topic = " ";
    s.bridge.subscription_topic = "";
    // The first row is usable and gives no warning. "vantrel_bridge" is skipped because it equals
    // the default client_id, which this record leaves as it is.
    s.users = {{"ok", "", testing::kHashA, true, true, true},
               {"a:b", "", testing::kHashA, true, true, true},
               {"off:too", "", testing::kHashA, false, true, true},  // disabled accounts are not judged
               {"vantrel_bridge", "", "", true, true, true},
               {"padded", " pw", "", true, true, true}};
    const auto issues = check_settings(s);
    const std::vector<SettingsIssue> expected = {
        {IssueLevel::Error, "Порт MQTT не может быть 0"},
        {IssueLevel::Warning, "WebSocket TLS включён, но TLS выключен: слушатель WebSocket TLS не будет запущен"},
        {IssueLevel::Warning, "Мост включён, но не задан ни forward_topic, ни subscription_topic: мост не будет создан"},
        {IssueLevel::Warning, "Имя пользователя 'a:b' не должно содержать ':'; учётная запись пропущена"},
        {IssueLevel::Warning, "Имя пользователя 'vantrel_bridge' совпадает с client_id моста; учётная запись пропущена"},
        {IssueLevel::Warning, "Пользователь 'padded': пароль не должен начинаться или заканчиваться пробельным "
                              "символом; учётная запись пропущена"},
    };
    EXPECT_EQ(issues, expected);

    s.bridge.enabled = false;  // a bridge that is off needs no topic
    // The five warnings lose only the bridge one. The account named like the client_id is still
    // skipped, because check_settings hands the client_id to account_problem whether the bridge is
    // on or off.
    EXPECT_EQ(texts(check_settings(s), IssueLevel::Warning).size(), 4u);
}

}  // namespace
}  // namespace vantrel::config
