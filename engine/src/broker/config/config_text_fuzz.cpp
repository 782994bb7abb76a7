// The two text forms of configuration values on arbitrary input: reading
// never fails hard, and whatever is read writes back to a text that reads
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "broker/config/duration.hpp"
#include "broker/config/socket_address.hpp"

using namespace quenlo::broker::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto d = parse_duration(text)) {
        auto again = parse_duration(format_duration(*d));
        if (!again || *again != *d) std::abort();
    }
    if (auto a = parse_socket_address(text)) {
        auto again = parse_socket_address(format_socket_address(*a));
        if (!again || *again != *a) std::abort();
    }
    return 0;
}
