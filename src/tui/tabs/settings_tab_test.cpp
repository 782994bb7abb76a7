/*
 * Exercises the settings tab against a scripted daemon that records what it is sent. Some tests
 * call the commit functions directly and check the record, the status line, the dirty flag and the
 * number of pushes. Others go through the key handler, and the last two drive the whole event loop
 * with key, paste and mouse events. Row numbers are written out as literals, so a change to the
 * row table means changing them here as well.
 */
#include "tui/tabs/settings_tab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "config/temp_dir_for_tests.hpp"
#include "tui/event_loop.hpp"
#include "tui/render/frame.hpp"
#include "tui/test_app_for_tests.hpp"

namespace vantrel::tui {
namespace {

namespace req = control::request;
using testing::make_app;
using testing::ScriptedDaemon;

// `link` is built from `daemon`, so `daemon` has to be declared first: members are initialised in
// declaration order.
struct SettingsTab : ::testing::Test {
    ScriptedDaemon daemon;
    DaemonLink link = daemon.link(true);
    TuiApp app = make_app();

    // Goes through select_settings_row so that the state and the table view start on the same row.
    void at_row(std::size_t row) { select_settings_row(app, row); }
    void press(KeyEvent k) { handle_settings_key(k, app, link); }
    std::size_t pushes() const {
        std::size_t n = 0;
        // Counts only the requests that carry settings; other kinds in the log don't add to the
        // number.
        for (const auto& r : daemon.sent) n += std::holds_alternative<req::SetSettings>(r) ? 1 : 0;
        return n;
    }
};

TEST_F(SettingsTab, MovesOverItemRowsOnly) {
    struct Case {
        std::size_t from;
        KeyEvent key;
        std::size_t to;
    };
    // The cases cover a page across a header (7 to 14), a page cut short at either end (33 to 38
    // and 3 to 1), single steps over headers 8 and 27, steps that stay at the ends, and a key with
    // no meaning here.
    const Case cases[] = {
        {1, key(KeyCode::PageDown), 7},  {7, key(KeyCode::PageDown), 14}, {33, key(KeyCode::PageDown), 38},
        {14, key(KeyCode::PageUp), 7},   {9, key(KeyCode::PageUp), 2},    {3, key(KeyCode::PageUp), 1},
        {7, key(KeyCode::Down), 9},      {9, key_char('k'), 7},           {26, key_char('j'), 28},
        {1, key(KeyCode::Up), 1},        {38, key(KeyCode::Down), 38},    {5, key_char('x'), 5},
    };
    for (const auto& c : cases) {
        at_row(c.from);
        press(c.key);
        EXPECT_EQ(app.settings_row, c.to) << "from row " << c.from;
        // The view's copy of the selection is checked too, since drawing and key handling could
        // otherwise drift apart.
        EXPECT_EQ(app.settings_table.selected, c.to) << "from row " << c.from;
    }
}

TEST_F(SettingsTab, PortsTakeOnePlusAndDigitsUpTo65535) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;  // none: refused
    };
    // Surrounding blanks and leading zeros are accepted. The refused texts include zero, values
    // too large for 16 bits, a bare sign, a second plus, and digits mixed with other characters.
    const Case cases[] = {
        {"+8080", 8080}, {" 8080\t", 8080}, {"65535", 65535}, {"00042", 42},  {"0", {}},
        {"65536", {}},   {"-1", {}},        {"+", {}},        {"-", {}},      {"", {}},
        {"++80", {}},    {"80a", {}},       {"8 0", {}},      {"99999999999999999999999", {}},
    };
    for (const auto& c : cases) {
        // All three are reset for each case, so a refused text must leave 1883 and a clean flag,
        // and an accepted one must leave the status empty.
        app.settings.mqtt_port = 1883;
        app.dirty = false;
        app.status.clear();
        apply_edit(app, link, EditField::MqttPort, 0, c.text);
        EXPECT_EQ(app.settings.mqtt_port, c.port.value_or(1883)) << "'" << c.text << "'";
        EXPECT_EQ(app.dirty, c.port.has_value()) << "'" << c.text << "'";
        EXPECT_EQ(app.status, c.port ? "" : app.lang.err_bad_port) << "'" << c.text << "'";
    }
    // Every commit reaches the daemon, a refused one too.
    EXPECT_EQ(pushes(), std::size(cases));
}

