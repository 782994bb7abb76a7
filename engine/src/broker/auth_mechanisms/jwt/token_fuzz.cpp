// Any byte string as a token, a header, a claims object and base64 text:
// never a crash, and strict base64 is canonical (a text that decodes is
// exactly the encoding of what it decodes to).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "broker/auth_mechanisms/jwt/token.hpp"
#include "encoding/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quenlo;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto parts = broker::auth_mechanisms::jwt::split_token(bytes)) {
        (void)broker::auth_mechanisms::jwt::read_jwt_header(parts->header);
        (void)broker::auth_mechanisms::jwt::read_jwt_claims(parts->payload);
    }
    (void)broker::auth_mechanisms::jwt::read_jwt_header(bytes);
    if (auto claims = broker::auth_mechanisms::jwt::read_jwt_claims(bytes)) {
        (void)broker::auth_mechanisms::jwt::check_time_claims(*claims, size * 1000003u, size);
    }

    if (auto decoded = encoding::base64_decode(text)) {
        if (encoding::base64_encode(*decoded) != text) std::abort();
    }
    if (auto decoded = encoding::base64url_decode(text)) {
        // The URL form decodes what its canonical re-encoding decodes.
        if (encoding::base64url_decode(encoding::base64url_encode(*decoded)) != decoded) std::abort();
    }
    return 0;
}
