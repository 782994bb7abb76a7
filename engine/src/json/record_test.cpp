// The record engine and the enumeration reader on both paths, with small records
// of this file that use every value kind and every missing-key policy.
#include "json/record.hpp"

#include <gtest/gtest.h>

#include "json/enumeration.hpp"
#include "json/testing.hpp"

namespace quenlo::json {
namespace {

// Runs small JSON inputs through both readers of the record engine, from text and from a parsed
// document, and compares the resulting records or errors. The record types are bound to their keys
// by spec functions that nest: the spec of Probe refers to those of Inner, Shape and Mode. Failure
// tests are tables of rows handed to one runner, which checks the message and position from text
// and then what the document gives. Success tests compare whole records with the defaulted
// equality operators, so a field left at a wrong default shows up too.
enum class Mode { Fast, Slow, Auto };

// The member default of h is 0 while its spec fills a missing h with 1, so a result of 1 proves
// that the policy ran.
struct Box {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool operator==(const Box&) const = default;
};

// Equality also compares the parts that the tag does not use, so the variant constructors must
// leave those at their defaults for equal shapes to compare equal.
struct Shape {
    enum class Tag { Any, Named, Box } tag = Tag::Any;
    std::string name;
    Box box;
    bool operator==(const Shape&) const = default;
};

// The tests build expected values by position, as in Inner{"a", 5, ...}, so reordering these
// members breaks them. The order of the JSON array form comes from the table in inner_spec
// instead.
struct Inner {
    std::string id;
    std::uint8_t level = 0;
    std::optional<std::string> alias;
    std::vector<std::string> tags;
    // Differs on purpose from the Fast that inner_spec starts from: a read that ignored the spec's
    // initial record would give Auto.
    Mode mode = Mode::Auto;
    bool operator==(const Inner&) const = default;
};

// A read of Probe starts from a default-constructed one, so these initializers are also the values
// that missing keep_initial fields end up with.
struct Probe {
    bool flag = false;
    std::uint8_t small = 0;
    std::uint16_t port = 0;
    std::uint32_t count = 0;
    std::uint64_t big = 0;
    std::size_t size = 0;
    double ratio = 0;
    std::string name;
    std::filesystem::path file;
    std::vector<std::string> tags;
    // Zero is a value here and differs from none; the tests use both.
    std::optional<std::uint16_t> limit;
    Mode mode = Mode::Auto;
    Shape shape;
    std::map<std::string, std::uint8_t> weights;
    std::pair<std::string, std::string> prop;
    std::vector<Inner> inners;
    bool operator==(const Probe&) const = default;
};

// A function-local static is built on first use and lives until the program ends, so other specs
// can refer to it whatever the order of calls. The order of the variants is the order in which the
// "unknown variant" message lists them.
const EnumSpec<Mode>& mode_spec() {
    static const EnumSpec<Mode> spec({unit_variant("Fast", Mode::Fast), unit_variant("Slow", Mode::Slow),
                                      unit_variant("Auto", Mode::Auto)});
    return spec;
}

// Made through struct_variant so that errors say "struct variant Shape::Box", not "struct Box".
// Only w is required: `[4]` gives w = 4 and h = 1, while `[]` fails at index 0.
const RecordSpec<Box>& box_spec() {
    static const RecordSpec<Box> spec = RecordSpec<Box>::struct_variant(
        "Shape", "Box", {field("w", &Box::w, kind::u32), field("h", &Box::h, kind::u32, or_value(1))});
    return spec;
}

// Covers the three variant forms: Any takes no content, Named turns a string into a Shape, and Box
// reads its fields through box_spec and wraps the result. Each lambda sets the tag that belongs to
// its payload.
const EnumSpec<Shape>& shape_spec() {
    static const EnumSpec<Shape> spec({
        unit_variant("Any", Shape{}),
        newtype_variant<Shape>("Named", kind::string,
                               [](std::string s) { return Shape{Shape::Tag::Named, std::move(s), {}}; }),
        struct_variant<Shape>("Box", box_spec(), [](Box b) { return Shape{Shape::Tag::Box, {}, b}; }),
    });
    return spec;
}

// Inner starts from a record whose mode is Fast: a missing mode keeps it.
const RecordSpec<Inner>& inner_spec() {
    // The order of the fields fixes the array form. With `["x"]`, id is read and level is filled
    // with 3, but alias at index 2 has none_if_missing, which an array must supply, so the error
    // is "invalid length 2". An array that reaches alias may stop there, because tags and mode can
    // complete themselves.
    static const RecordSpec<Inner> spec(
        "Inner",
        {
            field("id", &Inner::id, kind::string),
            field("level", &Inner::level, kind::u8, or_value(3)),
            field("alias", &Inner::alias, kind::optional(kind::string), none_if_missing),
            field("tags", &Inner::tags, kind::list(kind::string), or_else([] { return std::vector<std::string>{"t0"}; })),
            field("mode", &Inner::mode, kind::enumeration(mode_spec()), keep_initial),
        },
        [] { return Inner{.mode = Mode::Fast}; });
    return spec;
}

const RecordSpec<Probe>& probe_spec() {
    // No field here is required, and limit uses or_value(std::nullopt) rather than
    // none_if_missing. With the latter, `[]` would fail with "invalid length 10" instead of giving
    // the defaults.
    static const RecordSpec<Probe> spec(
        "Probe", {
                     field("flag", &Probe::flag, kind::boolean, keep_initial),
                     field("small", &Probe::small, kind::u8, keep_initial),
                     field("port", &Probe::port, kind::u16, keep_initial),
                     field("count", &Probe::count, kind::u32, keep_initial),
                     field("big", &Probe::big, kind::u64, keep_initial),
                     field("size", &Probe::size, kind::usize, keep_initial),
                     field("ratio", &Probe::ratio, kind::f64, keep_initial),
                     field("name", &Probe::name, kind::string, keep_initial),
                     field("file", &Probe::file, kind::path, keep_initial),
                     field("tags", &Probe::tags, kind::list(kind::string), keep_initial),
                     field("limit", &Probe::limit, kind::optional(kind::u16), or_value(std::nullopt)),
                     field("mode", &Probe::mode, kind::enumeration(mode_spec()), keep_initial),
                     field("shape", &Probe::shape, kind::enumeration(shape_spec()), keep_initial),
                     field("weights", &Probe::weights, kind::map(kind::u8), keep_initial),
                     field("prop", &Probe::prop, kind::pair(kind::string, kind::string), keep_initial),
                     field("inners", &Probe::inners, kind::list(kind::record(inner_spec())), keep_initial),
                 });
    return spec;
}

// Reads the record and also refuses what follows it, so `{}{}` fails with "trailing characters" at
// the second brace.
ReadResult<Probe> read_text(std::string_view text) { return read_whole_text(text, kind::record(probe_spec())); }

// Works in two stages, and the stage that fails decides the form of the error: a syntax error
// comes from the parse with its position, a record error comes from the spec without one.
ReadResult<Probe> read_document(std::string_view text) {
    auto doc = parse_document(text);
    if (!doc) return std::unexpected(doc.error());
    // The spec takes the document as an rvalue and moves values out of it, so each read needs a
    // freshly parsed document.
    return probe_spec().read(std::move(*doc));
}

// What the document path gives for a row.
enum class Doc {
    same,    // the same message, without position
    syntax,  // the caller's parse fails with the very same error, position included
    ok,      // reads without error (a repeated key keeps its last value)
    other,   // doc_message
};

struct Row {
    std::string text;
    std::string message;
    std::size_t line;
    std::size_t column;
    Doc doc = Doc::same;
    std::string doc_message = {};
};

// Returns void because the ASSERT macros leave the function with a plain return. A failed ASSERT
// therefore ends the remaining rows of the table, while a failed EXPECT goes on to the next row.
void run_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        // Adds the JSON text to each failure message; without it a failure would not tell which
        // row it came from.
        SCOPED_TRACE(row.text);
        auto text = read_text(row.text);
        // Must come before the error is read, since a result that holds a record has no error to
        // look at.
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), (JsonReadError{row.message, row.line, row.column}));
        auto doc = read_document(row.text);
        switch (row.doc) {
            case Doc::same:
                ASSERT_FALSE(doc);
                // Built from the message alone, so the expected error carries no line or column.
                EXPECT_EQ(doc.error(), (JsonReadError{row.message}));
                break;
            case Doc::syntax:
                ASSERT_FALSE(doc);
                // The text error already matched the row, so comparing the two checks message,
                // line and column at once.
                EXPECT_EQ(doc.error(), text.error());
                break;
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a successful read.
            case Doc::ok: EXPECT_TRUE(doc) << doc.error().to_string(); break;
            case Doc::other:
                ASSERT_FALSE(doc);
                EXPECT_EQ(doc.error(), (JsonReadError{row.doc_message}));
                break;
        }
    }
}

