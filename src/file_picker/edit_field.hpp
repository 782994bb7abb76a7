#pragma once
// What a committed line edit or a picked file goes to, and the open line editor.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel::tui {

// The values are stable: the Settings rows name them as their kind.
enum class EditField : std::uint8_t {
    MqttPort, WsPort, WssPort, StorageDir, TlsPort, TlsCert, TlsKey, TlsCa,
    BridgeHost, BridgePort, BridgeCa, BridgeClientId, BridgeUsername, BridgePassword,
    BridgeForwardTopic, BridgeSubscriptionTopic, NewUser, RenameUser, UserPassword,
    UsersImport, LanguageFile
};

struct EditState {
    EditField field = EditField::MqttPort;
    std::size_t index = 0;  // RenameUser, UserPassword: the user's position
    std::string text;
};

}  // namespace vantrel::tui