// Four different values are used so that two swapped ports would show up. The MQTT port is never
// edited and must keep its default.
TEST_F(SettingsTab, EveryPortRowCommitsIntoItsOwnPort) {
    apply_edit(app, link, EditField::WsPort, 0, "1");
    apply_edit(app, link, EditField::WssPort, 0, "2");
    apply_edit(app, link, EditField::TlsPort, 0, "3");
    apply_edit(app, link, EditField::BridgePort, 0, "4");
    EXPECT_EQ(app.settings.websocket_port, 1);
    EXPECT_EQ(app.settings.websocket_tls_port, 2);
    EXPECT_EQ(app.settings.tls.port, 3);
    EXPECT_EQ(app.settings.bridge.port, 4);
    EXPECT_EQ(app.settings.mqtt_port, 1883);
}

TEST_F(SettingsTab, TextsAreTrimmedButTheBridgePasswordIsKeptAsTyped) {
    // The password and the username get the same text, so the only difference in the results is
    // the trimming.
    apply_edit(app, link, EditField::BridgePassword, 0, "  s3cret ");
    apply_edit(app, link, EditField::BridgeUsername, 0, "  s3cret ");
    // The leading character is a no-break space, which must be trimmed like the trailing tab.
    apply_edit(app, link, EditField::BridgeHost, 0, "\u00A0upstream.example\t");
    apply_edit(app, link, EditField::BridgeForwardTopic, 0, "   ");
    EXPECT_EQ(app.settings.bridge.password, "  s3cret ");
    EXPECT_EQ(app.settings.bridge.username, "s3cret");
    EXPECT_EQ(app.settings.bridge.host, "upstream.example");
    EXPECT_EQ(app.settings.bridge.forward_topic, "");
    EXPECT_EQ(app.status.find("s3cret"), std::string::npos);
    EXPECT_TRUE(app.dirty);

    // A folder is set first so that the blank text is seen to clear it to unset, not to an empty
    // string.
    app.settings.storage_dir = "/var/lib/vantrel";
    apply_edit(app, link, EditField::StorageDir, 0, "   ");
    EXPECT_EQ(app.settings.storage_dir, std::nullopt);
    apply_edit(app, link, EditField::StorageDir, 0, " /srv/data ");
    EXPECT_EQ(app.settings.storage_dir, "/srv/data");
}

// Runs the account fields in sequence on one list: two adds, a rename and a password, each with a
// text or an index that must have no effect where that applies.
TEST_F(SettingsTab, UserFieldsAddRenameAndSetAPasswordWithinTheList) {
    apply_edit(app, link, EditField::NewUser, 0, "  ");
    EXPECT_TRUE(app.settings.users.empty());
    apply_edit(app, link, EditField::NewUser, 0, " alice ");
    apply_edit(app, link, EditField::NewUser, 0, "bob");
    ASSERT_EQ(app.settings.users.size(), 2u);
    // Comparing the whole account shows that the name was trimmed and that everything else kept
    // its default.
    EXPECT_EQ(app.settings.users[0], (config::BrokerUser{.username = "alice"}));
    // Adding "bob" second selects index 1.
    EXPECT_EQ(app.users_row, 1u);

    apply_edit(app, link, EditField::RenameUser, 5, "carol");  // past the list: nothing
    apply_edit(app, link, EditField::RenameUser, 1, " carol ");
    EXPECT_EQ(app.settings.users[1].username, "carol");

    apply_edit(app, link, EditField::UserPassword, 7, "pw");  // past the list: nothing
    EXPECT_TRUE(app.settings.users[1].password_hash.empty());
    apply_edit(app, link, EditField::UserPassword, 1, "correct horse");
    // Only the hash is looked at: it was empty before and must be filled after a successful
    // commit.
    EXPECT_FALSE(app.settings.users[1].password_hash.empty());
    EXPECT_EQ(app.status, "Password updated for carol");
    // Whether or not this password is accepted, the status line must not contain it.
    apply_edit(app, link, EditField::UserPassword, 1, " padded ");
    EXPECT_EQ(app.status.find("padded"), std::string::npos) << app.status;
}

