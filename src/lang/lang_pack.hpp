#pragma once
// LangPack: every user-facing text of the interface and of the console replies, as one
// plain record of 187 fields (184 texts and 3 lists of lines) in a fixed order.
//
// Texts are drawn exactly as they stand: leading and trailing blanks belong to them
// (" F4 Settings "), a text may hold a line feed, and no text holds a placeholder; a
// caller that shows a value writes it after the text. A holder replaces its pack whole
// when the language changes; nothing edits a single text of a built pack.
//
// Besides the named members, the fields can be walked by position through lang_fields(),
// which the template export and the pack file readers use.
//
// Thread safety: plain values; the builders touch no shared state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/lang_fields.hpp"

namespace vantrel::lang {

struct LangPack {
#define VANTREL_LANG_TEXT_MEMBER(name) std::string name;
#define VANTREL_LANG_LINES_MEMBER(name) std::vector<std::string> name;
    VANTREL_LANG_FIELDS(VANTREL_LANG_TEXT_MEMBER, VANTREL_LANG_LINES_MEMBER)
#undef VANTREL_LANG_TEXT_MEMBER
#undef VANTREL_LANG_LINES_MEMBER

    // The built-in packs; each call builds a new, complete pack owned by the caller.
    static LangPack ru();
    static LangPack en();
    static LangPack zh();
    static LangPack es();
    static LangPack de();
    static LangPack fr();

    bool operator==(const LangPack&) const = default;
};

enum class FieldKind : std::uint8_t { Text, Lines };

// One field of LangPack: its key in the JSON form, its kind, its position, and the member
// that holds it (`text` for a text, `lines` for a list; the other one is null).
struct LangField {
    std::string_view key;
    FieldKind kind;
    std::size_t position;
    std::string LangPack::*text;
    std::vector<std::string> LangPack::*lines;
};

inline constexpr std::size_t kLangFieldCount = 187;

// The 187 fields in declaration order; entry k has position k.
const std::array<LangField, kLangFieldCount>& lang_fields();

// The position of the field whose key is exactly `key` (byte for byte, case-sensitive).
std::optional<std::size_t> find_field(std::string_view key);

}  // namespace vantrel::lang
