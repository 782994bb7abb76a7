// Any byte string through both reading paths: never a crash, every error with a
// position inside the text, and where both paths read a record they agree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/enumeration.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"

namespace {

using namespace quenlo::json;

enum class Tag { A, B, C };

// Covers the field cases the root does not: an optional number and an enumeration with a fallback
// other than its first value.
struct Item {
    std::string name;
    std::optional<std::uint16_t> port;
    // Starts as A while item_spec gives C to or_value, so the two defaults can be told apart.
    Tag tag = Tag::A;
    bool operator==(const Item&) const = default;
};

// Mixes scalars, a list of nested records, a map and an enumeration, so one input can exercise
// both paths through differing value readers.
struct Root {
    bool flag = false;
    std::uint64_t big = 0;
    double ratio = 0;
    std::vector<Item> items;
    std::map<std::string, std::uint8_t> weights;
    Tag tag = Tag::A;
    bool operator==(const Root& other) const {
        // NaN cannot come out of JSON, so plain comparison is exact here.
        return flag == other.flag && big == other.big && ratio == other.ratio && items == other.items &&
               weights == other.weights && tag == other.tag;
    }
};

// Built on the first call and kept for the life of the program, so the specs that use it depend on
// no initialization order across statics.
const EnumSpec<Tag>& tag_spec() {
    static const EnumSpec<Tag> spec({unit_variant("A", Tag::A), unit_variant("B", Tag::B), unit_variant("C", Tag::C)});
    return spec;
}

const RecordSpec<Item>& item_spec() {
    static const RecordSpec<Item> spec("Item", {
                                                   field("name", &Item::name, kind::string),
                                                   field("port", &Item::port, kind::optional(kind::u16), none_if_missing),
                                                   field("tag", &Item::tag, kind::enumeration(tag_spec()), or_value(Tag::C)),
                                               });
    return spec;
}

// keep_initial is given for each field, so a missing one does not by itself fail the read and
// short inputs can still reach the comparison.
const RecordSpec<Root>& root_spec() {
    static const RecordSpec<Root> spec("Root", {
                                                   field("flag", &Root::flag, kind::boolean, keep_initial),
                                                   field("big", &Root::big, kind::u64, keep_initial),
                                                   field("ratio", &Root::ratio, kind::f64, keep_initial),
                                                   field("items", &Root::items, kind::list(kind::record(item_spec())), keep_initial),
                                                   field("weights", &Root::weights, kind::map(kind::u8), keep_initial),
                                                   field("tag", &Root::tag, kind::enumeration(tag_spec()), keep_initial),
                                               });
    return spec;
}

// The column counts bytes within one line, so it can never exceed the size of the text. Aborting
// is how a broken rule is reported to the fuzzer.
void check_position(const JsonReadError& e, std::string_view text) {
    if (e.line < 1 || e.column > text.size() || e.message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto doc = parse_document(text);
    if (!doc) check_position(doc.error(), text);

    // Uses its own reader because a reader only moves forward. Skipping plus end_of_text must
    // accept exactly the texts that parse_document accepts.
    JsonTextReader skipper(text);
    auto skipped = skipper.skip_value();
    if (skipped) skipped = skipper.end_of_text();
    if (skipped.has_value() != doc.has_value()) std::abort();

    auto from_text = read_whole_text(text, kind::record(root_spec()));
    if (!from_text) check_position(from_text.error(), text);
    // A text that does not parse never reads as a record.
    if (!doc && from_text) std::abort();
    if (doc) {
        // Moves the tree out, so this comes last; doc still counts as holding a value afterwards.
        auto from_doc = root_spec().read(std::move(*doc));
        // Records are compared only when both paths produced one.
        if (from_doc && from_text && !(*from_doc == *from_text)) std::abort();
        // A document tree carries no text positions, so an error from it must not claim one.
        if (!from_doc && from_doc.error().has_position()) std::abort();
    }
    return 0;
}