// Each case pairs a row with a test that holds for the default value: one activation must make it
// false, and a second must bring the default record back.
TEST_F(SettingsTab, TogglesFlipTheirSettingAndSendNothingYet) {
    struct Case {
        std::size_t row;
        std::function<bool(const config::StandaloneBrokerConfig&)> is_default;
    };
    using S = const config::StandaloneBrokerConfig&;
    const Case cases[] = {
        {9, [](S s) { return s.bind_mode == config::BindMode::LocalNetwork; }},
        {11, [](S s) { return !s.websocket_enabled; }},
        {13, [](S s) { return !s.websocket_tls_enabled; }},
        {16, [](S s) { return !s.require_auth; }},
        {17, [](S s) { return s.persist_retained; }},
        {20, [](S s) { return !s.tls.enabled; }},
        {25, [](S s) { return !s.tls.verify_peer; }},
        {26, [](S s) { return !s.tls.fail_if_no_peer_cert; }},
        {28, [](S s) { return !s.bridge.enabled; }},
        {29, [](S s) { return !s.bridge.use_tls; }},
        {33, [](S s) { return s.bridge.proto == config::BridgeProto::Mqtt311; }},
    };
    for (const auto& c : cases) {
        app.settings = {};
        app.dirty = false;
        at_row(c.row);
        activate_setting(app, link);
        EXPECT_FALSE(c.is_default(app.settings)) << "row " << c.row;
        activate_setting(app, link);
        // The whole record is compared, so a toggle that also touched another setting would fail
        // here.
        EXPECT_EQ(app.settings, config::StandaloneBrokerConfig{}) << "row " << c.row;
        // The flag stays set although the values are back at their defaults; it records that a
        // change was made and is not a comparison.
        EXPECT_TRUE(app.dirty) << "row " << c.row;
    }
    EXPECT_TRUE(daemon.sent.empty());
}

TEST_F(SettingsTab, TheLanguageRowCyclesTheBuiltInCodes) {
    struct Case {
        std::string from, to;
    };
    // The start values include a code with capitals and blanks, and a file path, which must also
    // lead to a built-in code.
    const Case cases[] = {{"fr", "ru"}, {"ru", "en"}, {" EN ", "zh"}, {"it", "ru"}, {"/tmp/pack.json", "ru"}};
    for (const auto& c : cases) {
        app.settings.language = c.from;
        at_row(6);
        activate_setting(app, link);
        EXPECT_EQ(app.settings.language, c.to) << c.from;
        EXPECT_EQ(app.status, "Language: " + c.to);
    }
    // The last case ends on "ru", so the loaded pack must match the stored code.
    EXPECT_EQ(app.lang, lang::LangPack::ru());
    // One push for each step, unlike the toggles, which send nothing.
    EXPECT_EQ(pushes(), std::size(cases));
}

TEST_F(SettingsTab, ResetKeepsTheAccountsAndTheLanguage) {
    app.settings.language = "de";
    app.settings.users.push_back({.username = "alice"});
    app.settings.mqtt_port = 2000;
    app.settings.tls.certfile = "/c.pem";
    app.settings.bridge.password = "pw";
    at_row(5);
    activate_setting(app, link);
    // The expected record starts from the defaults and adds only the two kept values, so the port,
    // the certificate and the bridge password must all be gone.
    config::StandaloneBrokerConfig want;
    want.language = "de";
    want.users.push_back({.username = "alice"});
    EXPECT_EQ(app.settings, want);
    EXPECT_TRUE(app.dirty);
    EXPECT_EQ(app.status, app.lang.status_defaults);
    EXPECT_EQ(pushes(), 1u);
}

