#pragma once
// Names of enumeration values as the configuration files write them.
//
// Every configuration enumeration `E` has values 0..N-1 in declaration order
// and, found by argument-dependent lookup, a function
//     constexpr std::span<const std::string_view> variant_names(E);
// returning the N names in that order ("File", "Memory"). The helpers here are
// the one place that turns names into values and back, with the readers'
// refusal text:
//
//   match_variant<StorageBackend>("Memory")  -> StorageBackend::Memory
//   match_variant<StorageBackend>("file")    -> unexpected("unknown variant `file`, expected `File` or `Memory`")
//   variant_name(ServerDeliveryStrategy::per_topic) -> "per_topic"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenlo::broker::config {

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
inline std::string expected_variants_text(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() > 2) out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " or " : ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// "unknown variant `<name>`, expected <names>"
inline std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `";
    out += name;
    out += "`, expected ";
    out += expected_variants_text(names);
    return out;
}

template <typename E>
constexpr std::string_view variant_name(E value) {
    return variant_names(E{})[static_cast<std::size_t>(value)];
}

// Exact, case-sensitive match of the whole text; no aliases.
template <typename E>
constexpr std::optional<E> variant_from_name(std::string_view name) {
    const auto names = variant_names(E{});
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <typename E>
std::expected<E, std::string> match_variant(std::string_view name) {
    if (auto v = variant_from_name<E>(name)) return *v;
    return std::unexpected(unknown_variant_message(name, variant_names(E{})));
}

}  // namespace quenlo::broker::config
