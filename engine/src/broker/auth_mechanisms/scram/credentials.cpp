/*
 * Turns the text of a credential file into a map from user name to salt, iteration count and two
 * keys. The loader reads the file, trims each line and hands it to the line parser, which splits
 * at colons and checks the fields from left to right. A read failure ends the load, while a faulty
 * line costs only that line.
 */
#include "broker/auth_mechanisms/scram/credentials.hpp"

#include <algorithm>
#include <charconv>

#include "broker/auth/text_file.hpp"
#include "broker/auth_mechanisms/scram/log_target.hpp"
#include "encoding/base64.hpp"
#include "files/bounded_file.hpp"
#include "log/log.hpp"

namespace quenlo::broker::auth_mechanisms::scram {
namespace {

// The views point into the line and must not outlive it. A trailing colon adds an empty last
// field: "a:b:" gives "a", "b" and "".
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = line.find(':', start);
        fields.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) return fields;
        start = colon + 1;
    }
}

std::expected<std::uint32_t, std::string> parse_iterations(std::string_view text) {
    // std::from_chars accepts no plus sign, so one is dropped here; "++1" still has one left and
    // fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text must be consumed, or "10x" would pass as 10. A value over 32 bits is reported
    // through ec.
    if (text.empty() || ec != std::errc() || ptr != end) return std::unexpected("invalid iteration count");
    return value;
}

std::expected<std::array<std::uint8_t, 32>, std::string> parse_key(std::string_view text, std::string_view name) {
    auto bytes = encoding::base64_decode(text);
    if (!bytes) return std::unexpected("invalid base64 " + std::string(name));
    // Must come before the copy, which would otherwise run past the fixed array for a longer key.
    if (bytes->size() != 32) return std::unexpected(std::string(name) + " must be 32 bytes");
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace

std::expected<std::pair<std::string, ScramCredential>, std::string> parse_credential_line(std::string_view line) {
    const auto fields = split_fields(line);
    if (fields.size() != 5) return std::unexpected("expected 5 colon-separated fields");
    if (fields[0].empty()) return std::unexpected("username cannot be empty");
    auto salt = encoding::base64_decode(fields[1]);
    if (!salt) return std::unexpected("invalid base64 salt");
    auto iterations = parse_iterations(fields[2]);
    if (!iterations) return std::unexpected(iterations.error());
    auto stored = parse_key(fields[3], "stored_key");
    if (!stored) return std::unexpected(stored.error());
    auto server = parse_key(fields[4], "server_key");
    if (!server) return std::unexpected(server.error());
    return std::pair{std::string(fields[0]), ScramCredential{std::move(*salt), *iterations, *stored, *server}};
}

std::expected<CredentialMap, std::string> load_scram_credentials(const std::filesystem::path& path) {
    const auth::ReadOutcome file = auth::read_utf8_file(path, files::kMaxCredentialFileBytes);
    if (!file.ok) return std::unexpected(file.error);

    CredentialMap credentials;
    std::size_t number = 0;
    for (std::string_view raw : auth::split_lines(file.text)) {
        // Counted before the skip below, so the warning gives the line's real position in the
        // file.
        ++number;
        const std::string_view line = auth::trim_space(raw);
        if (line.empty() || line.front() == '#') continue;
        auto record = parse_credential_line(line);
        if (!record) {
            QLOG_WARN(kTarget, "failed to parse SCRAM credential line",
                      {{"line", std::to_string(number)}, {"error", record.error()}});
            continue;
        }
        // Assigning lets the later record win; a plain insert would keep the first one.
        credentials.insert_or_assign(std::move(record->first), std::move(record->second));
    }
    QLOG_DEBUG(kTarget, "loaded SCRAM credentials from file", {{"count", std::to_string(credentials.size())}});
    return credentials;
}

}  // namespace quenlo::broker::auth_mechanisms::scram