TEST(JsonRecord, ScalarKindsRangesAndFoundValues) {
    // An integer out of range is an "invalid value", any other mismatch an "invalid type". So
    // `1e3` is refused as floating point although it is whole, and 18446744073709551616, one above
    // the u64 maximum, turns into floating point too. The column is that of the last character of
    // a scalar: 65536 fills columns 9 to 13 and fails at 13. An array or object is refused before
    // its bracket is consumed, so the error stays on the colon at column 8.
    run_rows({
        {R"({"port":65536})", "invalid value: integer `65536`, expected u16", 1, 13},
        {R"({"port":-1})", "invalid value: integer `-1`, expected u16", 1, 10},
        {R"({"port":1.0})", "invalid type: floating point `1.0`, expected u16", 1, 11},
        {R"({"port":-0})", "invalid type: floating point `-0.0`, expected u16", 1, 10},
        {R"({"port":"5"})", "invalid type: string \"5\", expected u16", 1, 11},
        {R"({"port":null})", "invalid type: null, expected u16", 1, 12},
        {R"({"port":[1]})", "invalid type: sequence, expected u16", 1, 8},
        {R"({"port":{}})", "invalid type: map, expected u16", 1, 8},
        {R"({"port":x})", "expected value", 1, 9, Doc::syntax},
        {R"({"port":tru})", "expected ident", 1, 12, Doc::syntax},
        {R"({"port":})", "expected value", 1, 9, Doc::syntax},
        {R"({"port":)", "EOF while parsing a value", 1, 8, Doc::syntax},
        {R"({"big":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64", 1, 27},
        {R"({"big":-9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected u64", 1, 27},
        {R"({"small":256})", "invalid value: integer `256`, expected u8", 1, 12},
        {R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32", 1, 19},
        {R"({"count":1e3})", "invalid type: floating point `1000.0`, expected u32", 1, 12},
        {R"({"size":-5})", "invalid value: integer `-5`, expected usize", 1, 10},
        {R"({"ratio":"2"})", "invalid type: string \"2\", expected f64", 1, 12},
        {R"({"ratio":true})", "invalid type: boolean `true`, expected f64", 1, 13},
        {R"({"flag":1})", "invalid type: integer `1`, expected a boolean", 1, 9},
        {R"({"flag":null})", "invalid type: null, expected a boolean", 1, 12},
        {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean", 1, 14},
        {R"({"name":5})", "invalid type: integer `5`, expected a string", 1, 9},
        {R"({"port":"a\"b\\c\nd"})", R"(invalid type: string "a\"b\\c\nd", expected u16)", 1, 20},
        {R"({"file":5})", "invalid type: integer `5`, expected path string", 1, 9},
    });
}

TEST(JsonRecord, ContainerKinds) {
    // A pair that is too short is reported behind its closing bracket, at column 13 for `["a"]`.
    // One that is too long stops the text reader at the first character of the third element,
    // column 18, while the document already knows the size and names it.
    run_rows({
        {R"({"tags":"a"})", "invalid type: string \"a\", expected a sequence", 1, 11},
        {R"({"tags":null})", "invalid type: null, expected a sequence", 1, 12},
        {R"({"tags":{}})", "invalid type: map, expected a sequence", 1, 8},
        {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string", 1, 14},
        {R"({"tags":["a",]})", "trailing comma", 1, 14, Doc::syntax},
        {R"({"tags":["a" "b"]})", "expected `,` or `]`", 1, 14, Doc::syntax},
        {R"({"limit":nul})", "expected ident", 1, 13, Doc::syntax},
        {R"({"limit":70000})", "invalid value: integer `70000`, expected u16", 1, 14},
        {R"({"limit":"7"})", "invalid type: string \"7\", expected u16", 1, 12},
        {R"({"weights":[]})", "invalid type: sequence, expected a map", 1, 11},
        {R"({"weights":{"a":300}})", "invalid value: integer `300`, expected u8", 1, 19},
        {R"({"prop":["a"]})", "invalid length 1, expected a tuple of size 2", 1, 13},
        {R"({"prop":[]})", "invalid length 0, expected a tuple of size 2", 1, 10},
        {R"({"prop":["a","b","c"]})", "trailing characters", 1, 18, Doc::other,
         "invalid length 3, expected fewer elements in array"},
        {R"({"prop":{}})", "invalid type: map, expected a tuple of size 2", 1, 8},
    });
}

TEST(JsonRecord, EnumerationForms) {
    // From text, a value that starts with neither a quote nor a brace is "expected value" at its
    // first character; a document can name what it found. For two keys the text reader stops at
    // the comma in column 21, where a document counts the keys. The fields of Box may be an array
    // in text only, so `[]` fails on its length there and on its type in a document.
    run_rows({
        {R"({"mode":"slow"})", "unknown variant `slow`, expected one of `Fast`, `Slow`, `Auto`", 1, 14},
        {R"({"mode":{"Slow":1}})", "invalid type: integer `1`, expected unit", 1, 17},
        {R"({"mode":null})", "expected value", 1, 9, Doc::other, "invalid type: null, expected string or map"},
        {R"({"mode":1})", "expected value", 1, 9, Doc::other, "invalid type: integer `1`, expected string or map"},
        {R"({"mode":["Slow"]})", "expected value", 1, 9, Doc::other, "invalid type: sequence, expected string or map"},
        {R"({"mode":{}})", "expected value", 1, 10, Doc::other, "invalid value: map, expected map with a single key"},
        {R"({"mode":{"Slow":null,"Fast":null}})", "expected value", 1, 21, Doc::other,
         "invalid value: map, expected map with a single key"},
        {R"({"mode":{1:null}})", "key must be a string", 1, 10, Doc::syntax},
        {R"({"mode":{"Slow":null)", "EOF while parsing an object", 1, 20, Doc::syntax},
        {R"({"mode":{"Slow"}})", "expected `:`", 1, 16, Doc::syntax},
        {R"({"mode":{"Slow":nil}})", "expected ident", 1, 18, Doc::syntax},
        {R"({"mode":)", "EOF while parsing a value", 1, 8, Doc::syntax},
        {R"({"shape":"Named"})", "invalid type: unit variant, expected newtype variant", 1, 16},
        {R"({"shape":"Box"})", "invalid type: unit variant, expected struct variant", 1, 14},
        {R"({"shape":{"Named":5}})", "invalid type: integer `5`, expected a string", 1, 19},
        {R"({"shape":{"Box":5}})", "invalid type: integer `5`, expected struct variant Shape::Box", 1, 17,
         Doc::other, "invalid type: integer `5`, expected struct variant"},
        {R"({"shape":{"Box":[]}})", "invalid length 0, expected struct variant Shape::Box with 2 elements", 1, 18,
         Doc::other, "invalid type: sequence, expected struct variant"},
        {R"({"shape":{"Box":{"h":2}}})", "missing field `w`", 1, 23},
        {R"({"shape":{"Box":{"w":1,"w":2}}})", "duplicate field `w`", 1, 26, Doc::ok},
        {R"({"shape":{"Any":true}})", "invalid type: boolean `true`, expected unit", 1, 20},
        {R"({"shape":{"Round":null}})", "unknown variant `Round`, expected one of `Any`, `Named`, `Box`", 1, 17},
    });
}

TEST(JsonRecord, KeysDuplicatesAndNesting) {
    // The object is level 1 and the brackets add 127 more, so the last one opens level 128 and is
    // refused at column 7 + 127 = 134. An unknown key's value is skipped, yet its nesting still
    // counts.
    std::string deep_unknown = R"({"zzz":)" + std::string(127, '[') + std::string(127, ']') + "}";
    run_rows({
        {R"({"port":1,"port":1})", "duplicate field `port`", 1, 16, Doc::ok},
        {R"({"limit":null,"limit":null})", "duplicate field `limit`", 1, 21, Doc::ok},
        {R"({"zzz":[1,}]})", "expected value", 1, 11, Doc::syntax},
        {deep_unknown, "recursion limit exceeded", 1, 134, Doc::syntax},
        // Two faulty members: text order on the text path, key order on a document.
        {R"({"port":-1,"flag":1})", "invalid value: integer `-1`, expected u16", 1, 10, Doc::other,
         "invalid type: integer `1`, expected a boolean"},
        {"{\n  \"inners\": [\n    {\"id\": \"a\"},\n    {\"level\": 1}\n  ]\n}", "missing field `id`", 4, 16},
        {R"({"inners":[["x"]]})", "invalid length 2, expected struct Inner with 5 elements", 1, 16},
        {R"({"inners":[[]]})", "invalid length 0, expected struct Inner with 5 elements", 1, 13},
        {R"({"inners":[["x",4,null,["t"],"Slow","extra"]]})", "trailing characters", 1, 37, Doc::other,
         "invalid length 6, expected fewer elements in array"},
        {R"({"inners":[["x",4,null,["t"],"Slow",]]})", "trailing comma", 1, 37, Doc::syntax},
        {R"({"inners":[5]})", "invalid type: integer `5`, expected struct Inner", 1, 12},
        {R"({"inners":[null]})", "invalid type: null, expected struct Inner", 1, 15},
        {R"({"inners":[{"id":"a","level":1,"level":2}]})", "duplicate field `level`", 1, 38, Doc::ok},
        {"null", "invalid type: null, expected struct Probe", 1, 4},
        {"\"x\"", "invalid type: string \"x\", expected struct Probe", 1, 3},
        {"", "EOF while parsing a value", 1, 0, Doc::syntax},
        {"{}{}", "trailing characters", 1, 3, Doc::syntax},
    });
}

TEST(JsonRecord, BothPathsReadTheSameRecord) {
    // The integer members up to big hold the maximum of their type, so a reader that narrows or
    // goes through a double would be caught.
    Probe full;
    full.flag = true;
    full.small = 255;
    full.port = 65535;
    full.count = 4294967295u;
    full.big = 18446744073709551615ull;
    full.size = 7;
    // Written as `3` in the object form and `3.0` in the array form: a floating point field takes
    // an integer as well.
    full.ratio = 3.0;
    full.name = "n\xc3\xa9";
    full.file = "./a b";
    full.tags = {"x", "y"};
    full.limit = 0;
    full.mode = Mode::Slow;
    // The input gives only w = 4; h = 1 comes from the or_value policy of box_spec.
    full.shape = Shape{Shape::Tag::Box, {}, Box{4, 1}};
    // The object form gives "a" first 1 and then 2. A map keeps the last value on both paths,
    // unlike a record, whose repeated key is refused from text.
    full.weights = {{"a", 2}, {"b", 0}};
    full.prop = {"k", "v"};
    // The first Inner gets only an id that matches: its key "Mode" differs in case from "mode", is
    // skipped, and leaves the initial Fast. The second is read by position, and its empty tags
    // list is a given value, so or_else does not replace it.
    full.inners = {Inner{"i", 3, std::nullopt, {"t0"}, Mode::Fast}, Inner{"j", 9, "al", {}, Mode::Auto}};

    const std::string object_form = R"({
        "flag": true, "small": 255, "port": 65535, "count": 4294967295,
        "big": 18446744073709551615, "size": 7, "ratio": 3, "name": "n\u00e9", "file": "./a b",
        "tags": ["x", "y"], "limit": 0, "mode": {"Slow": null}, "shape": {"Box": {"w": 4, "Extra": [{}]}},
        "weights": {"a": 1, "b": 0, "a": 2}, "prop": ["k", "v"],
        "inners": [{"id": "i", "Mode": "Slow"}, ["j", 9, "al", [], "Auto"]],
        "unknown": {"deep": [1, 2.5, null, "s"]}
    })";
    // Repeated keys are refused from text; the object-form row uses them only in the map.
    auto from_text = read_text(object_form);
    ASSERT_TRUE(from_text) << from_text.error().to_string();
    EXPECT_EQ(*from_text, full);
    auto from_doc = read_document(object_form);
    ASSERT_TRUE(from_doc) << from_doc.error().to_string();
    EXPECT_EQ(*from_doc, full);

    // The array form of the same record; the shape's fields as an array exist on
    // the text path only, so the document reads them as an object.
    const std::string array_form = R"([true, 255, 65535, 4294967295, 18446744073709551615, 7, 3.0, "n\u00e9",
        "./a b", ["x","y"], 0, "Slow", {"Box": [4]}, {"b": 0, "a": 2}, ["k", "v"],
        [{"id": "i"}, {"id": "j", "level": 9, "alias": "al", "tags": [], "mode": "Auto"}]])";
    // Here the box is `[4]`, so h lies past the end of the array and is filled with 1, giving the
    // same Box{4, 1} as the object form.
    auto array_text = read_text(array_form);
    ASSERT_TRUE(array_text) << array_text.error().to_string();
    EXPECT_EQ(*array_text, full);

    Probe defaults;
    // Each of these inputs sets no field. "Flag" and "port " name none because keys must match in
    // case and in spaces, so their values are skipped without a type check.
    for (const char* empty : {"{}", "[]", " [ ] ", "{\"Flag\": true, \"port \": 9}"}) {
        auto t = read_text(empty);
        ASSERT_TRUE(t) << empty << ": " << t.error().to_string();
        EXPECT_EQ(*t, defaults) << empty;
        auto d = read_document(empty);
        ASSERT_TRUE(d) << empty;
        EXPECT_EQ(*d, defaults) << empty;
    }
}

