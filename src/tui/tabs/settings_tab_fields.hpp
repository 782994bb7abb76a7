#pragma once
// Where each line-editor field of the Settings tab lives in the settings
// record: one of five ports, one of the texts, or the storage folder.
//
//   port_field(s, EditField::TlsPort)  -> &s.tls.port
//   text_field(s, EditField::TlsCert)  -> &s.tls.certfile
//   field_text(s, EditField::MqttPort) -> "1883"

#include <cstdint>
#include <string>

#include "config/settings.hpp"
#include "file_picker/edit_field.hpp"

namespace vantrel::tui {

// Null when `field` is no port.
std::uint16_t* port_field(config::StandaloneBrokerConfig& s, EditField field);
// Null when `field` is no plain text of the settings (the storage folder is optional, so not one).
std::string* text_field(config::StandaloneBrokerConfig& s, EditField field);
// What the line editor starts with: a port in decimal, a text as it is, an unset
// storage folder as empty; empty for the other fields.
std::string field_text(const config::StandaloneBrokerConfig& s, EditField field);

}  // namespace vantrel::tui
