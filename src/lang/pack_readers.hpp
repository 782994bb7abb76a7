#pragma once
// The two readers of a language pack file, called by parse_lang_pack once it has seen
// the first significant character of the file and consumed it (and counted it as one
// nesting level).
//
//   {"tab_users": " F3 Nutzer "}   object form: named texts, any subset, any order
//   [" F4 Optionen ", " F3 Nutzer "] array form: texts by position, a prefix of the fields
//
// Both return a complete pack, every field the file does not give taken over from the
// Russian pack, or the JSON reader's error; nothing of a failed read survives. Neither
// consumes the closing bracket: ending the object or array is the caller's step.

#include "json/read_error.hpp"
#include "json/text_reader.hpp"
#include "lang/lang_pack.hpp"

namespace vantrel::lang {

// Reads members up to, not including, the closing '}'. A field's key given twice fails
// with "duplicate field `<key>`" and no position: the caller places it after its own
// end-of-object step.
quenlo::json::ReadResult<LangPack> read_lang_pack_object(quenlo::json::JsonTextReader& reader);

// Reads up to 187 elements, element k filling the field at position k; stops after the
// 187th without looking further, and leaves a closing ']' in place.
quenlo::json::ReadResult<LangPack> read_lang_pack_array(quenlo::json::JsonTextReader& reader);

// Reads the value of `field` (a string, or an array of strings for a list) into `pack`.
quenlo::json::ReadResult<void> read_field_value(quenlo::json::JsonTextReader& reader, const LangField& field,
                                                LangPack& pack);

// Moves `from`'s value of `field` into `to`.
void take_field(LangPack& to, LangPack& from, const LangField& field);

}  // namespace vantrel::lang