TEST(JsonRecord, MissingFieldPolicies) {
    // Each row pairs one input with the record that both paths must give.
    struct Case {
        const char* text;
        Inner expected;
    };
    // level: or_value(3); alias: none when missing; tags: or_else; mode: keeps the initial Fast.
    const Case cases[] = {
        {R"({"id":"a"})", Inner{"a", 3, std::nullopt, {"t0"}, Mode::Fast}},
        {R"(["a",5,null])", Inner{"a", 5, std::nullopt, {"t0"}, Mode::Fast}},
        {R"(["a",5,"x",[],"Slow"])", Inner{"a", 5, "x", {}, Mode::Slow}},
        {R"({"id":"a","alias":null,"tags":[]})", Inner{"a", 3, std::nullopt, {}, Mode::Fast}},
        {R"({"\u0069d":"escaped key"})", Inner{"escaped key", 3, std::nullopt, {"t0"}, Mode::Fast}},
    };
    for (const auto& c : cases) {
        auto t = read_whole_text(c.text, kind::record(inner_spec()));
        ASSERT_TRUE(t) << c.text << ": " << t.error().to_string();
        EXPECT_EQ(*t, c.expected) << c.text;
        auto doc = parse_document(c.text);
        ASSERT_TRUE(doc);
        auto d = inner_spec().read(std::move(*doc));
        ASSERT_TRUE(d) << c.text << ": " << d.error().to_string();
        EXPECT_EQ(*d, c.expected) << c.text;
    }
    // A required field behind defaulted ones is the one reported; the first missing wins.
    auto missing = read_whole_text(R"({"level":1})", kind::record(inner_spec()));
    ASSERT_FALSE(missing);
    // The error comes after the whole object has been read, so column 11 is the closing brace.
    EXPECT_EQ(missing.error(), (JsonReadError{"missing field `id`", 1, 11}));
    // The given h does not make up for w, which has no policy and is therefore required.
    auto one = read_whole_text(R"({"h":1})", kind::record(box_spec()));
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "missing field `w`");
}

