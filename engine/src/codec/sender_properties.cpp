#include "codec/sender_properties.hpp"

namespace quenlo::codec {

void stamp_sender_properties(Properties& props, std::optional<std::string_view> user_id,
                             std::string_view client_id) {
    props.remove_user_properties(kSenderProperty);
    if (user_id) props.add_user_property(kSenderProperty, *user_id);
    props.remove_user_properties(kClientIdProperty);
    props.add_user_property(kClientIdProperty, client_id);
}

void strip_sender_properties(Properties& props) {
    props.remove_user_properties(kSenderProperty);
    props.remove_user_properties(kClientIdProperty);
}

}  // namespace quenlo::codec
