/*
 * Checks the six built-in packs against each other and against fixed expectations. Most tests
 * build packs through the table of builders and walk lang_fields(), whose entries give a key, a
 * kind and a pointer to the matching member, so one loop can read a text by name from whichever
 * pack it is given. Two helpers turn packs and key ranges into sets that can be compared. No state
 * passes between tests, as each builds its own packs. The counts 89 + 98 and 163 + 24 both give
 * 187 fields, so a new field means updating them.
 */
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lang/lang_pack.hpp"
#include "lang/packs/about_facts.hpp"

namespace vantrel::lang {
namespace {

using Builder = LangPack (*)();

// Holds a function pointer and not a finished pack, so nothing is built until a test calls it, and
// a test can call it twice to compare the results.
struct Named {
    std::string_view code;
    Builder build;
};
// Tests look a pack up here by its code and use the result without checking that it was found, so
// a code used in a case table must have an entry.
const Named kAllPacks[] = {{"ru", &LangPack::ru}, {"en", &LangPack::en}, {"zh", &LangPack::zh},
                           {"es", &LangPack::es}, {"de", &LangPack::de}, {"fr", &LangPack::fr}};

// The terminal columns a text takes (a wide character takes two).
std::size_t display_width(std::string_view s) {
    std::size_t width = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    // Counts bytes left, while the sum counts columns: é takes 2 bytes and 1 column, 开 takes 3
    // bytes and 2 columns.
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // utf8proc_iterate gives a negative number for bytes that are not valid UTF-8. Going on
        // would move the pointer backwards and never end the loop, so the function gives up with a
        // width that no real text has.
        if (n <= 0) return SIZE_MAX;
        width += static_cast<std::size_t>(utf8proc_charwidth(cp));
        p += n;
        left -= n;
    }
    return width;
}

// Returns the keys whose values differ between two packs. The set holds views of the keys in the
// field table, not copies. A member of LangPack that is not in the table is not compared.
std::set<std::string_view> keys_differing(const LangPack& a, const LangPack& b) {
    std::set<std::string_view> out;
    for (const LangField& f : lang_fields()) {
        // The kind decides which of the two member pointers is followed. Lists are compared entry
        // by entry, so one changed line marks the whole key as different.
        bool same = f.kind == FieldKind::Text ? a.*f.text == b.*f.text : a.*f.lines == b.*f.lines;
        if (!same) out.insert(f.key);
    }
    return out;
}

// Returns the keys from first to last in table order, both included. The first key is checked
// before the insert and the last one after it, so equal arguments give one key. An unknown first
// key gives an empty set, and an unknown last key runs to the end of the table.
std::set<std::string_view> keys_from(std::string_view first, std::string_view last) {
    std::set<std::string_view> out;
    bool in = false;
    for (const LangField& f : lang_fields()) {
        if (f.key == first) in = true;
        if (in) out.insert(f.key);
        if (f.key == last) break;
    }
    return out;
}

TEST(BuiltinPacks, EveryFieldHoldsATextAndListsHaveTheirLengths) {
    struct Case {
        std::string_view code;
        std::size_t help, about, console_help;
        std::vector<std::size_t> empty_help;  // positions of blank lines, from 0
    };
    // The blank positions follow from the section sizes. Chinese has sections of 4, 4 and 3 lines,
    // so the blanks fall at 4 and 9 and the total is 13; English has 6, 4, 4 and 7 lines, which
    // gives blanks at 6, 11 and 16 and a total of 24.
    const Case cases[] = {
        {"ru", 24, 14, 17, {6, 11, 16}}, {"en", 24, 14, 15, {6, 11, 16}}, {"zh", 13, 14, 9, {4, 9}},
        {"es", 11, 14, 8, {4, 8}},       {"de", 11, 14, 8, {4, 8}},       {"fr", 11, 14, 8, {4, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        auto build = std::ranges::find(kAllPacks, c.code, &Named::code)->build;
        LangPack p = build();
        for (const LangField& f : lang_fields()) {
            // Lists are left out here because empty entries are allowed in them as separators;
            // their lengths and gaps are checked below.
            if (f.kind == FieldKind::Text) {
                EXPECT_FALSE((p.*f.text).empty()) << f.key;
            }
        }
        EXPECT_EQ(p.help_lines.size(), c.help);
        EXPECT_EQ(p.about_lines.size(), c.about);
        EXPECT_EQ(p.console_help_lines.size(), c.console_help);

        // Positions are collected and not just counted, so a blank line that moved to another
        // place fails too.
        std::vector<std::size_t> empty_help;
        for (std::size_t i = 0; i < p.help_lines.size(); ++i) {
            if (p.help_lines[i].empty()) empty_help.push_back(i);
        }
        EXPECT_EQ(empty_help, c.empty_help);
        // About: a line of two blanks after the author, blank lines around the description.
        std::vector<std::size_t> empty_about;
        for (std::size_t i = 0; i < p.about_lines.size(); ++i) {
            if (p.about_lines[i].empty()) empty_about.push_back(i);
        }
        // The entry at 1 holds two blanks, so it is not empty and does not appear in this list.
        EXPECT_EQ(empty_about, (std::vector<std::size_t>{4, 6}));
        EXPECT_EQ(p.about_lines[1], "  ");
        EXPECT_TRUE(std::ranges::none_of(p.console_help_lines, &std::string::empty));
        // The second call shows that the builder keeps no state and hands out no pack that an
        // earlier caller could have changed.
        EXPECT_EQ(build(), p) << "a builder must give equal packs on every call";
    }
}

// The German, Spanish and French packs translate the same 89 texts and keep English for
// the 98 others; Chinese keeps 24 English texts. A defined text may still equal the
// English one (a shared technical word), which the `same_as_english` lists name.
TEST(BuiltinPacks, TranslatedKeysAndEnglishFallbacks) {
    // The range ends with row_start because the rows after it have English hints between them;
    // those rows are added one by one.
    std::set<std::string_view> european = keys_from("tab_settings", "row_start");
    for (auto k : {"row_stop", "row_restart", "row_save", "row_reset", "row_language", "row_language_file"}) {
        european.insert(k);
    }
    auto tail = keys_from("sec_control", "browse_badge");
    european.insert(tail.begin(), tail.end());
    // Stops the test when a field was added to or removed from one of the ranges, before the
    // per-language comparison reports the same cause several times.
    ASSERT_EQ(european.size(), 89u);

    const std::set<std::string_view> chinese_english = {
        "bind_local_only",    "bind_local_network",   "row_tls_cert",       "row_tls_key",
        "row_tls_ca",         "row_tls_verify_peer",  "row_tls_fail_no_peer", "row_bridge_tls",
        "row_bridge_ca",      "row_bridge_host",      "row_bridge_port",    "row_bridge_client_id",
        "row_bridge_username", "row_bridge_password", "row_bridge_fwd_topic", "row_bridge_sub_topic",
        "users_auth_req",     "users_auth_anon",      "sys_ws",             "sys_tls",
        "sys_wss",            "sys_bridge",           "sys_retained",       "sys_retained_on"};
    // Chinese is described the other way round, by what it leaves in English. A new field that is
    // not on the list above counts as translated: 187 - 24 = 163.
    std::set<std::string_view> chinese;
    for (const LangField& f : lang_fields()) {
        if (!chinese_english.contains(f.key)) chinese.insert(f.key);
    }
    ASSERT_EQ(chinese.size(), 163u);

    struct Case {
        std::string_view code;
        Builder build;
        std::set<std::string_view> defined;
        std::set<std::string_view> same_as_english;
    };
    const Case cases[] = {
        {"de", &LangPack::de, european,
         {"tab_sysinfo", "status_up", "sys_uptime_os", "chart_traffic_prefix", "clients_label", "speed_label",
          "sec_tls", "sec_bridge"}},
        {"es", &LangPack::es, european,
         {"tab_sysinfo", "status_up", "sys_uptime_broker", "speed_label", "on_label", "off_label", "sec_tls"}},
        {"fr", &LangPack::fr, european,
         {"tab_sysinfo", "tab_console", "status_up", "sys_uptime_broker", "sys_uptime_os", "clients_label",
          "speed_label", "console_prompt_title", "on_label", "off_label", "sec_tls"}},
        {"zh", &LangPack::zh, chinese, {"row_ws_enabled", "row_wss_enabled", "sec_tls"}},
    };
    const LangPack en = LangPack::en();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::set<std::string_view> expected;
        // Both inputs must be sorted, which std::set provides. For German 89 keys less 8 leave 81.
        // A key listed as equal but missing from the defined ones has no effect here.
        std::ranges::set_difference(c.defined, c.same_as_english, std::inserter(expected, expected.end()));
        // Equality works in both directions: it fails for a text that was left in English by
        // mistake, for a fallback that got translated, and for a listed equal text that no longer
        // matches.
        EXPECT_EQ(keys_differing(c.build(), en), expected);
    }
}

// The texts the translations are known by, and the English ones they must not lose.
TEST(BuiltinPacks, QuotedTranslations) {
    // The languages are filled in by position, so the texts in each row below must come in the
    // order German, Spanish, French, Chinese.
    struct Case {
        std::string_view key;
        std::string_view de, es, fr, zh;
    };
    const Case cases[] = {
        {"tab_settings", " F4 Einstellungen ", " F4 Ajustes ", " F4 Paramètres ", " F4 设置 "},
        {"tab_sysinfo", " F1 Info ", " F1 Info ", " F1 Info ", " F1 系统信息 "},
        {"tab_about", " F5 Über ", " F5 Acerca de ", " F5 À propos ", " F5 关于 "},
        {"help_title", " Hilfe & Tastenkürzel ", " Ayuda y atajos ", " Aide et raccourcis ", " 帮助与快捷键 "},
        {"btn_exit", " [ Beenden ] ", " [ Salir ] ", " [ Quitter ] ", " [ 退出 ] "},
        {"btn_kill_daemon", " Daemon aus ", " Matar daemon ", " Tuer démon ", " 停止守护 "},
        {"quit_confirm_prompt", " Vantrel beenden?", " ¿Cerrar Vantrel?", " Quitter Vantrel ?", " 确认退出 Vantrel？"},
        {"status_stopped", "GESTOPPT", "DETENIDO", "ARRÊTÉ", "已停止"},
        {"on_label", "EIN", "ON", "ON", "开"},
        {"off_label", "AUS", "OFF", "OFF", "关"},
        {"err_bad_port", "Ungültiger Port (1..65535)", "Puerto inválido (1..65535)", "Port invalide (1..65535)",
         "无效端口号 (1..65535)"},
        {"console_ready", "Konsole bereit. 'help' für Befehle eingeben.",
         "Consola lista. Escriba 'help' para ver los comandos.",
         "Console prête. Tapez 'help' pour la liste des commandes.", "Vantrel 控制台就绪。输入 'help' 查看命令。"},
        {"console_unknown_cmd", "Unbekannter Befehl. 'help' eingeben.", "Comando desconocido. Escriba 'help'.",
         "Commande inconnue. Tapez 'help'.", "未知命令，请输入 'help'。"},
        {"row_save", "Konfig: 💾 Speichern", "Config: 💾 Guardar", "Config: 💾 Enregistrer", "配置: 💾 保存"},
        {"row_reset", "Konfig: ↺ Zurücksetzen", "Config: ↺ Restablecer", "Config: ↺ Réinitialiser", "配置: ↺ 重置"},
        {"row_language", "Sprache (Language)", "Idioma (Language)", "Langue (Language)", "界面语言 (Language)"},
        {"sec_access", "── Zugriff & Speicher ──", "── Acceso y Almacenamiento ──", "── Accès & Stockage ──",
         "── 访问与存储 ──"},
        {"sec_bridge", "── Bridge ──", "── Puente (Bridge) ──", "── Pont (Bridge) ──", "── 桥接 (Bridge) ──"},
        {"browse_badge", "[Durchsuchen]", "[Explorar]", "[Parcourir]", "[浏览]"},
        // Kept in English by the three European packs, translated in Chinese.
        {"row_bind", "Network: Bind Mode", "Network: Bind Mode", "Network: Bind Mode", "网络: 绑定模式"},
        {"row_tls_enabled", "TLS: Enable MQTTS", "TLS: Enable MQTTS", "TLS: Enable MQTTS", "TLS: 启用 MQTTS"},
        {"users_empty", "  No users. Press 'a' to add one.", "  No users. Press 'a' to add one.",
         "  No users. Press 'a' to add one.", "  暂无用户，按 'a' 添加。"},
        {"picker_dir_title", " 📂 Folder Browser ", " 📂 Folder Browser ", " 📂 Folder Browser ", " 📂 目录选择 "},
        // Kept in English everywhere.
        {"row_tls_cert", "TLS: certfile", "TLS: certfile", "TLS: certfile", "TLS: certfile"},
        {"bind_local_network", "LocalNetwork (0.0.0.0)", "LocalNetwork (0.0.0.0)", "LocalNetwork (0.0.0.0)",
         "LocalNetwork (0.0.0.0)"},
    };
    const LangPack de = LangPack::de(), es = LangPack::es(), fr = LangPack::fr(), zh = LangPack::zh();
    for (const Case& c : cases) {
        // The key is turned into an index without a check, so a row needs a key that exists and
        // belongs to a single text; a list key would not have a text member to read.
        const LangField& f = lang_fields()[*find_field(c.key)];
        EXPECT_EQ(de.*f.text, c.de) << c.key;
        EXPECT_EQ(es.*f.text, c.es) << c.key;
        EXPECT_EQ(fr.*f.text, c.fr) << c.key;
        EXPECT_EQ(zh.*f.text, c.zh) << c.key;
    }
}

TEST(BuiltinPacks, KillDaemonQuestionsHoldOneLineBreakFollowedByABlank) {
    for (const Named& n : kAllPacks) {
        LangPack p = n.build();
        // Pointers avoid copying the two strings and stay valid because the pack lives until the
        // end of the outer loop body.
        for (const std::string* text : {&p.kill_daemon_confirm_prompt, &p.kill_daemon_confirm_prompt_stopped}) {
            EXPECT_EQ(std::ranges::count(*text, '\n'), 1) << n.code << ": " << *text;
            auto at = text->find('\n');
            // Must stop here when there is no line break: npos + 1 wraps to 0, and the next check
            // would then look at the blank at the start and pass for the wrong reason.
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(text->substr(at + 1, 1), " ") << n.code;
            EXPECT_EQ(text->substr(0, 1), " ") << n.code;
        }
    }
}

TEST(BuiltinPacks, RussianAndEnglishDifferencesThatCallersSee) {
    LangPack ru = LangPack::ru(), en = LangPack::en();
    // Russian uses one prompt for both actions while English has two, so the prompt text cannot
    // tell a caller which action is running.
    EXPECT_EQ(ru.users_prompt_rename, ru.users_prompt_new);
    EXPECT_NE(en.users_prompt_rename, en.users_prompt_new);

    // Russian console help has the genkey and import/export lines, before the closing clear line.
    auto has = [](const std::vector<std::string>& lines, std::string_view start) {
        // Matches only the start of a line. The blank at the end of the searched text makes sure
        // the command word ends there.
        return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(start); });
    };
    EXPECT_TRUE(has(ru.console_help_lines, "  user genkey "));
    EXPECT_TRUE(has(ru.console_help_lines, "  user import|export "));
    EXPECT_FALSE(has(en.console_help_lines, "  user genkey "));
    EXPECT_TRUE(ru.console_help_lines.back().starts_with("  clear "));
    EXPECT_TRUE(en.console_help_lines.back().starts_with("  clear "));