TEST_F(SettingsTab, EditorAndPickerRowsOpenOneAtATime) {
    app.settings.websocket_port = 9002;
    // Row 12 is the WebSocket port; its editor must start with the current value in decimal.
    at_row(12);
    activate_setting(app, link);
    ASSERT_TRUE(app.edit);
    EXPECT_EQ(app.edit->field, EditField::WsPort);
    EXPECT_EQ(app.edit->text, "9002");

    // The picker is opened on a real folder so that its current directory can be compared.
    config::TempDir dir;
    app.settings.storage_dir = dir.path().string();
    // The editor from the step above is still open here, so this shows that opening the picker
    // closes it.
    at_row(18);
    activate_setting(app, link);
    EXPECT_FALSE(app.edit);
    ASSERT_TRUE(app.picker);
    EXPECT_TRUE(app.picker->dir_only);
    EXPECT_EQ(app.picker->target, EditField::StorageDir);
    EXPECT_EQ(app.picker->current_dir, dir.path());

    press(key_char('e'));  // the storage row: the editor on the folder, replacing the picker
    EXPECT_FALSE(app.picker);
    ASSERT_TRUE(app.edit);
    EXPECT_EQ(app.edit->field, EditField::StorageDir);
    EXPECT_EQ(app.edit->text, dir.path().string());

    app.edit.reset();
    at_row(7);
    press(key_char('e'));  // the language file row has no editor
    EXPECT_FALSE(app.edit);
    // Row 22 takes a certificate file, so the picker must offer files and not only folders.
    at_row(22);
    press(key(KeyCode::Enter));
    ASSERT_TRUE(app.picker);
    EXPECT_FALSE(app.picker->dir_only);
    EXPECT_EQ(app.picker->target, EditField::TlsCert);
}

TEST_F(SettingsTab, PickedPathsGoToTheirTargetWithoutReachingTheDaemon) {
    apply_picked_path(app, EditField::TlsKey, "/k.pem");
    apply_picked_path(app, EditField::BridgeCa, "/ca.pem");
    // A path of blanks only means no storage folder.
    apply_picked_path(app, EditField::StorageDir, " \t");
    // A port is no path target, so the call must be ignored and the port keep 1883.
    apply_picked_path(app, EditField::MqttPort, "/ignored");
    EXPECT_EQ(app.settings.tls.keyfile, "/k.pem");
    EXPECT_EQ(app.settings.bridge.ca_certfile, "/ca.pem");
    EXPECT_EQ(app.settings.storage_dir, std::nullopt);
    EXPECT_EQ(app.settings.mqtt_port, 1883);
    EXPECT_TRUE(daemon.sent.empty());

    // A copy taken before the two failing loads: both must leave every setting as it was and
    // report only through the status line.
    const auto before = app.settings;
    apply_picked_path(app, EditField::LanguageFile, "/nonexistent/pack.json");
    EXPECT_EQ(app.settings, before);
    EXPECT_EQ(app.lang, lang::LangPack::en());
    EXPECT_TRUE(app.status.starts_with("Failed to read language pack")) << app.status;
    apply_picked_path(app, EditField::UsersImport, "/nonexistent/users.txt");
    EXPECT_EQ(app.settings, before);
    EXPECT_NE(app.status.find("/nonexistent/users.txt"), std::string::npos) << app.status;
}

TEST_F(SettingsTab, TypedLanguageFileAndImportGoThroughThePathAndReachTheDaemon) {
    config::TempDir dir;
    const auto pack = dir.path() / "pack.json";
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before it is loaded.
    std::ofstream(pack) << R"({"status_lang_loaded": "Paquete cargado"})";
    apply_edit(app, link, EditField::LanguageFile, 0, pack.string());
    EXPECT_EQ(app.settings.language, pack.string());
    // The message comes from the new pack, which proves that the pack was swapped before the
    // status was set.
    EXPECT_EQ(app.status, "Paquete cargado");
    // The push comes from apply_edit; the path function it calls has no link to send through.
    EXPECT_EQ(pushes(), 1u);
}

