#pragma once
// Enhanced authentication, supplied by whoever uses the client: the data of
// the first CONNECT and the answer to each challenge the server sends in AUTH.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/mqtt_error.hpp"

namespace quenlo::client::direct {

struct AuthContinue {
    std::vector<std::uint8_t> data;  // sent back in AUTH 0x18
};
struct AuthSuccess {};               // the exchange is complete on our side
struct AuthAbort {
    std::string reason;
};
using AuthChallengeResponse = std::variant<AuthContinue, AuthSuccess, AuthAbort>;

class AuthHandler {
public:
    virtual ~AuthHandler() = default;
    virtual boost::asio::awaitable<Result<AuthChallengeResponse>> handle_challenge(
        std::string method, std::optional<std::vector<std::uint8_t>> data) = 0;
    virtual boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> initial_response(
        std::string method) = 0;
};

}  // namespace quenlo::client::direct
