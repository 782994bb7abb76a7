/*
 * Builds, searches and compares parsed JSON values. Value::object sorts members by key and drops
 * repeats, and find relies on that order for its binary search. Equality descends through the
 * variant: arrays compare element by element, objects through ObjectBox and numbers through
 * Number, so the key order in the text makes no difference.
 */
#include "json/value.hpp"

#include <algorithm>
#include <cmath>

namespace quenlo::json {

double Number::to_f64() const {
    switch (kind) {
        // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
        case Kind::Unsigned: return static_cast<double>(unsigned_value);
        case Kind::Signed: return static_cast<double>(signed_value);
        case Kind::Float: return float_value;
    }
    return 0;
}

Found Number::found() const {
    switch (kind) {
        case Kind::Unsigned: return Found::unsigned_integer(unsigned_value);
        case Kind::Signed: return Found::signed_integer(signed_value);
        case Kind::Float: return Found::floating(float_value);
    }
    return {};
}

bool Number::operator==(const Number& other) const {
    // Kinds must agree first, so an unsigned 1 and a float 1.0 are unequal although to_f64 gives 1
    // for both.
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::Unsigned: return unsigned_value == other.unsigned_value;
        case Kind::Signed: return signed_value == other.signed_value;
        // Bitwise, so that -0.0 and 0.0 differ as they do in the text.
        case Kind::Float:
            return float_value == other.float_value && std::signbit(float_value) == std::signbit(other.float_value);
    }
    return false;
}

bool Value::ObjectBox::operator==(const ObjectBox& other) const { return members == other.members; }

Value Value::object(std::vector<std::pair<std::string, Value>> members) {
    // Stable, so that among equal keys the text order survives and the last one can be kept.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Object unique;
    unique.reserve(members.size());
    for (auto& m : members) {
        // Sorting has put equal keys side by side, so comparing with the last kept member finds
        // every repeat. For b=1, a=2, b=3 the sorted order is a=2, b=1, b=3, and 3 then overwrites
        // 1.
        if (!unique.empty() && unique.back().first == m.first)
            unique.back().second = std::move(m.second);
        else
            unique.push_back(std::move(m));
    }
    Value v;
    v.data_ = ObjectBox{std::move(unique)};
    return v;
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const auto& members = as_object();
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const auto& m, std::string_view k) { return std::string_view(m.first) < k; });
    // lower_bound stops at the first key not less than the one sought, which may be a larger key
    // or the end.
    if (it == members.end() || it->first != key) return nullptr;
    return &it->second;
}

Found Value::found() const {
    if (is_null()) return Found::null();
    if (is_bool()) return Found::boolean_value(as_bool());
    if (is_number()) return as_number().found();
    if (is_string()) return Found::text(as_string());
    if (is_array()) return Found::sequence();
    return Found::map();
}

bool Value::operator==(const Value& other) const { return data_ == other.data_; }

}  // namespace quenlo::json
