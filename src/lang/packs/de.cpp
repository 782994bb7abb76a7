// The German pack: the English pack with 89 texts translated (tabs, frames, key hints,
// dialogs, status and console texts, the control rows of the Settings tab and its section
// headings). The other 98 keep their English texts: the short hints beside the control
// rows, the settings rows from the bind mode on, the Users tab, the Info labels and the
// file picker.
#include "lang/lang_pack.hpp"
#include "lang/packs/about_facts.hpp"

namespace vantrel::lang {

// Builds the German pack by value: a complete English pack is made first, single members are then
// overwritten with German text, and the finished pack goes to the caller. A member without an
// assignment here shows its English text instead of nothing, and so does one newly added to
// LangPack. The tests in packs_test.cpp compare the result with en() key by key, so translating
// one more text, or dropping one, also means changing the key lists and the count of 89 there.
LangPack LangPack::de() {
    // This must come before the assignments; run later, it would put the English texts back over
    // the German ones.
    LangPack p = LangPack::en();
    p.tab_settings = " F4 Einstellungen ";
    p.tab_users = " F3 Benutzer ";
    // Same text as in English. The tests name eight such keys for German, so 81 of the 89 keys
    // really differ; changing this word means taking its key off that list.
    p.tab_sysinfo = " F1 Info ";
    p.tab_console = " F2 Konsole ";
    p.tab_about = " F5 Über ";
    p.tab_help = " F6 Hilfe ";
    p.about_title = " Über Vantrel ";
    p.help_title = " Hilfe & Tastenkürzel ";
    p.hint_about = " F1-F6: Tabs | s: speichern | q/Esc: beenden";
    p.hint_help = " ↑↓/Mausrad/PgUp/PgDn: scrollen | F1-F6: Tabs | q/Esc: beenden";
    // The assignment replaces the whole list, so no English line is left behind. The tests expect
    // 11 entries with empty ones at 4 and 8, headings numbered from 1 to 3, and two blanks, a
    // bullet and a blank at the start of the other lines.
    p.help_lines = {
        "1. Navigation",
        "  • Tab, Shift+Tab oder F1..F6 — Tabs wechseln (Mausklicks funktionieren auch)",
        "  • s — speichern | q / Esc / [ Beenden ] — TUI schließen | Shift+K oder shutdown — Daemon nach Bestätigung stoppen",
        "  • Mausrad, ↑/↓, PgUp/PgDn — Listen, Konsole und Hilfe scrollen",
        "",
        "2. Konsole (1000 Zeilen)",
        "  • Die Konsole behält die letzten 1000 Zeilen und scrollt genauso.",
        "  • Befehle: help, status, stats, config, get, set, start, stop, restart, save, user, exit.",
        "",
        "3. Daemon & CLI",
        "  • vantrel — lokale TUI oder Daemon | --local, --headless, --attach | vantrel ctl shutdown — Daemon beenden",
    };
    p.btn_exit = " [ Beenden ] ";
    p.btn_start_daemon = " Daemon ein ";
    p.btn_kill_daemon = " Daemon aus ";
    p.quit_confirm_title = " Beenden ";
    p.quit_confirm_prompt = " Vantrel beenden?";
    p.quit_confirm_yes = " [ Ja (Enter) ] ";
    p.quit_confirm_kill_daemon = " [ Daemon beenden (K) ] ";
    p.quit_confirm_no = " [ Abbrechen (Esc) ] ";
    p.kill_daemon_confirm_title = " Warnung ";
    // Needs exactly one line break with a blank after it, and a blank at the very start, which
    // indents both lines alike. The variant below leaves out the question about the broker but
    // repeats the second line, so the two change together.
    p.kill_daemon_confirm_prompt = " Broker stoppen und Hintergrund-Daemon beenden?\n Nach einem Neustart des Systems startet der Autostart ihn erneut.";
    p.kill_daemon_confirm_prompt_stopped = " Hintergrund-Daemon beenden?\n Nach einem Neustart des Systems startet der Autostart ihn erneut.";
    p.status_running = "LÄUFT";
    p.status_stopped = "GESTOPPT";
    p.status_up = "up";
    p.status_ready = "Bereit";
    p.status_started = "Broker gestartet";
    p.status_stop = "Broker gestoppt";
    p.status_daemon_started = "Hintergrund-Daemon gestartet und verbunden";
    p.status_daemon_stopped = "Hintergrund-Daemon gestoppt";
    p.status_daemon_connected = "Mit dem Vantrel-Hintergrund-Daemon verbunden";
    p.donate_title = " ♥ Vantrel unterstützen ";
    p.donate_badge = " [ ♥ Unterstützen ] ";
    p.donate_prompt = " Danke! Freiwillige Spende für die Entwicklung (USDT TRC20 / TRX):";
    p.donate_copy_btn = "Adresse kopieren (c)";
    p.donate_close_btn = "Schließen (Esc)";
    p.donate_copied_prefix = "Wallet-Adresse in die Zwischenablage kopiert";
    p.status_users_imported = "Importierte Benutzer";
    p.status_lang_loaded = "Sprachpaket geladen";
    p.status_key_copied = "Schlüssel (kopiert)";
    p.users_hint_import = " Import ('i'): Datei user:pass[:rw|r|w|deny] oder JSON.";
    p.users_hint_merge = " Vorhandene Benutzer werden NICHT überschrieben (Abgleich per Benutzername).";
    p.users_hint_clipboard = " Zwischenablage: Einfügen Shift+Insert | Auswahl im Terminal Shift+Maus.";
    // The comparison with English is case-sensitive: the capital letter alone makes this text
    // count as translated, while the Spanish and French packs keep the lower-case word.
    p.sys_uptime_broker = "Broker";
    p.sys_uptime_process = "Prozess";
    p.sys_uptime_os = "OS";
    p.chart_traffic_prefix = "Traffic";
    // The positions of these 14 entries matter because the tests read them by index: contact in 0,
    // notices in 2, channel at the end of 3, runtime in 12, language codes in 13. The shared facts
    // come from about_facts.hpp, so the packs cannot drift apart on them. The name after the
    // author label starts behind 12 columns: 2 blanks, 6 for the label with its colon, 4 blanks.
    p.about_lines = {
        about::join({"  Autor:    Vantrel-Entwickler (", about::kContact, ")"}),
        "  ",
        about::join({"  Hinweise zu Drittanbietern: ", about::kNoticesFile, " (", about::kLicences, ")"}),
        about::join({"  Hauptprojekt (Kern für verteilte Automatisierung): ", about::kChannel}),
        "",
        "  Schneller eigenständiger MQTT 5.0 / 3.1.1 Broker mit integrierter TUI und Konsole.",
        "",
        "  Funktionen:",
        "   • Protokolle: MQTT 3.1.1, MQTT 5.0, QoS 0/1/2, dauerhafte Retained-Nachrichten",
        "   • Transporte: TCP, WebSocket (/mqtt), TLS (MQTTS), WSS, Bridge",
        "   • Sicherheit: Argon2id-Hashes, Topic-ACLs, Geräteschlüssel kvh_..., Import/Export",
        "   • Daemon-Modus: vantrel --headless (Daemon) und vantrel --attach (TUI über Socket)",
        about::join({"   • Architektur: mehrfädige asynchrone Engine (", about::kRuntime, ") mit CLI/Pipe-Steuerung (vantrel ctl)"}),
        "   • Sprachen: en, ru, zh, es, de, fr + externe JSON-Pakete (--export-lang / --lang)",
    };
    p.status_saved = "Konfiguration gespeichert";
    p.status_defaults = "Broker-Einstellungen auf Standardwerte zurückgesetzt";
    p.status_edit_cancelled = "Eingabe abgebrochen";
    p.status_config_error = "Konfigurationsfehler";
    p.telemetry_title = " Telemetrie ";
    p.clients_label = "Clients";
    p.speed_label = "Msg/s";
    p.traffic_label = "Datenverkehr";
    p.settings_title = " Broker-Einstellungen ";
    p.settings_item = "Eintrag";
    p.users_title = " Benutzer ";
    p.user_details_title = " Benutzerdetails & ACL ";
    p.sysinfo_left_title = " Broker-Konfiguration & Listener ";
    p.sysinfo_right_title = " BrokerStats-Telemetrie & System ";
    p.console_prompt_title = " Konsole ";
    p.console_output_title = " Konsolenausgabe ";
    p.console_ready = "Konsole bereit. 'help' für Befehle eingeben.";
    p.console_unknown_cmd = "Unbekannter Befehl. 'help' eingeben.";
    // Dashes stand in column 30. The get line has 26 columns of syntax and 3 blanks, so renaming a
    // placeholder such as <Wert> means padding again. The lang line takes 32 columns and is
    // followed by one blank. The command words stay English and in this order, since the tests
    // read the first word of each line.
    p.console_help_lines = {
        "--- Konsolenbefehle ---",
        "  start / stop / restart     — Broker starten, stoppen oder neu starten",
        "  save / reset / config      — speichern, zurücksetzen, JSON anzeigen",
        "  status / stats             — Status und Live-Datenverkehr",
        "  get [K] / set <K> <Wert>   — Einstellung lesen oder ändern",
        "  lang <ru|en|zh|es|de|fr|Datei> — Sprache wechseln",
        "  user list|add|del|rename|passwd|enable|disable|acl — Benutzer verwalten",
        "  clear                      — Konsole leeren (Ctrl+L)",
    };
    p.console_no_users = "Keine Benutzer konfiguriert.";
    p.console_users_prefix = "Benutzer";
    p.hint_server = " Tab/1-4: Tabs | ↑↓/Maus: Auswahl | Enter/Klick: ändern | s: speichern | q: beenden";
    p.hint_users = " Tab/1-4: Tabs | a: neu | e: umbenennen | p: Passwort | Space: ein/aus | r/w: ACL | d: löschen | s: speichern";
    p.hint_sysinfo = " Tab/1-4: Tabs | ↑↓/Mausrad: scrollen | s: speichern | q/Esc: beenden";
    p.hint_console = " F1-F6: Tabs | Tab: vervollständigen | ↑↓: Verlauf | Ctrl+L: leeren | Esc: beenden";
    p.on_label = "EIN";
    p.off_label = "AUS";
    p.err_bad_port = "Ungültiger Port (1..65535)";
    p.row_start = "Steuerung: ▶ Start";
    p.row_stop = "Steuerung: ■ Stopp";
    p.row_restart = "Steuerung: ↻ Neustart";
    p.row_save = "Konfig: 💾 Speichern";
    p.row_reset = "Konfig: ↺ Zurücksetzen";
    p.row_language = "Sprache (Language)";
    p.row_language_file = "Sprachdatei (JSON)";
    p.sec_control = "── Steuerung & Konfig ──";
    p.sec_network = "── Netzwerk & WebSocket ──";
    p.sec_access = "── Zugriff & Speicher ──";
    p.sec_tls = "── TLS (MQTTS) ──";
    p.sec_bridge = "── Bridge ──";
    p.browse_badge = "[Durchsuchen]";
    return p;
}

}  // namespace vantrel::lang
