#pragma once
// The user properties that name who published a routed message: every PUBLISH
// a client sends, and every will, leaves the broker with "x-mqtt-client-id"
// and, for an authenticated publisher, "x-mqtt-sender". A client cannot forge
// them: properties of these names that it sent are replaced.

#include <optional>
#include <string_view>

#include "codec/property.hpp"

namespace quenlo::codec {

inline constexpr std::string_view kSenderProperty = "x-mqtt-sender";
inline constexpr std::string_view kClientIdProperty = "x-mqtt-client-id";

// Removes every "x-mqtt-sender" and appends one with the user id when there is
// one; then removes every "x-mqtt-client-id" and appends one with the client id.
void stamp_sender_properties(Properties& props, std::optional<std::string_view> user_id,
                             std::string_view client_id);

// stamp_sender_properties for every message of one publisher: its texts are
// made once, and each stamp shares them instead of copying them.
class SenderStamp {
public:
    SenderStamp(std::optional<std::string_view> user_id, std::string_view client_id);
    void apply(Properties& props) const;
    // Made for this user id.
    bool for_user(std::optional<std::string_view> user_id) const;

private:
    std::optional<SharedString> user_;
    SharedString client_;
};
// Removes every "x-mqtt-sender" and "x-mqtt-client-id".
void strip_sender_properties(Properties& props);

}  // namespace quenlo::codec
