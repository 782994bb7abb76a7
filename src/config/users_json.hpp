#pragma once
// How one account reads from JSON, shared by the settings readers and the
// JSON form of the users import. Every key is optional: a missing name,
// password or hash is empty, a missing right or `enabled` is true.

#include "config/settings.hpp"
#include "json/record.hpp"

namespace vantrel::config {

const quenlo::json::RecordSpec<BrokerUser>& user_spec();

}  // namespace vantrel::config
