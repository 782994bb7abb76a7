/*
 * Marks a message's properties with its publisher by first removing entries under the two reserved
 * names and then appending its own. The one-shot function builds a temporary SenderStamp, so both
 * routes share the same apply.
 */
#include "codec/sender_properties.hpp"

namespace quenlo::codec {
namespace {

// The property names, in static storage that no count keeps.
SharedString static_text(std::string_view text) {
    // With a null owner, copying the name touches no reference count; this is valid only for text
    // that outlives every copy.
    return SharedString::from_bytes(
        SharedBytes(nullptr, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

void stamp_sender_properties(Properties& props, std::optional<std::string_view> user_id,
                             std::string_view client_id) {
    SenderStamp(user_id, client_id).apply(props);
}

void strip_sender_properties(Properties& props) {
    props.remove_user_properties(kSenderProperty);
    props.remove_user_properties(kClientIdProperty);
}

SenderStamp::SenderStamp(std::optional<std::string_view> user_id, std::string_view client_id) : client_(client_id) {
    if (user_id) user_ = SharedString(*user_id);
}

void SenderStamp::apply(Properties& props) const {
    static const SharedString sender_name = static_text(kSenderProperty);
    static const SharedString client_name = static_text(kClientIdProperty);
    // Stripping must come before adding, or values sent by the client would remain beside the
    // stamped ones.
    if (!props.empty()) strip_sender_properties(props);
    if (user_) props.add_user_property(sender_name, *user_);
    props.add_user_property(client_name, client_);
}

bool SenderStamp::for_user(std::optional<std::string_view> user_id) const {
    // Two absent ids match; an absent and a present one, even an empty one, do not.
    if (!user_ || !user_id) return !user_ && !user_id;
    return user_->view() == *user_id;
}

}  // namespace quenlo::codec
