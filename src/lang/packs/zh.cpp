// The Chinese pack: the English pack with every text translated but 24 (the file and
// peer-check rows of TLS, most bridge rows, the bind-mode values, the two authentication
// modes of the user details and a few listener labels), which keep their English texts.
// Sentences use full-width punctuation; technical labels keep ASCII brackets and colons.
#include "lang/lang_pack.hpp"
#include "lang/packs/about_facts.hpp"

namespace vantrel::lang {

// Builds the pack by overwriting fields of a copy, so the English pack itself stays unchanged. A
// field added to LangPack but not assigned here shows its English text, not an empty one.
LangPack LangPack::zh() {
    // Must come first: each assignment below replaces one field of this copy, and a later copy
    // would undo them.
    LangPack p = LangPack::en();
    // The key name is part of each tab label, and the assignments do not follow key order: F1 is
    // system information, F2 the console, F3 users, F4 settings, F5 about, F6 help. A change of
    // key has to be made here and in the hint and help texts as well.
    p.tab_settings = " F4 设置 ";
    p.tab_users = " F3 用户 ";
    p.tab_sysinfo = " F1 系统信息 ";
    p.tab_console = " F2 控制台 ";
    p.tab_about = " F5 关于 ";
    p.tab_help = " F6 帮助 ";
    p.about_title = " 关于 Vantrel ";
    p.help_title = " 帮助与快捷键 ";
    p.hint_about = " F1-F6: 切换标签 | s: 保存 | q/Esc: 退出";
    p.hint_help = " ↑↓/滚轮/PgUp/PgDn: 滚动 | F1-F6: 切换标签 | q/Esc: 退出";
    // The list is replaced as a whole, so there is no fallback for a single line: one left out
    // here is simply absent, not shown in English. The empty strings are the gaps between
    // sections. Numbers such as the 1000 lines of scrollback are typed into the text and do not
    // follow any constant.
    p.help_lines = {
        "1. 导航与操作",
        "  • Tab、Shift+Tab 或 F1..F6 — 切换标签页（支持鼠标点击）",
        "  • s — 保存；q / Esc 或 [ 退出 ] — 关闭 TUI（守护进程继续在后台运行）；Shift+K 或 shutdown — 停止守护进程",
        "  • 鼠标滚轮、↑/↓、PgUp/PgDn — 滚动列表、控制台和帮助",
        "",
        "2. 控制台与回滚",
        "  • 保留最近 1000 行输出，可用鼠标滚轮或 PgUp/PgDn 回滚。",
        "  • ↑ / ↓ — 命令历史，Ctrl+L 或 clear — 清屏，exit / quit — 关闭 TUI。",
        "  • 常用命令：help, status, stats, config, get [key], set <key> <val>, start, stop, restart, save, reset。",
        "",
        "3. 后台服务与 CLI 自动化",
        "  • vantrel — 本地 TUI（或连接已运行的守护进程）；--local、--headless、--attach 选择运行方式。",
        "  • vantrel ctl <命令> — 远程执行控制台命令（--json 输出 JSON，ctl - 从管道读取命令）。",
    };
    p.btn_exit = " [ 退出 ] ";
    p.btn_start_daemon = " 启动守护 ";
    p.btn_kill_daemon = " 停止守护 ";
    p.quit_confirm_title = " 退出 ";
    // The three answers that follow carry their keys in the label: Enter confirms, K stops the
    // daemon, Esc cancels.
    p.quit_confirm_prompt = " 确认退出 Vantrel？";
    p.quit_confirm_yes = " [ 确定 (Enter) ] ";
    p.quit_confirm_kill_daemon = " [ 停止守护 (K) ] ";
    p.quit_confirm_no = " [ 取消 (Esc) ] ";
    p.kill_daemon_confirm_title = " 警告 ";
    // The line break is inside the text, and the second line repeats the leading blank to stay
    // aligned with the first. The _stopped variant differs only in leaving out the words about
    // stopping the Broker.
    p.kill_daemon_confirm_prompt = " 停止 Broker 并终止后台守护进程？\n 系统重启后，自启动会再次运行它。";
    p.kill_daemon_confirm_prompt_stopped = " 终止后台守护进程？\n 系统重启后，自启动会再次运行它。";
    p.status_running = "运行中";
    p.status_stopped = "已停止";
    // Reads "has been running", whereas status_running reads "is running", so the two are not
    // interchangeable. In the same way status_stopped is a bare state and status_stop a full
    // message about the Broker.
    p.status_up = "已运行";
    p.status_ready = "就绪";
    p.status_started = "Broker 已启动";
    p.status_stop = "Broker 已停止";
    p.status_daemon_started = "后台守护进程已启动并已连接";
    p.status_daemon_stopped = "后台守护进程已停止";
    p.status_daemon_connected = "已连接到 Vantrel 后台守护进程";
    p.donate_title = " ♥ 支持 Vantrel ";
    p.donate_badge = " [ ♥ 支持 ] ";
    p.donate_prompt = " 谢谢！自愿捐助项目开发（USDT TRC20 / TRX）：";
    p.donate_copy_btn = "复制地址 (c)";
    p.donate_close_btn = "关闭 (Esc)";
    p.donate_copied_prefix = "钱包地址已复制到剪贴板";
    p.status_users_imported = "已导入用户";
    p.status_lang_loaded = "语言包已加载";
    p.status_key_copied = "密钥（已复制）";
    // The key, the user:pass form and the words rw, r, w and deny are typed literally by the user,
    // so they stay untranslated.
    p.users_hint_import = " 导入 ('i')：user:pass[:rw|r|w|deny] 格式文件或 JSON。";
    p.users_hint_merge = " 已有用户不会被覆盖（按用户名更新）。";
    p.users_hint_clipboard = " 剪贴板：粘贴 Shift+Insert | 终端内选择 Shift+鼠标。";
    p.sys_uptime_broker = "Broker";
    p.sys_uptime_process = "进程";
    p.sys_uptime_os = "系统";
    p.chart_traffic_prefix = "流量";
    // Lines holding a fact are glued together by about::join from translated words and the about::
    // constants, so contact, notices file, licences, channel and runtime are changed there, not
    // here. The other lines are plain literals; the list of built-in languages is one of them and
    // needs editing by hand when a language is added.
    p.about_lines = {
        about::join({"  作者：    Vantrel 开发者（", about::kContact, "）"}),
        "  ",
        about::join({"  第三方声明：", about::kNoticesFile, "（", about::kLicences, "）"}),
        about::join({"  主项目（分布式自动化核心）：", about::kChannel}),
        "",
        "  快速的独立 MQTT 5.0 / 3.1.1 Broker，内置 TUI 和控制台。",
        "",
        "  功能：",
        "   • 协议：MQTT 3.1.1、MQTT 5.0、QoS 0/1/2、Retained 持久化",
        "   • 传输：TCP、WebSocket (/mqtt)、TLS (MQTTS)、WSS、Bridge",
        "   • 安全：Argon2id 哈希、主题 ACL、设备密钥 kvh_...、导入/导出",
        "   • 后台模式：vantrel --headless（守护进程）和 vantrel --attach（通过套接字连接 TUI）",
        about::join({"   • 架构：多线程异步引擎（", about::kRuntime, "），支持 CLI/管道控制 (vantrel ctl)"}),
        "   • 语言：en, ru, zh, es, de, fr + 外部 JSON 语言包 (--export-lang / --lang)",
    };
    p.status_saved = "配置已保存";
    p.status_defaults = "Broker 设置已恢复默认值";
    p.status_edit_cancelled = "输入已取消";
    p.status_config_error = "配置错误";
    p.telemetry_title = " 遥测 ";
    p.clients_label = "客户端";
    p.speed_label = "消息/秒";
    p.traffic_label = "流量";
    p.settings_title = " Broker 设置 ";
    p.settings_item = "项";
    p.users_title = " 用户 ";
    p.user_details_title = " 用户详情与 ACL ";
    p.sysinfo_left_title = " Broker 配置与监听器 ";
    p.sysinfo_right_title = " BrokerStats 遥测与系统 ";
    p.console_prompt_title = " 控制台 ";
    p.console_output_title = " 控制台输出 ";
    p.console_ready = "Vantrel 控制台就绪。输入 'help' 查看命令。";
    p.console_unknown_cmd = "未知命令，请输入 'help'。";
    // Command words stay as typed; only placeholders and descriptions are translated. The padding
    // before the dash counts a Chinese character as two terminal columns: "get [键]" has 7
    // characters but takes 8 columns, so it gets one blank less than its length suggests. The lang
    // and user rows are longer than that column and push their dash to the right.
    p.console_help_lines = {
        "--- 控制台命令帮助 ---",
        "  start / stop / restart     — 启动、停止或重启 Broker",
        "  save / reset / config      — 保存配置、恢复默认、显示 JSON",
        "  status / stats             — 运行状态与实时流量",
        "  get [键]                   — 列出所有设置键或查看某一项",
        "  set <键> <值>              — 修改设置（例如 set port 1884, set tls on）",
        "  lang <ru|en|zh|es|de|fr|文件> — 切换界面语言",
        "  user list|add|del|rename|passwd|enable|disable|acl — 管理用户",
        "  clear                      — 清空控制台 (Ctrl+L)",
    };
    p.console_no_users = "未配置任何用户。";
    p.console_users_prefix = "用户";
    p.hint_server = " Tab/1-4: 切换标签 | ↑↓/鼠标: 选择 | Enter/点击: 编辑 | s: 保存 | q: 退出";
    p.hint_users = " Tab/1-4: 切换标签 | a: 添加 | e: 重命名 | p: 密码 | Space: 启用/禁用 | r/w: ACL | d: 删除 | s: 保存";
    p.hint_sysinfo = " Tab/1-4: 切换标签 | ↑↓/滚轮: 滚动 | s: 保存 | q/Esc: 退出";
    p.hint_console = " F1-F6: 切换标签 | Tab: 自动补全 | ↑↓: 历史 | Ctrl+L: 清屏 | Esc: 退出";
    p.on_label = "开";
    p.off_label = "关";
    // The range is plain text: 0 is outside it, and 65535 is the largest 16-bit port number.
    p.err_bad_port = "无效端口号 (1..65535)";
    // The word before the colon names the row's group, and rows of one group share it exactly.
    // Rewording a group means changing each of its rows.
    p.row_start = "控制: ▶ 启动";
    p.row_start_running = "已在运行";
    p.row_start_hint = "按 Enter / 点击";
    p.row_stop = "控制: ■ 停止";
    p.row_stop_hint = "停止 Broker";
    p.row_restart = "控制: ↻ 重启";
    p.row_restart_hint = "应用设置";
    p.row_save = "配置: 💾 保存";
    p.row_reset = "配置: ↺ 重置";
    p.row_reset_hint = "恢复默认值";
    // The Latin word in brackets lets someone who cannot read Chinese find the row that switches
    // the language.
    p.row_language = "界面语言 (Language)";
    p.row_language_file = "语言包文件 (JSON)";
    p.row_bind = "网络: 绑定模式";
    p.row_mqtt_port = "网络: MQTT 端口 (TCP)";
    p.row_ws_enabled = "WS: WebSocket (/mqtt)";
    p.row_ws_port = "WS: WebSocket 端口";
    p.row_wss_enabled = "WS: WebSocket TLS (WSS)";
    p.row_wss_port = "WS: WebSocket TLS 端口";
    p.row_require_auth = "访问: 启用认证";
    // The check box is drawn by the text itself, "[x]" here and "[ ]" in the anonymous value. Both
    // are three characters wide, so the words after them start in the same column.
    p.auth_required_val = "[x] 需要用户名/密码";
    p.auth_anonymous_val = "[ ] 允许匿名";
    p.row_persist_retained = "存储: 持久化 Retained";
    p.row_storage_dir = "存储: 目录 (storage_dir)";
    p.row_tls_enabled = "TLS: 启用 MQTTS";
    p.row_tls_port = "TLS: MQTTS 端口";
    p.row_bridge_enabled = "Bridge: 启用";
    p.row_bridge_proto = "Bridge: 协议";
    p.users_empty = "  暂无用户，按 'a' 添加。";
    p.users_no_password = "[无密码]";
    p.users_has_password = "[已设密码]";
    p.users_prompt_new = "  新用户名";
    p.users_prompt_rename = "  重命名用户";
    p.users_prompt_password = "  新密码";
    p.users_deleted = "已删除用户";
    p.users_password_updated = "已更新密码";
    p.users_auth_mode = " 认证模式";
    p.users_field_login = " 用户名";
    p.users_field_status = " 状态";
    p.users_active = "已启用";
    p.users_disabled = "已禁用";
    p.users_field_read = " 读取 (R)";
    p.users_field_write = " 写入 (W)";
    p.users_allowed = "允许";
    p.users_denied = "拒绝";
    p.users_field_password = " 密码";
    p.users_pwd_missing = "未设置（按 'p'）";
    p.users_pwd_argon2 = "已设置（启动时 Argon2 哈希）";
    p.users_acl_rules = " 生效的 ACL 规则：";
    p.users_acl_disabled = "   （用户已禁用 — 规则不生效）";
    p.users_select_hint = " 请选择或添加用户 ('a')。";
    p.users_keys_1 = " 按键: a — 添加 | e — 重命名 | p — 密码";
    // The seven leading blanks match the width of the heading on the line before: one blank, two
    // Chinese characters at two columns each, a colon and a blank make 1 + 4 + 1 + 1 = 7. The keys
    // of both lines therefore start in the same column.
    p.users_keys_2 = "       Space — 启用/禁用 | r — 读取 | w — 写入 | d — 删除";
    p.sys_status = "Broker 状态";
    p.sys_uptime = "运行时间";
    p.sys_tcp = "TCP 监听";
    p.sys_auth = "认证";
    p.sys_users = "用户";
    p.sys_users_fmt_active = "启用";
    p.sys_users_fmt_total = "总计";
    p.sys_config_file = "配置文件";
    p.sys_runtime_dir = "运行时目录";
    p.sys_clients_now = "当前客户端";
    p.sys_clients_max = "最大客户端";
    p.sys_clients_total = "客户端总数";
    p.sys_msgs_rx = "已接收消息";
    p.sys_msgs_tx = "已发送消息";
    // "Publish" keeps its protocol name, which sets these two counters apart from the message
    // counters before them.
    p.sys_pub_rx = "已接收 Publish";
    p.sys_pub_tx = "已发送 Publish";
    p.sys_msg_rate = "消息速率";
    p.sys_traffic_rate = "流量速率";
    p.sys_traffic_total = "总流量";
    p.sys_pid = "进程 PID";
    p.sys_platform = "平台 / CPU";
    p.sys_threads = "线程";
    p.sys_version = "Broker 版本";
    // The headings reuse the group words of the row labels, some covering two groups: this one
    // names both 控制 and 配置. Keep the wording in step with the rows.
    p.sec_control = "── 控制与配置 ──";
    p.sec_network = "── 网络与 WebSocket ──";
    p.sec_access = "── 访问与存储 ──";
    p.sec_tls = "── TLS (MQTTS) ──";
    p.sec_bridge = "── 桥接 (Bridge) ──";
    p.browse_badge = "[浏览]";
    p.picker_file_title = " 📂 文件浏览 ";
    p.picker_dir_title = " 📂 目录选择 ";
    p.picker_folder = "文件夹";
    // Space chooses a folder while picker_hint gives Enter for opening one, so the two texts must
    // go on naming different keys.
    p.picker_select_dir = "选择文件夹 (Space)";
    p.picker_cancel = "取消 (Esc)";
    p.picker_hint = "Enter: 打开 | Backspace: 上一级";
    return p;
}

}  // namespace vantrel::lang
