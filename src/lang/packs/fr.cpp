// The French pack: the English pack with 89 texts translated (tabs, frames, key hints,
// dialogs, status and console texts, the control rows of the Settings tab and its section
// headings). The other 98 keep their English texts: the short hints beside the control
// rows, the settings rows from the bind mode on, the Users tab, the Info labels and the
// file picker.
#include "lang/lang_pack.hpp"
#include "lang/packs/about_facts.hpp"

namespace vantrel::lang {

// Copies the English pack, lays the French texts over it member by member and returns the result,
// which shares nothing with other packs. A missing line is no error when the pack is built: the
// English text simply stays, and only the key comparison in packs_test.cpp shows the gap. French
// sets a blank before a colon or question mark in many of these sentences; those blanks are part
// of the texts and count where a width or an exact wording is checked.
LangPack LangPack::fr() {
    // The base for the assignments below and the source of the texts that French leaves alone.
    // Nothing assigned before this line could survive it.
    LangPack p = LangPack::en();
    p.tab_settings = " F4 Paramètres ";
    p.tab_users = " F3 Utilisateurs ";
    p.tab_sysinfo = " F1 Info ";
    // Spelled as in English, like the console prompt title further down. French has eleven such
    // keys among its 89, more than German with eight or Spanish with seven, so 78 texts differ
    // from the English pack.
    p.tab_console = " F2 Console ";
    p.tab_about = " F5 À propos ";
    p.tab_help = " F6 Aide ";
    p.about_title = " À propos de Vantrel ";
    p.help_title = " Aide et raccourcis ";
    p.hint_about = " F1-F6: onglets | s: enregistrer | q/Esc: quitter";
    p.hint_help = " ↑↓/Molette/PgUp/PgDn: défiler | F1-F6: onglets | q/Esc: quitter";
    // The three sections hold 4, 3 and 2 lines with an empty string between them, which makes 11
    // entries with the gaps at 4 and 8. Adding a bullet to the first section moves both gaps, and
    // the tests compare the positions as well as the length.
    p.help_lines = {
        "1. Navigation",
        "  • Tab, Shift+Tab ou F1..F6 — changer d'onglet (les clics de souris fonctionnent aussi)",
        "  • s — enregistrer | q / Esc / [ Quitter ] — fermer la TUI | Shift+K ou shutdown — arrêter le démon après confirmation",
        "  • Molette, ↑/↓, PgUp/PgDn — faire défiler les listes, la console et l'aide",
        "",
        "2. Console (1000 lignes)",
        "  • La console garde les 1000 dernières lignes et défile de la même façon.",
        "  • Commandes : help, status, stats, config, get, set, start, stop, restart, save, user, exit.",
        "",
        "3. Démon & CLI",
        "  • vantrel — TUI locale ou démon | --local, --headless, --attach | vantrel ctl shutdown — arrêter le démon",
    };
    p.btn_exit = " [ Quitter ] ";
    p.btn_start_daemon = " Lancer démon ";
    p.btn_kill_daemon = " Tuer démon ";
    p.quit_confirm_title = " Quitter ";
    // The tests quote this text in full, with the blank before the question mark, so even a change
    // of spacing has to be made in both places.
    p.quit_confirm_prompt = " Quitter Vantrel ?";
    p.quit_confirm_yes = " [ Oui (Enter) ] ";
    p.quit_confirm_kill_daemon = " [ Tuer démon (K) ] ";
    p.quit_confirm_no = " [ Annuler (Esc) ] ";
    p.kill_daemon_confirm_title = " Attention ";
    // The tests look for a single line break and a blank directly after it, here and in the
    // shorter variant on the next line. A translation that needs more room has to lengthen one of
    // the two lines instead of adding a third.
    p.kill_daemon_confirm_prompt = " Arrêter le broker et tuer le démon d'arrière-plan ?\n Après un redémarrage du système, le lancement automatique le relancera.";
    p.kill_daemon_confirm_prompt_stopped = " Tuer le démon d'arrière-plan ?\n Après un redémarrage du système, le lancement automatique le relancera.";
    p.status_running = "ACTIF";
    p.status_stopped = "ARRÊTÉ";
    p.status_up = "up";
    p.status_ready = "Prêt";
    p.status_started = "Broker démarré";
    p.status_stop = "Broker arrêté";
    p.status_daemon_started = "Démon d'arrière-plan lancé et connecté";
    p.status_daemon_stopped = "Démon d'arrière-plan arrêté";
    p.status_daemon_connected = "Connecté au démon d'arrière-plan Vantrel";
    p.donate_title = " ♥ Soutenir Vantrel ";
    p.donate_badge = " [ ♥ Soutenir ] ";
    p.donate_prompt = " Merci ! Don volontaire pour le développement (USDT TRC20 / TRX) :";
    p.donate_copy_btn = "Copier l'adresse (c)";
    p.donate_close_btn = "Fermer (Esc)";
    p.donate_copied_prefix = "Adresse du portefeuille copiée dans le presse-papiers";
    p.status_users_imported = "Utilisateurs importés";
    p.status_lang_loaded = "Pack de langue chargé";
    p.status_key_copied = "Clé (copiée)";
    p.users_hint_import = " Import ('i') : fichier user:pass[:rw|r|w|deny] ou JSON.";
    p.users_hint_merge = " Les utilisateurs existants ne sont PAS écrasés (mise à jour par identifiant).";
    p.users_hint_clipboard = " Presse-papiers : coller Shift+Insert | sélection dans le terminal Shift+souris.";
    p.sys_uptime_broker = "broker";
    p.sys_uptime_process = "processus";
    p.sys_uptime_os = "OS";
    p.chart_traffic_prefix = "Trafic";
    // The blank before the colon costs a column, so the author label needs fewer blanks behind it
    // than in German: 2 blanks, 8 for the label with its colon, 2 blanks, again 12 columns before
    // the name. The facts joined in are shared constants; writing them out here would let this
    // pack fall behind when they change.
    p.about_lines = {
        about::join({"  Auteur :  développeurs de Vantrel (", about::kContact, ")"}),
        "  ",
        about::join({"  Mentions des tiers : ", about::kNoticesFile, " (", about::kLicences, ")"}),
        about::join({"  Projet principal (cœur d'automatisation distribuée) : ", about::kChannel}),
        "",
        "  Broker MQTT 5.0 / 3.1.1 autonome et rapide, avec TUI et console intégrées.",
        "",
        "  Fonctionnalités :",
        "   • Protocoles : MQTT 3.1.1, MQTT 5.0, QoS 0/1/2, persistance des messages retenus",
        "   • Transports : TCP, WebSocket (/mqtt), TLS (MQTTS), WSS, Bridge",
        "   • Sécurité : hachages Argon2id, ACL par topic, clés d'appareil kvh_..., import/export",
        "   • Mode démon : vantrel --headless (démon) et vantrel --attach (TUI via socket)",
        about::join({"   • Architecture : moteur asynchrone multithread (", about::kRuntime, ") avec pilotage CLI/pipe (vantrel ctl)"}),
        "   • Langues : en, ru, zh, es, de, fr + packs JSON externes (--export-lang / --lang)",
    };
    p.status_saved = "Configuration enregistrée";
    p.status_defaults = "Paramètres du broker réinitialisés aux valeurs par défaut";
    p.status_edit_cancelled = "Saisie annulée";
    p.status_config_error = "Erreur de configuration";
    p.telemetry_title = " Télémétrie ";
    p.clients_label = "Clients";
    p.speed_label = "Msg/s";
    p.traffic_label = "Trafic";
    p.settings_title = " Paramètres du Broker ";
    p.settings_item = "élément";
    p.users_title = " Utilisateurs ";
    p.user_details_title = " Détails utilisateur et ACL ";
    p.sysinfo_left_title = " Configuration et écouteurs du broker ";
    p.sysinfo_right_title = " Télémétrie BrokerStats et système ";
    p.console_prompt_title = " Console ";
    p.console_output_title = " Sortie de la console ";
    p.console_ready = "Console prête. Tapez 'help' pour la liste des commandes.";
    p.console_unknown_cmd = "Commande inconnue. Tapez 'help'.";
    p.console_help_lines = {
        "--- Aide des commandes ---",
        "  start / stop / restart     — démarrer, arrêter ou redémarrer le broker",
        "  save / reset / config      — enregistrer, réinitialiser, afficher le JSON",
        "  status / stats             — état et trafic en direct",
        "  get [k] / set <k> <val>    — lire ou modifier un paramètre",
        "  lang <ru|en|zh|es|de|fr|fichier> — changer de langue",
        "  user list|add|del|rename|passwd|enable|disable|acl — gérer les utilisateurs",
        "  clear                      — vider la console (Ctrl+L)",
    };
    p.console_no_users = "Aucun utilisateur configuré.";
    p.console_users_prefix = "Utilisateurs";
    p.hint_server = " Tab/1-4: onglets | ↑↓/souris: choisir | Enter/Clic: modifier | s: enregistrer | q: quitter";
    p.hint_users = " Tab/1-4: onglets | a: ajouter | e: renommer | p: mot de passe | Space: basculer | r/w: ACL | d: supprimer | s: enregistrer";
    p.hint_sysinfo = " Tab/1-4: onglets | ↑↓/molette: défiler | s: enregistrer | q/Esc: quitter";
    p.hint_console = " F1-F6: onglets | Tab: complétion | ↑↓: historique | Ctrl+L: effacer | Esc: quitter";
    p.on_label = "ON";
    p.off_label = "OFF";
    p.err_bad_port = "Port invalide (1..65535)";
    // The hints beside the control rows are fields of their own and stay English, so these row
    // texts do not form one unbroken run of translated keys in the field table. The tests
    // therefore add the rows after this one by name.
    p.row_start = "Contrôle: ▶ Démarrer";
    p.row_stop = "Contrôle: ■ Arrêter";
    p.row_restart = "Contrôle: ↻ Redémarrer";
    p.row_save = "Config: 💾 Enregistrer";
    p.row_reset = "Config: ↺ Réinitialiser";
    p.row_language = "Langue (Language)";
    p.row_language_file = "Fichier de langue (JSON)";
    // From here to the browse badge the keys form one run in the field table, which the tests take
    // as a whole. A field added to the table between them would count as translated and raise the
    // total above 89.
    p.sec_control = "── Contrôle & Config ──";
    p.sec_network = "── Réseau & WebSocket ──";
    p.sec_access = "── Accès & Stockage ──";
    p.sec_tls = "── TLS (MQTTS) ──";
    p.sec_bridge = "── Pont (Bridge) ──";
    p.browse_badge = "[Parcourir]";
    return p;
}

}  // namespace vantrel::lang