    EXPECT_TRUE(en.hint_server.starts_with(" Tab/1-4:"));
    EXPECT_TRUE(ru.hint_server.starts_with(" F1-F6:"));
}

// The console help of the translated packs lines its dashes up at column 30; syntax too
// long for that (the lang and user lines) is followed by a single blank.
TEST(BuiltinPacks, TranslatedConsoleHelpAlignsItsDashes) {
    const std::pair<std::string_view, std::string_view> headers[] = {{"de", "--- Konsolenbefehle ---"},
                                                                     {"es", "--- Comandos de Consola ---"},
                                                                     {"fr", "--- Aide des commandes ---"},
                                                                     {"zh", "--- 控制台命令帮助 ---"}};
    for (auto [code, header] : headers) {
        SCOPED_TRACE(code);
        LangPack p = std::ranges::find(kAllPacks, code, &Named::code)->build();
        EXPECT_EQ(p.console_help_lines.front(), header);
        std::vector<std::string> commands;
        // Starts at 1 because the header has no dash and is compared on its own above.
        for (std::size_t i = 1; i < p.console_help_lines.size(); ++i) {
            const std::string& line = p.console_help_lines[i];
            auto dash = line.find("— ");
            ASSERT_NE(dash, std::string::npos) << line;
            // Cuts by bytes at the first dash that is followed by a blank, so the padding stays at
            // the end of the syntax and can be counted.
            std::string syntax = line.substr(0, dash);
            ASSERT_TRUE(syntax.starts_with("  ")) << line;
            // For the clear line the part before the dash is 29 bytes long and its last letter is
            // at index 6, which gives 29 - 6 - 1 = 22 blanks and column 30 for the dash.
            std::size_t blanks = syntax.size() - syntax.find_last_not_of(' ') - 1;
            std::size_t column = display_width(syntax) + 1;
            // Syntax of up to 27 columns leaves room for at least two blanks before column 30. The
            // German get line has 26 and must be padded, while its lang line has 32 and may have
            // just one blank.
            if (display_width(syntax) - blanks > 27) {
                EXPECT_EQ(blanks, 1u) << line;
            } else {
                EXPECT_EQ(column, 30u) << line;
            }
            // Takes the first word after the two leading blanks, so a line for start / stop /
            // restart is recorded as start.
            commands.push_back(syntax.substr(2, syntax.find(' ', 2) - 2));
        }
        std::vector<std::string> expected = {"start", "save", "status", "get", "lang", "user", "clear"};
        // Chinese explains set on a line of its own, after get. That makes eight commands and a
        // header, the 9 lines expected in the first test; the others have seven and a header.
        if (code == "zh") expected.insert(expected.begin() + 4, "set");
        EXPECT_EQ(commands, expected);
        EXPECT_NE(p.console_help_lines.back().find("(Ctrl+L)"), std::string::npos);
    }
}

