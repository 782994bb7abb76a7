#pragma once
// The configuration's own value kinds for the JSON reading layer: durations and
// socket addresses (strings in their text forms), and enumerations without data
// built from the names of `variant_names` (broker/config/variant_names.hpp).
//
//   "1h 30m"       -> Duration 5400 s;  "5"          -> invalid value: string "5", expected a duration
//   "[::]:1883"    -> SocketAddress;    "localhost:1883" -> invalid socket address syntax

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "broker/config/duration.hpp"
#include "broker/config/socket_address.hpp"
#include "broker/config/variant_names.hpp"
#include "json/enumeration.hpp"
#include "json/kinds.hpp"

namespace quenlo::broker::config::json_reader {

namespace qj = ::quenlo::json;

struct ParseDuration {
    std::expected<Duration, std::string> operator()(std::string_view text) const;
};
struct ParseSocketAddress {
    std::expected<SocketAddress, std::string> operator()(std::string_view text) const;
};

using DurationKind = qj::kind::ParsedString<Duration, ParseDuration>;
using SocketAddressKind = qj::kind::ParsedString<SocketAddress, ParseSocketAddress>;

inline constexpr DurationKind duration{"a duration", {}};
inline constexpr SocketAddressKind socket_address{"socket address", {}};
inline constexpr qj::kind::List<SocketAddressKind> socket_address_list{socket_address};

// The enumeration of E's variants, none of which carries data, in declaration order.
template <class E>
const qj::EnumSpec<E>& unit_enum_spec() {
    static const qj::EnumSpec<E> spec = [] {
        std::vector<qj::Variant<E>> variants;
        const auto names = variant_names(E{});
        for (std::size_t i = 0; i < names.size(); ++i)
            variants.push_back(qj::unit_variant(names[i], static_cast<E>(i)));
        return qj::EnumSpec<E>(std::move(variants));
    }();
    return spec;
}

template <class E>
qj::kind::Enumeration<E> unit_enum() {
    return qj::kind::enumeration(unit_enum_spec<E>());
}

}  // namespace quenlo::broker::config::json_reader
