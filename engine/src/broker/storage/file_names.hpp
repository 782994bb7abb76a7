#pragma once
// Retained topics become file names in the storage directory's "retained"
// folder. Fourteen characters that a file name cannot hold (or that would
// make the escaping ambiguous) are written as "%" and two upper-case hex
// digits; everything else, non-ASCII included, is kept:
//
//   encode_file_name("plant/line:1/temp") == "plant%2Fline%3A1%2Ftemp"
//   encode_file_name("a%b")               == "a%25b"
//   decode_file_name("a%25b")             == "a%b"
//
// decode_file_name inverts encode_file_name for every topic and is lenient
// with texts the encoder never writes ("%G1" stays "%G1", "%2f" gives "/").
// Client identifiers are not escaped: they name files and folders unchanged.
//
// A topic whose escaped name would pass the 255 bytes a file name may hold
// is named by its digest instead: "#" and the SHA-256 of the topic in
// lower-case hex (the escaping never leaves a "#", so the two kinds of name
// never meet). Its record holds the topic.
//
//   retained_file_stem("a/b")          == "a%2Fb"
//   retained_file_stem(<1 000 bytes>)  == "#9f86d08...", 65 bytes

#include <string>
#include <string_view>

namespace quenlo::broker::storage {

std::string encode_file_name(std::string_view topic);
std::string decode_file_name(std::string_view stem);

// The stem of a retained topic's file name (".json" follows it).
std::string retained_file_stem(std::string_view topic);
// Whether a stem is a digest name, whose topic only its record tells.
bool is_digest_stem(std::string_view stem);

}  // namespace quenlo::broker::storage