TEST(BuiltinPacks, HelpPagesHaveThreeNumberedSectionsOfBullets) {
    for (const Named& n : kAllPacks) {
        SCOPED_TRACE(n.code);
        LangPack p = n.build();
        int section = 0;
        for (const std::string& line : p.help_lines) {
            if (line.empty()) continue;
            if (line.starts_with("  • ")) {
                EXPECT_GT(section, 0) << line;
                continue;
            }
            // Whatever is neither empty nor a bullet counts as the next heading, so a skipped
            // number, a repeated one or a stray line of plain text fails the check below.
            ++section;
            EXPECT_TRUE(line.starts_with(std::to_string(section) + ". ")) << line;
        }
        // Russian and English have a fourth section, matching their three blank lines; the shorter
        // packs have two blank lines and three sections.
        EXPECT_EQ(section, n.code == "ru" || n.code == "en" ? 4 : 3);
    }
}

// Chinese sentences take full-width punctuation: an ASCII comma, full stop, question or
// exclamation mark right after a Chinese character is a slip.
TEST(BuiltinPacks, ChineseSentencesUseFullWidthPunctuation) {
    LangPack zh = LangPack::zh();
    // A lambda without a result, as ASSERT_GT needs to return from it. A failure there ends the
    // check of one text only, and the loop below goes on with the next.
    auto check = [](std::string_view key, const std::string& text) {
        const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
        utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
        // Zero lies outside the Chinese range, so the first character of a text is never judged.
        utf8proc_int32_t prev = 0;
        while (left > 0) {
            utf8proc_int32_t cp;
            utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
            ASSERT_GT(n, 0);
            bool prev_is_han = prev >= 0x4E00 && prev <= 0x9FFF;
            if (prev_is_han) {
                // The ASCII colon is left out because the labels use it after Chinese characters,
                // as in 配置: 💾 保存.
                EXPECT_TRUE(cp != ',' && cp != '.' && cp != '?' && cp != '!' && cp != ';') << key << ": " << text;
            }
            prev = cp;
            p += n;
            left -= n;
        }
    };
    for (const LangField& f : lang_fields()) {
        if (f.kind == FieldKind::Text) {
            check(f.key, zh.*f.text);
        } else {
            for (const std::string& line : zh.*f.lines) check(f.key, line);
        }
    }
    // Needs its own check: the question mark here follows a Latin letter, which the rule above
    // does not cover.
    EXPECT_EQ(zh.quit_confirm_prompt, " 确认退出 Vantrel？");
}

