// The grammar of a document: lines of key/value pairs and headers, keys, and
// values, with arrays and inline tables read recursively. Literals are read in
// strings.cpp, numbers.cpp and date_time.cpp; where a key may go is decided by
// the TableBuilder.
//
// Depth: each value is read knowing the level it will stand at (the table's
// level plus the parts of its key), so an array or inline table past the
// nesting limit is refused at its opening bracket, before anything inside it is
// read, and recursion here never runs deeper than the limit.
#include "toml/document.hpp"

#include "toml/cursor.hpp"
#include "toml/date_time.hpp"
#include "toml/numbers.hpp"
#include "toml/strings.hpp"
#include "toml/table_builder.hpp"

namespace quenlo::toml {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Bare keys are ASCII only: letters, digits, "_" and "-". Any other character
// needs a quoted key.
bool is_bare_key_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; }

// What an unquoted value is made of: booleans, numbers, inf and nan.
bool is_bare_value_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.'; }

class Parser {
public:
    explicit Parser(std::string_view text) : cur_(text), document_(0) {}
    ParseResult<Value> run();

private:
    ParseResult<void> read_header();
    ParseResult<void> read_key_value(TableBuilder& into);
    ParseResult<Key> read_key();
    ParseResult<KeyPart> read_simple_key();
    ParseResult<Value> read_value(int depth);
    ParseResult<Value> read_bare_value();
    ParseResult<Value> read_array(int depth);
    ParseResult<Value> read_inline_table(int depth);

    Cursor cur_;
    TableBuilder document_;
};

ParseResult<Value> Parser::run() {
    if (cur_.text().starts_with(byte_order_mark)) cur_.advance(byte_order_mark.size());
    if (auto r = check_utf8(cur_.text(), cur_.pos()); !r) return std::unexpected(r.error());
    while (true) {
        skip_whitespace(cur_);
        if (cur_.at_end()) break;
        char c = cur_.peek();
        if (c == '[') {
            if (auto r = read_header(); !r) return std::unexpected(r.error());
        } else if (c != '#' && c != '\n' && c != '\r') {
            if (auto r = read_key_value(document_); !r) return std::unexpected(r.error());
        }
        if (auto r = end_of_line(cur_); !r) return std::unexpected(r.error());
    }
    return std::move(document_).finish({0, cur_.text().size()});
}

// [key] or [[key]]; white space may stand around the key, not between the brackets of a pair.
ParseResult<void> Parser::read_header() {
    std::size_t start = cur_.pos();
    cur_.advance();
    bool array = cur_.consume('[');
    skip_whitespace(cur_);
    auto key = read_key();
    if (!key) return std::unexpected(key.error());
    if (!cur_.consume(']') || (array && !cur_.consume(']'))) {
        std::string_view message = array ? "expected `]]` to close the header" : "expected `]` to close the header";
        return fault(message, cur_.char_span());
    }
    Span header = cur_.from(start);
    return array ? document_.open_array_element(*key, header) : document_.open_table(*key, header);
}

ParseResult<void> Parser::read_key_value(TableBuilder& into) {
    auto key = read_key();
    if (!key) return std::unexpected(key.error());
    if (!cur_.consume('=')) return fault("expected `=` after a key", cur_.char_span());
    skip_whitespace(cur_);
    auto value = read_value(into.value_depth(*key));
    if (!value) return std::unexpected(value.error());
    return into.insert(*key, std::move(*value));
}

// Parts joined by dots, white space allowed around each dot; the white space
// after the key is consumed too.
ParseResult<Key> Parser::read_key() {
    Key key;
    while (true) {
        auto part = read_simple_key();
        if (!part) return std::unexpected(part.error());
        key.push_back(std::move(*part));
        skip_whitespace(cur_);
        if (!cur_.consume('.')) return key;
        skip_whitespace(cur_);
    }
}

