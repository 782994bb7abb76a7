#pragma once
// Reading the line-oriented credential and rule files (password file, ACL file).
//
// Both files are UTF-8 text read whole, split at "\n" with a "\r" directly
// before it dropped, and each line trimmed of leading and trailing white space.
// White space is Unicode White_Space (ASCII blanks, NBSP, the U+2000 block and
// friends), so a line typed in an editor that inserts NBSPs still parses.
//
//   split_lines("a\r\nb\n\nc") == {"a", "b", "", "c"}
//   trim_space("\t alice \xC2\xA0") == "alice"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::broker::auth {

// Reads the whole file, a regular one of at most `max_bytes` (a cap of
// files/bounded_file.hpp), never waiting for a writer; fails with the operating
// system's text for an unreadable file, the bounded reader's refusal of a FIFO,
// a device or a larger file, or "stream did not contain valid UTF-8" for bytes
// that are not UTF-8.
struct ReadOutcome {
    bool ok = false;
    std::string text;   // the content when ok
    std::string error;  // the reason otherwise
};
ReadOutcome read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes);

// Lines of the text; a last line without a line break counts, an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

std::string_view trim_space(std::string_view s);

// Words separated by runs of white space.
std::vector<std::string_view> split_words(std::string_view s);

// Invalid UTF-8 sequences replaced by U+FFFD (one replacement per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace quenlo::broker::auth
