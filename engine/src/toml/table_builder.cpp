/*
 * Builds a tree of heap-allocated nodes as headers and key/value lines arrive, then turns it into
 * a single table Value. Headers are walked from the root and move current_ to the table they
 * define; insert starts at current_, so each pair lands under the latest header, or in the root
 * before the first. A node's role decides whether a later header or dotted key may pass through
 * it, claim it or is refused with a fault. Depth is checked as tables are made, which bounds the
 * recursive conversion that finish starts.
 */
#include "toml/table_builder.hpp"

#include <functional>
#include <map>

namespace quenlo::toml {
namespace {

constexpr std::string_view duplicate_key = "duplicate key";
constexpr std::string_view table_defined_twice = "table defined twice";
constexpr std::string_view defined_by_dotted_keys = "table already defined by dotted keys";
constexpr std::string_view defined_by_header = "dotted keys cannot extend a table defined by a header";
constexpr std::string_view array_of_tables_as_table = "an array of tables cannot be redefined as a table";
constexpr std::string_view table_as_array_of_tables = "a table cannot be redefined as an array of tables";
constexpr std::string_view dotted_into_array_of_tables = "dotted keys cannot extend an array of tables";
constexpr std::string_view inline_table_closed = "cannot extend an inline table";
constexpr std::string_view static_array_closed = "cannot extend a static array";
constexpr std::string_view append_to_static_array = "cannot append to a static array";

// Why a key cannot go on through a value written in place: an inline table or
// an array is closed, and a scalar is a definition of that key already.
std::string_view value_in_the_way(const Value& v) {
    // Used when a key has parts left to walk but meets a finished value. With `a = [1]`, the
    // header [a.b] gives the static array message, while with `a = 1` it gives "duplicate key".
    if (v.kind() == Kind::Table) return inline_table_closed;
    if (v.kind() == Kind::Array) return static_array_closed;
    return duplicate_key;
}

// Covers the key from its first part to part i, so i must be a valid index: for `a.b.c` and i = 1
// the span is that of "a.b".
Span key_through(const Key& key, std::size_t i) { return {key.front().span.start, key[i].span.end}; }

}  // namespace

// Value marks a finished leaf; the other roles mark nodes that can still grow. The role is changed
// in place when an implicit table is claimed.
enum class TableBuilder::Role : unsigned char { Implicit, Header, Dotted, ArrayOfTables, Value };

// One place in the tree. The role tells which of children, elements and value is in use; the other
// two stay empty. Parents own their nodes through unique_ptr, so a node's address holds while its
// siblings are added and current_ can point straight at it.
struct TableBuilder::Node {
    // The root and the elements of an array of tables are made without naming a role, so they
    // count as tables defined by a header.
    Role role = Role::Header;
    int depth = 0;
    Span span;
    Span key_span;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // of a table
    std::vector<std::unique_ptr<Node>> elements;                         // of an array of tables
    toml::Value value;                                                   // of a Value

    // Converts the subtree bottom up and moves the values out, so the node is spent afterwards.
    // The recursion stays bounded because deeper tables were refused when they were to be made.
    toml::Value to_value() && {
        switch (role) {
            case Role::Value: return std::move(value);
            case Role::ArrayOfTables: {
                Array array;
                array.reserve(elements.size());
                for (auto& e : elements) array.push_back(std::move(*e).to_value());
                return toml::Value(std::move(array), span);
            }
            // Implicit, header and dotted tables differ only in what may be added while reading;
            // the finished Value no longer shows which one it was.
            default: {
                // The map already holds the keys in the order a Table keeps them.
                Table table;
                table.entries().reserve(children.size());
                for (auto& [key, child] : children)
                    table.entries().push_back(Entry{key, child->key_span, std::move(*child).to_value()});
                return toml::Value(std::move(table), span);
            }
        }
    }
};

// The root takes the caller's depth instead of 0, so an inline table built by its own builder
// counts its levels from where it stands in the document.
TableBuilder::TableBuilder(int depth) : root_(std::make_unique<Node>()), current_(root_.get()) { root_->depth = depth; }
// Destructor and moves are defined here because Node is incomplete in the header. After a move
// current_ is still right, since the nodes stay where they are on the heap and only their owner
// changes.
TableBuilder::~TableBuilder() = default;
TableBuilder::TableBuilder(TableBuilder&&) noexcept = default;
TableBuilder& TableBuilder::operator=(TableBuilder&&) noexcept = default;

// Callers must have looked the name up and found it missing: emplace would drop the new node if
// the name existed, and the returned pointer would dangle.
ParseResult<TableBuilder::Node*> TableBuilder::new_table(Node& parent, const KeyPart& part, Role role, Span span) {
    // A parent at depth 127 may still get a child at 128; a parent at 128 may not.
    if (parent.depth >= nesting_limit) return fault(too_deep, part.span);
    auto node = std::make_unique<Node>();
    node->role = role;
    node->depth = parent.depth + 1;
    node->span = span;
    node->key_span = part.span;
    Node* raw = node.get();
    parent.children.emplace(part.name, std::move(node));
    return raw;
}

// A part of a header before its last: the table it names, made implicit when
// missing; an array of tables leads into its last element.
ParseResult<TableBuilder::Node*> TableBuilder::through_for_header(Node& parent, const Key& key, std::size_t i) {
    auto it = parent.children.find(key[i].name);
    if (it == parent.children.end()) return new_table(parent, key[i], Role::Implicit, key_through(key, i));
    Node& n = *it->second;
    switch (n.role) {
        // back() needs at least one element. open_array_element keeps to that by adding the first
        // element in the same call that makes the array.
        case Role::ArrayOfTables: return n.elements.back().get();
        case Role::Value: return fault(value_in_the_way(n.value), key[i].span);
        default: return &n;
    }
}

ParseResult<TableBuilder::Node*> TableBuilder::parent_for_header(const Key& key) {
    Node* table = root_.get();
    // Stops before the last part, which the caller handles by its own rules. A header with one
    // part skips the loop and gets the root.
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
        auto next = through_for_header(*table, key, i);
        if (!next) return std::unexpected(next.error());
        table = *next;
    }
    return table;
}

