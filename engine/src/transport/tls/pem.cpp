#include "transport/tls/pem.hpp"

#include <string>

#include "files/bounded_file.hpp"

namespace quenlo::transport::tls {
namespace {

struct Section {
    std::string_view label;
    std::string_view body;
};

// Calls `visit(section)` for every BEGIN/END pair with matching labels, in order.
template <typename Visit>
void for_each_section(std::string_view text, Visit visit) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::size_t pos = 0;
    while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
        const std::size_t label_start = pos + kBegin.size();
        const std::size_t label_end = text.find(kDashes, label_start);
        if (label_end == std::string_view::npos) return;
        const std::string_view label = text.substr(label_start, label_end - label_start);
        if (label.find('\n') != std::string_view::npos) {
            pos = label_start;
            continue;
        }
        const std::string end_marker = "-----END " + std::string(label) + "-----";
        const std::size_t body_start = label_end + kDashes.size();
        const std::size_t end = text.find(end_marker, body_start);
        if (end == std::string_view::npos) return;
        visit(Section{label, text.substr(body_start, end - body_start)});
        pos = end + end_marker.size();
    }
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with optional "=" padding; white space between characters is
// allowed. Anything else makes the whole body invalid.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view body) {
    std::vector<std::uint8_t> out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    std::size_t symbols = 0;
    for (const char c : body) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return std::nullopt;  // data after padding
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        ++symbols;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    if (padding > 2 || symbols % 4 == 1) return std::nullopt;
    if (padding > 0 && (symbols + static_cast<std::size_t>(padding)) % 4 != 0) return std::nullopt;
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

Result<std::string> read_pem_text(const std::filesystem::path& path) {
    auto text = files::read_regular_file(path, files::kMaxPemFileBytes);
    if (!text) return fail(MqttError::io(std::move(text.error())));
    return std::move(*text);
}

std::vector<Certificate> parse_pem_certs(std::string_view text) {
    std::vector<Certificate> certs;
    for_each_section(text, [&](const Section& s) {
        if (s.label != "CERTIFICATE") return;
        if (auto der = decode_base64(s.body)) certs.push_back(Certificate{std::move(*der)});
    });
    return certs;
}

std::optional<PrivateKey> parse_pem_private_key(std::string_view text) {
    std::optional<PrivateKey> key;
    for_each_section(text, [&](const Section& s) {
        if (key) return;
        KeyEncoding encoding;
        if (s.label == "RSA PRIVATE KEY") {
            encoding = KeyEncoding::Pkcs1;
        } else if (s.label == "EC PRIVATE KEY") {
            encoding = KeyEncoding::Sec1;
        } else if (s.label == "PRIVATE KEY") {
            encoding = KeyEncoding::Pkcs8;
        } else {
            return;
        }
        if (auto der = decode_base64(s.body)) key = PrivateKey{encoding, std::move(*der)};
    });
    return key;
}

Result<std::vector<Certificate>> read_certs_file(const std::filesystem::path& path) {
    auto text = read_pem_text(path);
    if (!text) return fail(text.error());
    auto certs = parse_pem_certs(*text);
    if (certs.empty()) return fail(MqttError::configuration("No certificates found in file"));
    return certs;
}

Result<PrivateKey> read_private_key_file(const std::filesystem::path& path) {
    auto text = read_pem_text(path);
    if (!text) return fail(text.error());
    auto key = parse_pem_private_key(*text);
    if (!key) return fail(MqttError::configuration("No private keys found in file"));
    return std::move(*key);
}

}  // namespace quenlo::transport::tls