ParseResult<KeyPart> Parser::read_simple_key() {
    std::size_t start = cur_.pos();
    char c = cur_.peek();
    if (c == '"' || c == '\'') {
        auto name = read_string(cur_, StringUse::Key);
        if (!name) return std::unexpected(name.error());
        return KeyPart{std::move(*name), cur_.from(start)};
    }
    while (is_bare_key_char(cur_.peek())) cur_.advance();
    if (cur_.pos() == start) return fault("expected a key", cur_.char_span());
    return KeyPart{std::string(cur_.text().substr(start, cur_.pos() - start)), cur_.from(start)};
}

ParseResult<Value> Parser::read_value(int depth) {
    std::size_t start = cur_.pos();
    char c = cur_.peek();
    if (c == '"' || c == '\'') {
        auto s = read_string(cur_, StringUse::Value);
        if (!s) return std::unexpected(s.error());
        return Value(std::move(*s), cur_.from(start));
    }
    if (c == '[') return read_array(depth);
    if (c == '{') return read_inline_table(depth);
    if (date_time_starts(cur_)) return read_date_time(cur_);
    if (is_bare_value_char(c)) return read_bare_value();
    return fault("expected a value", cur_.char_span());
}

// true, false, or a number: the whole run of characters that could belong to one.
ParseResult<Value> Parser::read_bare_value() {
    std::size_t start = cur_.pos();
    while (is_bare_value_char(cur_.peek())) cur_.advance();
    std::string_view token = cur_.text().substr(start, cur_.pos() - start);
    Span span = cur_.from(start);
    if (token == "true" || token == "false") return ParseResult<Value>(std::in_place, token == "true", span);
    // A word that is no number is most likely a string without its quotes.
    if (is_letter(token[0]) && token != "inf" && token != "nan") return fault("expected a value", span);
    return number_from_token(token, start);
}

// Elements may be of any kind, with newlines and comments between them and a
// comma after the last.
ParseResult<Value> Parser::read_array(int depth) {
    std::size_t start = cur_.pos();
    if (depth > nesting_limit) return fault(too_deep, cur_.char_span());
    cur_.advance();
    Array elements;
    while (true) {
        if (auto r = skip_blank(cur_); !r) return std::unexpected(r.error());
        if (cur_.consume(']')) break;
        if (cur_.at_end()) return fault("unterminated array", cur_.from(start));
        auto element = read_value(depth + 1);
        if (!element) return std::unexpected(element.error());
        elements.push_back(std::move(*element));
        if (auto r = skip_blank(cur_); !r) return std::unexpected(r.error());
        if (cur_.consume(',')) continue;
        if (cur_.consume(']')) break;
        if (cur_.at_end()) return fault("unterminated array", cur_.from(start));
        return fault("expected `,` or `]` after an array element", cur_.char_span());
    }
    return Value(std::move(elements), cur_.from(start));
}

// Like an array, of key/value pairs: newlines, comments and a trailing comma
// allowed. Once closed, nothing adds to it.
ParseResult<Value> Parser::read_inline_table(int depth) {
    std::size_t start = cur_.pos();
    if (depth > nesting_limit) return fault(too_deep, cur_.char_span());
    cur_.advance();
    TableBuilder table(depth);
    while (true) {
        if (auto r = skip_blank(cur_); !r) return std::unexpected(r.error());
        if (cur_.consume('}')) break;
        if (cur_.at_end()) return fault("unterminated inline table", cur_.from(start));
        if (auto r = read_key_value(table); !r) return std::unexpected(r.error());
        if (auto r = skip_blank(cur_); !r) return std::unexpected(r.error());
        if (cur_.consume(',')) continue;
        if (cur_.consume('}')) break;
        if (cur_.at_end()) return fault("unterminated inline table", cur_.from(start));
        return fault("expected `,` or `}` after a key/value pair", cur_.char_span());
    }
    return std::move(table).finish(cur_.from(start));
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace quenlo::toml