// current_ changes only on success; on a fault the previous table stays current.
ParseResult<void> TableBuilder::open_table(const Key& key, Span header) {
    auto parent = parent_for_header(key);
    if (!parent) return std::unexpected(parent.error());
    Node* table = *parent;
    const KeyPart& last = key.back();
    auto it = table->children.find(last.name);
    if (it == table->children.end()) {
        auto made = new_table(*table, last, Role::Header, header);
        if (!made) return std::unexpected(made.error());
        current_ = *made;
        return {};
    }
    Node& n = *it->second;
    switch (n.role) {
        // After [a.b], the header [a] arrives here: the table keeps its child b, but takes the
        // role and spans of the header that now defines it.
        case Role::Implicit:
            n.role = Role::Header;
            n.span = header;
            n.key_span = last.span;
            current_ = &n;
            return {};
        case Role::Header: return fault(table_defined_twice, last.span);
        case Role::Dotted: return fault(defined_by_dotted_keys, last.span);
        case Role::ArrayOfTables: return fault(array_of_tables_as_table, last.span);
        // Naming an array value itself is a duplicate key; the static array message is for headers
        // that try to pass through one.
        case Role::Value: return fault(n.value.kind() == Kind::Table ? inline_table_closed : duplicate_key, last.span);
    }
    return {};
}

ParseResult<void> TableBuilder::open_array_element(const Key& key, Span header) {
    auto parent = parent_for_header(key);
    if (!parent) return std::unexpected(parent.error());
    Node* table = *parent;
    const KeyPart& last = key.back();
    Node* array = nullptr;
    if (auto it = table->children.find(last.name); it == table->children.end()) {
        // The first element stands two levels below `table`.
        if (table->depth + 1 >= nesting_limit) return fault(too_deep, last.span);
        // The depth is checked for the element before the array is made, so a refusal leaves no
        // empty array behind. With `table` at 126 the array stands at 127 and its element at 128;
        // with `table` at 127 both are refused.
        auto made = new_table(*table, last, Role::ArrayOfTables, header);
        if (!made) return std::unexpected(made.error());
        array = *made;
    } else {
        Node& n = *it->second;
        if (n.role == Role::Value) {
            Kind kind = n.value.kind();
            return fault(kind == Kind::Table   ? inline_table_closed
                        : kind == Kind::Array ? append_to_static_array
                                              : duplicate_key,
                        last.span);
        }
        // An implicit table is refused too: after [a.b], a is a table, and [[a]] cannot turn it
        // into an array.
        if (n.role != Role::ArrayOfTables) return fault(table_as_array_of_tables, last.span);
        array = &n;
    }
    // An element stands one level below its array.
    if (array->depth >= nesting_limit) return fault(too_deep, last.span);
    auto element = std::make_unique<Node>();
    element->depth = array->depth + 1;
    element->span = header;
    // Taken before the move below empties `element`. Lines that follow go into this newest
    // element.
    current_ = element.get();
    array->elements.push_back(std::move(element));
    return {};
}

// Walks the parts before the last from the current table, making or claiming dotted tables on the
// way, then adds the value as a leaf under the last part.
ParseResult<void> TableBuilder::insert(const Key& key, Value value) {
    Node* table = current_;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
        const KeyPart& part = key[i];
        auto it = table->children.find(part.name);
        if (it == table->children.end()) {
            auto made = new_table(*table, part, Role::Dotted, key_through(key, i));
            if (!made) return std::unexpected(made.error());
            table = *made;
            continue;
        }
        Node& n = *it->second;
        switch (n.role) {
            // After [a.b.c] and then [a], the line `b.x = 1` finds b implicit and claims it, so a
            // later [a.b] is refused.
            case Role::Implicit:
                n.role = Role::Dotted;
                n.span = key_through(key, i);
                n.key_span = part.span;
                break;
            case Role::Dotted: break;
            case Role::Header: return fault(defined_by_header, part.span);
            case Role::ArrayOfTables: return fault(dotted_into_array_of_tables, part.span);
            case Role::Value: return fault(value_in_the_way(n.value), part.span);
        }
        table = &n;
    }
    const KeyPart& last = key.back();
    // Whatever already has this name blocks the value, even a table that was only implied by a
    // longer header.
    if (table->children.contains(last.name)) return fault(duplicate_key, last.span);
    auto leaf = std::make_unique<Node>();
    leaf->role = Role::Value;
    leaf->depth = table->depth + 1;
    leaf->key_span = last.span;
    leaf->span = value.span();
    leaf->value = std::move(value);
    table->children.emplace(last.name, std::move(leaf));
    return {};
}

// Each key part adds one level: for `a.b.c` under a table at depth 1, a stands at 2, b at 3 and
// the value at 4. This matches the leaf depth that insert sets.
int TableBuilder::value_depth(const Key& key) const { return current_->depth + static_cast<int>(key.size()); }

Value TableBuilder::finish(Span span) && {
    // The root never gets a span while reading, so the caller's span is set on the finished table.
    Value table = std::move(*root_).to_value();
    table.set_span(span);
    return table;
}

}  // namespace quenlo::toml
