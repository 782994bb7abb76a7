/*
 * Checks the field table that lets a language pack be walked by position. One test looks at the
 * table's own entries, one writes through its member pointers and reads back by member name, and
 * one looks keys up. The expected positions are written out as numbers, so adding or moving a
 * field means updating them here.
 */
#include "lang/lang_pack.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vantrel::lang {
namespace {

TEST(LangFields, PositionsKindsAndKeysFormOneConsistentTable) {
    const auto& fields = lang_fields();
    std::set<std::string_view> keys;
    std::vector<std::size_t> list_positions;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const LangField& f = fields[i];
        EXPECT_EQ(f.position, i) << f.key;
        // insert reports false in second when the key was already present.
        EXPECT_TRUE(keys.insert(f.key).second) << "duplicate key " << f.key;
        EXPECT_GE(f.key.size(), 6u) << f.key;
        EXPECT_LE(f.key.size(), 34u) << f.key;
        for (char c : f.key) {
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << f.key;
        }
        // Exactly one member pointer, matching the kind.
        EXPECT_EQ(f.kind == FieldKind::Text, f.text != nullptr) << f.key;
        EXPECT_EQ(f.kind == FieldKind::Lines, f.lines != nullptr) << f.key;
        if (f.kind == FieldKind::Lines) list_positions.push_back(i);
    }
    // The three lists sit at these positions; a text turned into a list, or a field inserted
    // before one, changes the result.
    EXPECT_EQ(list_positions, (std::vector<std::size_t>{10, 47, 66}));
    EXPECT_EQ(fields.front().key, "tab_settings");
    EXPECT_EQ(fields.back().key, "picker_hint");
}

// Each table entry must point at its own member: writing every field through the table and
// reading it back by name catches two entries sharing a member or a shifted pointer.
TEST(LangFields, MemberPointersReachTheNamedMembers) {
    LangPack pack;
    for (const LangField& f : lang_fields()) {
        if (f.kind == FieldKind::Text) {
            // Each member receives its own key as its value, so a wrong pointer shows up as a
            // foreign key.
            pack.*f.text = std::string(f.key);
        } else {
            pack.*f.lines = {std::string(f.key)};
        }
    }
    struct Case {
        std::size_t position;
        const std::string* member;
        std::string_view key;
    };
    // Besides the first and last fields, the cases take the neighbours of each list: 9 and 11
    // around 10, 46 and 48 around 47, 65 and 67 around 66. An entry shifted by one would show
    // there first.
    const Case cases[] = {
        {0, &pack.tab_settings, "tab_settings"},
        {9, &pack.hint_help, "hint_help"},
        {11, &pack.btn_exit, "btn_exit"},
        {46, &pack.chart_traffic_prefix, "chart_traffic_prefix"},
        {48, &pack.status_saved, "status_saved"},
        {65, &pack.console_unknown_cmd, "console_unknown_cmd"},
        {67, &pack.console_no_users, "console_no_users"},
        {123, &pack.users_prompt_rename, "users_prompt_rename"},
        {186, &pack.picker_hint, "picker_hint"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(*c.member, c.key);
        EXPECT_EQ(lang_fields()[c.position].key, c.key);
    }
    EXPECT_EQ(pack.help_lines, std::vector<std::string>{"help_lines"});
    EXPECT_EQ(pack.about_lines, std::vector<std::string>{"about_lines"});
    EXPECT_EQ(pack.console_help_lines, std::vector<std::string>{"console_help_lines"});

    // Covers the fields not named above: if two entries shared a member, its address would be
    // inserted twice. Plain void pointers let texts and lists share one set.
    std::set<const void*> seen;
    for (const LangField& f : lang_fields()) {
        const void* addr = f.kind == FieldKind::Text ? static_cast<const void*>(&(pack.*f.text))
                                                     : static_cast<const void*>(&(pack.*f.lines));
        EXPECT_TRUE(seen.insert(addr).second) << f.key;
    }
}

TEST(LangFields, FindFieldMatchesWholeKeysExactly) {
    struct Case {
        std::string_view key;
        std::optional<std::size_t> position;
    };
    // Near misses must not match: another case, a trailing blank, a missing last letter. The final
    // key has an explicit length of 13, which keeps the NUL after the 12 letters; without it the
    // view would end there and match position 0.
    const Case cases[] = {
        {"tab_settings", 0},
        {"help_lines", 10},
        {"about_lines", 47},
        {"console_help_lines", 66},
        {"picker_hint", 186},
        {"Tab_settings", std::nullopt},
        {"tab_settings ", std::nullopt},
        {"tab_setting", std::nullopt},
        {"", std::nullopt},
        {std::string_view("tab_settings\0", 13), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(find_field(c.key), c.position) << c.key;
}

}  // namespace
}  // namespace vantrel::lang
