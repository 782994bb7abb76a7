/*
 * Builds JSON text in one string, with a stack of open containers that tells when a comma or a new
 * line is due. Values and member names pass through before_value(), which writes that separator. A
 * value right after key() gets none, since the name already took it.
 */
#include "broker/storage/json_out.hpp"

#include <charconv>

#include "broker/config/json_text.hpp"
#include "broker/config/utf8.hpp"

namespace quenlo::broker::storage {

void JsonOut::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

void JsonOut::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (!f.empty) out_.push_back(',');
    f.empty = false;
    if (pretty_) newline_indent(stack_.size());
}

void JsonOut::key(std::string_view name) {
    before_value();
    escape(name);
    out_.append(pretty_ ? ": " : ":");
    after_key_ = true;
}

void JsonOut::open(char c, bool object) {
    before_value();
    out_.push_back(c);
    stack_.push_back({object});
}

void JsonOut::close(char c) {
    bool empty = stack_.back().empty;
    // Popped before indenting, so the bracket lines up with the line that opened the container,
    // one level less than its elements.
    stack_.pop_back();
    if (pretty_ && !empty) newline_indent(stack_.size());
    out_.push_back(c);
}

void JsonOut::string(std::string_view text) {
    before_value();
    escape(text);
}

void JsonOut::escape(std::string_view text) {
    if (!config::is_valid_utf8(text)) {
        // Only the first error is kept. The bad text is left out, so the output is unusable once
        // ok() is false.
        if (ok_) error_ = "invalid UTF-8 in a string";
        ok_ = false;
        return;
    }
    config::append_json_string(out_, text);
}

void JsonOut::number(std::uint64_t value) {
    before_value();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
}

void JsonOut::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
}

void JsonOut::null() {
    before_value();
    out_.append("null");
}

void JsonOut::bytes(std::span<const std::uint8_t> data) {
    begin_array();
    for (auto b : data) number(b);
    end_array();
}

}  // namespace quenlo::broker::storage
