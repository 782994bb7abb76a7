#pragma once
// A small streaming JSON writer for stored records, in the two layouts the
// storage files use:
//
//   pretty (record files)          compact (retained snapshot)
//   {                              {"topic":"a/b","payload":[104,105]}
//     "topic": "a/b",
//     "payload": [
//       104,
//       105
//     ]
//   }
//
// Pretty: two spaces per level, every member and element on its own line,
// ": " after a member name, "{}" and "[]" for empty containers, no final
// line end. Strings use standard escaping (\" \\ \b \f \n \r \t, other
// control characters as \u00xx); a string that is not valid UTF-8 makes the
// whole document fail (ok() turns false) instead of writing a file that
// cannot be read back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::broker::storage {

class JsonOut {
public:
    explicit JsonOut(bool pretty) : pretty_(pretty) {}

    void begin_object() { open('{', true); }
    void end_object() { close('}'); }
    void begin_array() { open('[', false); }
    void end_array() { close(']'); }
    // The name of the next object member.
    void key(std::string_view name);

    void string(std::string_view text);
    void number(std::uint64_t value);
    void boolean(bool value);
    void null();
    void bytes(std::span<const std::uint8_t> data);

    template <typename T, typename F>
    void optional(const std::optional<T>& value, F&& write) {
        if (value)
            write(*value);
        else
            null();
    }

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::string take() { return std::move(out_); }

private:
    struct Frame {
        bool object;
        bool empty = true;
    };

    void open(char c, bool object);
    void close(char c);
    void before_value();
    void escape(std::string_view text);
    void newline_indent(std::size_t depth);

    bool pretty_;
    bool ok_ = true;
    bool after_key_ = false;
    std::string error_;
    std::string out_;
    std::vector<Frame> stack_;
};

}  // namespace quenlo::broker::storage
