#pragma once
// The error of every reader of a TOML document: the message, where the value
// that failed stands, the keys that lead to it from the root, and the document
// itself, so that the text the user sees can point into it.
//
//   document "a = 1\nmax_clients = -1\n", error at the "-1":
//     TOML parse error at line 2, column 15
//       |
//     2 | max_clients = -1
//       |               ^^
//     invalid value: integer `-1`, expected usize

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "toml/document.hpp"

namespace quenlo::toml {

struct ReadError {
    std::string message;
    std::optional<Span> span;
    // From the root table down to the value, outermost first.
    std::vector<std::string> key_path;
    // The whole text, attached by the document's reader before it hands the
    // error over.
    std::string document;

    // The five-line form when there is a position in an attached document,
    // otherwise the message and the key path ("in `a.b`"); every line ends
    // with a line feed.
    std::string to_string() const;

    // The value under `key` failed: the key goes in front of the path, and an
    // error without a position takes the value's.
    ReadError under_key(std::string key, Span value_span) &&;
    // An error without a position takes this one.
    ReadError at(Span value_span) &&;

    bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

inline std::unexpected<ReadError> fail(std::string message, std::optional<Span> span = std::nullopt) {
    return std::unexpected(ReadError{std::move(message), span, {}, {}});
}

}  // namespace quenlo::toml