// The whole road through the event loop: F4, down to the MQTT port, type, commit.
TEST_F(SettingsTab, AKeyboardEditOfThePortThroughTheEventLoop) {
    const auto send = [&](const Event& e) { dispatch_event(e, app, link); };
    send(key_f(4));
    // From row 1 a page goes to 7, and the two steps down go to 9 and 10, the MQTT port.
    send(key(KeyCode::PageDown));
    send(key(KeyCode::Down));
    send(key(KeyCode::Down));
    EXPECT_EQ(app.settings_row, 10u);
    send(key(KeyCode::Enter));
    ASSERT_TRUE(app.edit);
    // Four deletions clear the "1883" the editor starts with.
    for (int i = 0; i < 4; ++i) send(key(KeyCode::Backspace));
    send(key_char('s'));  // typed, not a save
    send(key(KeyCode::Backspace));
    // The pasted line break must be dropped and must not commit the edit; "20" followed by "83"
    // gives 2083.
    send(PasteEvent{"20\r\n"});
    send(key_char('8'));
    send(key_char('3'));
    send(key(KeyCode::Enter));
    EXPECT_FALSE(app.edit);
    EXPECT_EQ(app.settings.mqtt_port, 2083);
    // Only the commit pushes; typing, pasting and moving send nothing.
    EXPECT_EQ(pushes(), 1u);

    send(key(KeyCode::Enter));
    send(key_char('9'));
    // Esc drops the typed 9, so the port stays 2083 and the status says the edit was cancelled.
    send(key(KeyCode::Esc));
    EXPECT_FALSE(app.edit);
    EXPECT_EQ(app.settings.mqtt_port, 2083);
    EXPECT_EQ(app.status, app.lang.status_edit_cancelled);

    // One wheel step up moves from row 10 to row 9.
    send(MouseEvent{MouseKind::WheelUp, MouseButton::None, 0, 0, 0});
    EXPECT_EQ(app.settings_row, 9u);
}

// Clicks on what the last frame drew: a row is selected and acted on, the
// picker's entries and buttons work, and the editor closes silently.
TEST_F(SettingsTab, ClicksOnTheDrawnRowsAndPicker) {
    // Drawing a frame refreshes the clickable areas, so one is drawn before the first click and
    // after each later one.
    const auto redraw = [&] {
        Buffer buf({0, 0, 120, 32});
        draw_frame(buf, buf.area(), app, true, true);
    };
    const auto click = [&](std::uint16_t col, std::uint16_t row) {
        dispatch_event(MouseEvent{MouseKind::Press, MouseButton::Left, col, row, 0}, app, link);
        redraw();
    };
    app.tab = kTabSettings;
    // An editor with uncommitted text is open when the first click lands; the click must close it
    // and leave the bridge host empty.
    app.edit = EditState{.field = EditField::BridgeHost, .text = "typed"};
    redraw();
    click(40, 7 + 11);  // row 11: the WebSocket switch
    EXPECT_EQ(app.settings_row, 11u);
    EXPECT_TRUE(app.settings.websocket_enabled);
    EXPECT_FALSE(app.edit);
    EXPECT_EQ(app.settings.bridge.host, "");
    click(40, 7 + 8);  // a header: nothing
    EXPECT_EQ(app.settings_row, 11u);

    config::TempDir dir;
    // The picker lists what is on disk, so the subfolder has to exist before it opens.
    std::filesystem::create_directories(dir.path() / "sub");
    app.settings.storage_dir = dir.path().string();
    click(40, 7 + 18);  // the storage folder's picker
    ASSERT_TRUE(app.picker);
    click(30, 7 + 2);  // its second entry, "sub" (box at (22, 5), list from row 8)
    ASSERT_TRUE(app.picker);
    EXPECT_EQ(app.picker->current_dir, dir.path() / "sub");
    // The button is looked up among the drawn areas instead of by fixed coordinates, and the check
    // below must pass before the iterator is used.
    const auto select = std::find_if(app.hit_areas.begin(), app.hit_areas.end(),
                                     [](const HitArea& h) { return h.kind == HitKind::PickerSelectDir; });
    ASSERT_NE(select, app.hit_areas.end());
    click(select->rect.x, select->rect.y);
    EXPECT_FALSE(app.picker);
    // The subfolder entered in the picker is stored, not the folder it was opened on.
    EXPECT_EQ(app.settings.storage_dir, (dir.path() / "sub").string());
}

}  // namespace
}  // namespace vantrel::tui
