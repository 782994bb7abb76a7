/*
 * Builds the password and ACL texts in memory; writing them to disk is the caller's part.
 * acl_file_text passes each name through acl_name and takes the access word from
 * acl_permission_word, while password_file_text copies name and hash unchanged. Nothing here
 * rejects an account, so both builders rely on a list that has been checked before.
 */
#include "config/derived_files.hpp"

#include <cstddef>

#include "broker/config/utf8.hpp"
#include "config/text.hpp"

namespace vantrel::config {

std::string acl_name(std::string_view name) {
    using quenlo::broker::config::decode_utf8;
    using quenlo::broker::config::kInvalidCodePoint;
    const std::string_view trimmed = trim(name);
    std::string out;
    bool in_space = false;
    std::size_t len = 0;
    // The step is the length decode_utf8 reports through len. It has to be at least 1 even for a
    // malformed byte, or the loop would not end.
    for (std::size_t i = 0; i < trimmed.size(); i += len) {
        const std::uint32_t cp = decode_utf8(trimmed, i, len);
        // Malformed bytes are copied as they are. "a \t b" becomes "a_b": the first blank writes
        // "_", the others only keep in_space set.
        if (cp != kInvalidCodePoint && is_white_space(static_cast<char32_t>(cp))) {
            if (!in_space) out += '_';
            in_space = true;
        } else {
            out.append(trimmed.substr(i, len));
            in_space = false;
        }
    }
    return out;
}

std::string_view acl_permission_word(const BrokerUser& user) {
    if (user.can_read) return user.can_write ? "readwrite" : "read";
    return user.can_write ? "write" : "deny";
}

std::string password_file_text(std::span<const PasswordLine> lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line.name;
        out += ':';
        out += line.hash;
        out += '\n';
    }
    return out;
}

std::string acl_file_text(const StandaloneBrokerConfig& settings, std::span<const BrokerUser* const> accounts) {
    std::vector<std::string> lines;
    if (settings.bridge.enabled) {
        // An id that trims to nothing gets no rule, since the line would lack its name word.
        if (const std::string id = acl_name(settings.bridge.client_id); !id.empty())
            lines.push_back("user " + id + " topic # permission readwrite");
    }
    for (const BrokerUser* user : accounts) {
        const std::string name = acl_name(user->username);
        lines.push_back("user " + name + " topic # permission " + std::string(acl_permission_word(*user)));
        if (user->can_read) lines.push_back("user " + name + " topic $SYS/# permission read");
    }
    if (!settings.require_auth) {
        lines.emplace_back("user * topic # permission readwrite");
        lines.emplace_back("user * topic $SYS/# permission read");
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace vantrel::config
