// The Spanish pack: the English pack with 89 texts translated (tabs, frames, key hints,
// dialogs, status and console texts, the control rows of the Settings tab and its section
// headings). The other 98 keep their English texts: the short hints beside the control
// rows, the settings rows from the bind mode on, the Users tab, the Info labels and the
// file picker.
#include "lang/lang_pack.hpp"
#include "lang/packs/about_facts.hpp"

namespace vantrel::lang {

// Makes the Spanish pack as a changed copy of the English one and returns it by value, so a caller
// owns its pack and can alter it without touching later calls. Text and list members are replaced
// whole, never appended to, and what is not assigned stays English. The order of the assignments
// among themselves does not matter. The tests fix which keys may differ from English, the lengths
// of the three lists and the exact wording of a number of texts, so an edit here often needs a
// matching one there.
LangPack LangPack::es() {
    // Supplies a value for the 98 texts that have no line below. From an empty pack they would
    // stay empty, and the tests reject an empty text in any field of the text kind.
    LangPack p = LangPack::en();
    p.tab_settings = " F4 Ajustes ";
    p.tab_users = " F3 Usuarios ";
    p.tab_sysinfo = " F1 Info ";
    p.tab_console = " F2 Consola ";
    p.tab_about = " F5 Acerca de ";
    p.tab_help = " F6 Ayuda ";
    p.about_title = " Acerca de Vantrel ";
    p.help_title = " Ayuda y atajos ";
    p.hint_about = " F1-F6: pestañas | s: guardar | q/Esc: salir";
    p.hint_help = " ↑↓/Rueda/PgUp/PgDn: desplazar | F1-F6: pestañas | q/Esc: salir";
    // Eleven entries take the place of the 24 English ones. The empty strings at 4 and 8 separate
    // the three sections, and a line that is neither empty nor a bullet is taken by the tests for
    // the next numbered heading, so a long bullet cannot be continued on a plain line.
    p.help_lines = {
        "1. Navegación",
        "  • Tab, Shift+Tab o F1..F6 — cambiar de pestaña (también con clic del ratón)",
        "  • s — guardar | q / Esc / [ Salir ] — cerrar la TUI | Shift+K o shutdown — detener el daemon tras confirmar",
        "  • Rueda del ratón, ↑/↓, PgUp/PgDn — desplazar listas, consola y ayuda",
        "",
        "2. Consola (1000 líneas)",
        "  • La consola guarda las últimas 1000 líneas y se desplaza del mismo modo.",
        "  • Comandos: help, status, stats, config, get, set, start, stop, restart, save, user, exit.",
        "",
        "3. Demonio y CLI",
        "  • vantrel — TUI local o daemon | --local, --headless, --attach | vantrel ctl shutdown — detener el daemon",
    };
    p.btn_exit = " [ Salir ] ";
    p.btn_start_daemon = " Iniciar daemon ";
    p.btn_kill_daemon = " Matar daemon ";
    p.quit_confirm_title = " Salir ";
    p.quit_confirm_prompt = " ¿Cerrar Vantrel?";
    p.quit_confirm_yes = " [ Sí (Enter) ] ";
    p.quit_confirm_kill_daemon = " [ Matar daemon (K) ] ";
    p.quit_confirm_no = " [ Cancelar (Esc) ] ";
    p.kill_daemon_confirm_title = " Atención ";
    // One string carries both lines of the question. Only one line break is allowed, and the blank
    // after it is part of the text, as is the one at the start.
    p.kill_daemon_confirm_prompt = " ¿Detener el broker y matar el daemon en segundo plano?\n Tras reiniciar el sistema, el arranque automático lo iniciará de nuevo.";
    p.kill_daemon_confirm_prompt_stopped = " ¿Matar el daemon en segundo plano?\n Tras reiniciar el sistema, el arranque automático lo iniciará de nuevo.";
    p.status_running = "ACTIVO";
    p.status_stopped = "DETENIDO";
    p.status_up = "up";
    p.status_ready = "Listo";
    p.status_started = "Broker iniciado";
    p.status_stop = "Broker detenido";
    p.status_daemon_started = "Daemon en segundo plano iniciado y conectado";
    p.status_daemon_stopped = "Daemon en segundo plano detenido";
    p.status_daemon_connected = "Conectado al daemon de Vantrel en segundo plano";
    p.donate_title = " ♥ Apoyar Vantrel ";
    p.donate_badge = " [ ♥ Apoyar ] ";
    p.donate_prompt = " ¡Gracias! Donación voluntaria para el desarrollo (USDT TRC20 / TRX):";
    p.donate_copy_btn = "Copiar dirección (c)";
    p.donate_close_btn = "Cerrar (Esc)";
    p.donate_copied_prefix = "Dirección del monedero copiada al portapapeles";
    p.status_users_imported = "Usuarios importados";
    p.status_lang_loaded = "Paquete de idioma cargado";
    p.status_key_copied = "Clave (copiada)";
    // The part in brackets after user:pass is literal file syntax, and so is the key in quotes.
    // Translating either would tell the user to type something else than in the other packs.
    p.users_hint_import = " Importar ('i'): archivo user:pass[:rw|r|w|deny] o JSON.";
    p.users_hint_merge = " Los usuarios existentes NO se sobrescriben (se actualizan por nombre).";
    p.users_hint_clipboard = " Portapapeles: pegar Shift+Insert | seleccionar en la terminal Shift+ratón.";
    p.sys_uptime_broker = "broker";
    p.sys_uptime_process = "proceso";
    p.sys_uptime_os = "SO";
    p.chart_traffic_prefix = "Tráfico";
    // The order is the same in all packs, down to the second entry, which holds two blanks and is
    // not empty. Empty entries stand only at 4 and 6, around the one-line description. The channel
    // has to end its line, so nothing may be added behind it.
    p.about_lines = {
        about::join({"  Autor:    desarrolladores de Vantrel (", about::kContact, ")"}),
        "  ",
        about::join({"  Avisos de terceros: ", about::kNoticesFile, " (", about::kLicences, ")"}),
        about::join({"  Proyecto principal (núcleo de automatización distribuida): ", about::kChannel}),
        "",
        "  Broker MQTT 5.0 / 3.1.1 autónomo y rápido, con TUI y consola integradas.",
        "",
        "  Capacidades:",
        "   • Protocolos: MQTT 3.1.1, MQTT 5.0, QoS 0/1/2, persistencia de mensajes retenidos",
        "   • Transportes: TCP, WebSocket (/mqtt), TLS (MQTTS), WSS, Bridge",
        "   • Seguridad: hashes Argon2id, ACL por topic, claves de dispositivo kvh_..., importación/exportación",
        "   • Modo daemon: vantrel --headless (daemon) y vantrel --attach (TUI por socket)",
        about::join({"   • Arquitectura: motor asíncrono multihilo (", about::kRuntime, ") con control por CLI/pipe (vantrel ctl)"}),
        "   • Idiomas: en, ru, zh, es, de, fr + paquetes JSON externos (--export-lang / --lang)",
    };
    p.status_saved = "Configuración guardada";
    p.status_defaults = "Ajustes del broker restablecidos a los valores predeterminados";
    p.status_edit_cancelled = "Entrada cancelada";
    p.status_config_error = "Error de configuración";
    p.telemetry_title = " Telemetría ";
    p.clients_label = "Clientes";
    p.speed_label = "Msg/s";
    p.traffic_label = "Tráfico";
    p.settings_title = " Ajustes del Broker ";
    p.settings_item = "elemento";
    p.users_title = " Usuarios ";
    p.user_details_title = " Detalles del usuario y ACL ";
    p.sysinfo_left_title = " Configuración e interfaces del broker ";
    p.sysinfo_right_title = " Telemetría BrokerStats y sistema ";
    p.console_prompt_title = " Consola ";
    p.console_output_title = " Salida de la consola ";
    p.console_ready = "Consola lista. Escriba 'help' para ver los comandos.";
    p.console_unknown_cmd = "Comando desconocido. Escriba 'help'.";
    // Eight entries: a header and seven commands. The start line is 24 columns of syntax plus 5
    // blanks, which puts its dash in column 30; the clear line gets there with 7 plus 22. With
    // archivo as its last choice the lang line reaches 34 columns, too long for that, and takes a
    // single blank.
    p.console_help_lines = {
        "--- Comandos de Consola ---",
        "  start / stop / restart     — iniciar, detener o reiniciar el broker",
        "  save / reset / config      — guardar, restablecer, mostrar JSON",
        "  status / stats             — estado y tráfico en vivo",
        "  get [k] / set <k> <v>      — ver o cambiar un ajuste",
        "  lang <ru|en|zh|es|de|fr|archivo> — cambiar el idioma",
        "  user list|add|del|rename|passwd|enable|disable|acl — gestionar usuarios",
        "  clear                      — limpiar la consola (Ctrl+L)",
    };
    p.console_no_users = "No hay usuarios configurados.";
    p.console_users_prefix = "Usuarios";
    p.hint_server = " Tab/1-4: pestañas | ↑↓/ratón: elegir | Enter/Clic: editar | s: guardar | q: salir";
    p.hint_users = " Tab/1-4: pestañas | a: añadir | e: renombrar | p: contraseña | Space: alternar | r/w: ACL | d: borrar | s: guardar";
    p.hint_sysinfo = " Tab/1-4: pestañas | ↑↓/rueda: desplazar | s: guardar | q/Esc: salir";
    p.hint_console = " F1-F6: pestañas | Tab: autocompletar | ↑↓: historial | Ctrl+L: limpiar | Esc: salir";
    // ON and OFF are the English texts, assigned all the same. The tests count both keys among the
    // 89 and name them as equal to English; seven keys are named so for Spanish, which leaves 82
    // that differ.
    p.on_label = "ON";
    p.off_label = "OFF";
    p.err_bad_port = "Puerto inválido (1..65535)";
    p.row_start = "Control: ▶ Iniciar";
    p.row_stop = "Control: ■ Detener";
    p.row_restart = "Control: ↻ Reiniciar";
    p.row_save = "Config: 💾 Guardar";
    p.row_reset = "Config: ↺ Restablecer";
    // The English word in brackets lets someone who cannot read Spanish find the row that switches
    // the language.
    p.row_language = "Idioma (Language)";
    p.row_language_file = "Archivo de idioma (JSON)";
    p.sec_control = "── Control y Config ──";
    p.sec_network = "── Red y WebSocket ──";
    p.sec_access = "── Acceso y Almacenamiento ──";
    p.sec_tls = "── TLS (MQTTS) ──";
    // The added Spanish word makes this heading differ from the English one, unlike the TLS
    // heading above it, so only the latter is on the list of equal texts.
    p.sec_bridge = "── Puente (Bridge) ──";
    p.browse_badge = "[Explorar]";
    return p;
}

}  // namespace vantrel::lang