TEST(JsonRecord, RepeatedKeyIsRefusedBeforeItsValue) {
    // The second key has no value, which would be an error at column 18. The duplicate is reported
    // at column 16, the key's closing quote, so the check has to run before the colon and the
    // value are read.
    auto t = read_text(R"({"port":1,"port":})");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), (JsonReadError{"duplicate field `port`", 1, 16}));
    // An unknown key may repeat: it names no field.
    EXPECT_TRUE(read_text(R"({"other":1,"other":2})"));
}

TEST(JsonRecord, LengthTextOfOneFieldRecord) {
    // Needs no equality operator, since only errors are compared.
    struct One {
        std::vector<std::string> items;
    };
    // A local spec is enough here: the kind made from it holds a pointer, and the spec outlives
    // both reads. The field has no policy argument and so is required.
    const RecordSpec<One> spec("One", {field("items", &One::items, kind::list(kind::string))});
    auto r = read_whole_text("[]", kind::record(spec));
    ASSERT_FALSE(r);
    // One field gives "1 element" in the singular; the box and Inner rows above cover the plural.
    // Column 2 is the closing bracket.
    EXPECT_EQ(r.error(), (JsonReadError{"invalid length 0, expected struct One with 1 element", 1, 2}));
    auto doc = parse_document("[]");
    auto d = spec.read(std::move(*doc));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), (JsonReadError{"invalid length 0, expected struct One with 1 element"}));
}

}  // namespace
}  // namespace quenlo::json
