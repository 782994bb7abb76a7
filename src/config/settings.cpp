/*
 * Returns the bridge defaults as views of literals, which never dangle.
 */
#include "config/settings.hpp"

namespace vantrel::config {

std::string_view default_bridge_client_id() { return "vantrel_bridge"; }

std::string_view default_forward_topic() { return "#"; }

}  // namespace vantrel::config