// Key-help lines under a label: the second line's first key starts in the column of the
// first line's first key.
TEST(BuiltinPacks, SecondLinesOfKeyHelpAlignUnderTheFirstKey) {
    for (const Named& n : kAllPacks) {
        LangPack p = n.build();
        std::size_t label_end = p.users_keys_1.find(": ") + 2;
        // The indent consists of blanks, so its byte count is also its width. The label must be
        // measured in columns instead, since a Chinese or Cyrillic letter takes more bytes than
        // columns.
        std::size_t indent = p.users_keys_2.find_first_not_of(' ');
        EXPECT_EQ(display_width(p.users_keys_1.substr(0, label_end)), indent) << n.code;
    }
}

// The About page: every pack names the same placeholder contact and channel, the notices
// file with its licences, and the runtime; the author label is padded to one width.
TEST(BuiltinPacks, AboutLinesStateTheSameFactsInEveryLanguage) {
    for (const Named& n : kAllPacks) {
        SCOPED_TRACE(n.code);
        LangPack p = n.build();
        const auto& about = p.about_lines;
        // The fixed indexes rely on the layout of 14 entries checked in the first test. A line
        // inserted into the About page shifts those after it, here and in all six packs.
        EXPECT_NE(about[0].find(about::kContact), std::string::npos) << about[0];
        EXPECT_NE(about[2].find(about::kNoticesFile), std::string::npos) << about[2];
        for (auto licence : {"MIT", "Apache-2.0", "BSD", "ISC"}) {
            EXPECT_NE(about[2].find(licence), std::string::npos) << about[2];
        }
        EXPECT_TRUE(about[3].ends_with(about::kChannel)) << about[3];
        EXPECT_NE(about[12].find(about::kRuntime), std::string::npos) << about[12];
        EXPECT_NE(about[13].find("en, ru, zh, es, de, fr"), std::string::npos) << about[13];
        EXPECT_NE(about[10].find("kvh_..."), std::string::npos) << about[10];

        // "  Author:   " is twelve columns; the translations pad their labels to match.
        std::size_t colon = about[0].find("：");
        // The Chinese colon takes three bytes, so its own length is added; the ASCII colon needs
        // only 1. In French the colon is at byte 9, the search for the name starts at 10 and finds
        // it at 12, which leaves 12 columns before it.
        colon = colon == std::string::npos ? about[0].find(':') + 1 : colon + std::string_view("：").size();
        std::size_t name = about[0].find_first_not_of(' ', colon);
        EXPECT_EQ(display_width(about[0].substr(0, name)), 12u) << about[0];
        // Entries 8 to 13 are the six feature bullets that close the page.
        for (std::size_t i = 8; i < 14; ++i) EXPECT_TRUE(about[i].starts_with("   • ")) << about[i];
    }
}

}  // namespace
}  // namespace vantrel::lang
