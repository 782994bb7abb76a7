/*
 * Account names are judged in one walk over their decoded code points, followed by tests on the
 * whole name, and the first rule broken supplies the message. Each message that repeats the name
 * passes it through the escaping routine, so a rejected control byte appears as text. Repeats
 * within a list are a separate question, answered without judging the names.
 */
#include "config/user_name.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "broker/config/utf8.hpp"
#include "config/derived_files.hpp"
#include "config/text.hpp"

namespace vantrel::config {
namespace {

using quenlo::broker::config::decode_utf8;
using quenlo::broker::config::kInvalidCodePoint;

// 0x7F to 0x9F takes in DEL and the C1 controls, so U+0085 is refused here.
bool is_control(std::uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string quoted(std::string_view name) { return "'" + printable(name) + "'"; }

}  // namespace

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t len = 0;
    for (std::size_t i = 0; i < text.size(); i += len) {
        const std::uint32_t cp = decode_utf8(text, i, len);
        if (cp == kInvalidCodePoint || is_control(cp)) {
            // Escapes byte by byte, not by code point: U+0085 comes out as \xC2\x85.
            for (std::size_t k = 0; k < len; ++k) {
                const auto b = static_cast<unsigned char>(text[i + k]);
                out += "\\x";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            }
        } else {
            out.append(text.substr(i, len));
        }
    }
    return out;
}

std::optional<std::string> user_name_problem(std::string_view name, std::string_view bridge_client_id) {
    if (name.empty()) return "Имя пользователя не может быть пустым";
    std::size_t len = 0;
    for (std::size_t i = 0; i < name.size(); i += len) {
        const std::uint32_t cp = decode_utf8(name, i, len);
        if (cp == kInvalidCodePoint) return "Имя пользователя " + quoted(name) + " не является корректным UTF-8";
        if (is_control(cp) || is_white_space(static_cast<char32_t>(cp)))
            return "Имя пользователя " + quoted(name) + " не должно содержать пробелы и управляющие символы";
    }
    if (name.find(':') != std::string_view::npos)
        return "Имя пользователя " + quoted(name) + " не должно содержать ':'";
    // front() needs the non-empty name ensured by the first test.
    if (name.front() == '#') return "Имя пользователя " + quoted(name) + " не должно начинаться с '#'";
    if (name == "*") return std::string("Имя пользователя не может быть '*'");
    // Compared as the bridge's own ACL rule names it, since that rule is what a
    // clash would share.
    const std::string bridge_id = acl_name(bridge_client_id);
    // A blank client id gives an empty rule name, which clashes with nobody.
    if (!bridge_id.empty() && name == bridge_id)
        return "Имя пользователя " + quoted(name) + " совпадает с client_id моста";
    return std::nullopt;
}

std::optional<std::string_view> repeated_user_name(std::span<const BrokerUser> users) {
    // The set and the result hold views into `users`, so the result lasts only while those
    // accounts stay unchanged.
    std::unordered_set<std::string_view> seen;
    for (const auto& user : users) {
        if (!seen.insert(user.username).second) return user.username;
    }
    return std::nullopt;
}

}  // namespace vantrel::config
