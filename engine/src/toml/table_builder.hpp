#pragma once
// The tables of a document (or of one inline table) while it is read, and the
// rules that say where a key may still go.
//
// A table comes into being in one of four ways, and the way decides who may add
// to it later:
//   implicit  named only inside a longer header ("a" of [a.b]): a header may
//             still define it, or dotted keys may claim it;
//   header    defined by [a] or as an element of [[a]]: its own lines add keys,
//             later headers add sub-tables below it, dotted keys from a table
//             above it do not reach into it;
//   dotted    defined by `a.b = 1`: more dotted keys extend it, later headers
//             add sub-tables below it but do not define it again;
//   array of tables, made by [[a]]: each header appends an element, and a
//             header passing through it goes into its last element.
// Arrays and inline tables written as values are finished Values that nothing
// extends; each inline table is built by a builder of its own.
//
// A dotted table needs no note of the header it was made under: dotted keys
// start from the table of the current header, and a later header standing above
// a dotted table either stands above the earlier header too (and dotted keys may
// not pass through that header's table) or is itself a table those dotted keys
// claimed (which no header may define again). Only its own lines reach it.
//
//   [a.b]        a implicit, a.b header
//   x.y = 1      a.b.x dotted
//   [a]          defines a
//   b.z = 1      fault: a.b was defined by its header
//
// Spans: a table defined by a header spans that header, brackets included; an
// array of tables spans the header of its first element; a table named by a
// dotted key, or only ever inside longer headers, spans that key up to the part
// naming it ("a.b" of `a.b.c = 1`). An entry's key span is the key part that
// named it where it was defined.

#include <memory>
#include <string>
#include <vector>

#include "toml/cursor.hpp"

namespace quenlo::toml {

// How deep tables and arrays may stand below the root (which stands at 0).
constexpr int nesting_limit = 128;
constexpr std::string_view too_deep = "nesting deeper than 128 levels";

struct KeyPart {
    std::string name;  // unescaped
    Span span;         // as written, quotes included
};
// One or more parts, from a dotted key or a header.
using Key = std::vector<KeyPart>;

class TableBuilder {
public:
    // `depth`: where the table being built stands below the root.
    explicit TableBuilder(int depth);
    ~TableBuilder();
    TableBuilder(TableBuilder&&) noexcept;
    TableBuilder& operator=(TableBuilder&&) noexcept;

    // [key]: defines that table; the lines after it add to it.
    ParseResult<void> open_table(const Key& key, Span header);
    // [[key]]: appends a table to that array of tables; the lines after it add to it.
    ParseResult<void> open_array_element(const Key& key, Span header);
    // `key = value` under the current header.
    ParseResult<void> insert(const Key& key, Value value);
    // Where a value given to insert(key, ...) will stand.
    int value_depth(const Key& key) const;

    // The finished table, its entries in key order, spanning `span`.
    Value finish(Span span) &&;

private:
    enum class Role : unsigned char;
    struct Node;
    ParseResult<Node*> new_table(Node& parent, const KeyPart& part, Role role, Span span);
    ParseResult<Node*> through_for_header(Node& parent, const Key& key, std::size_t i);
    // The table a header's last key part goes into: every part before it walked.
    ParseResult<Node*> parent_for_header(const Key& key);

    std::unique_ptr<Node> root_;
    Node* current_;
};

}  // namespace quenlo::toml
