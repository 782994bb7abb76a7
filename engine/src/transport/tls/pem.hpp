#pragma once
// PEM text (RFC 7468) of TLS certificate and key files: the listeners' and
// the engine client's.
//
//   -----BEGIN CERTIFICATE-----        a certificate (DER inside)
//   -----BEGIN RSA PRIVATE KEY-----    PKCS#1 RSA key
//   -----BEGIN EC PRIVATE KEY-----     SEC1 EC key
//   -----BEGIN PRIVATE KEY-----        PKCS#8 key of any algorithm
//
// Sections of other labels are ignored, and a section whose body is not valid
// base64 (for example a legacy encrypted key with "Proc-Type:" headers) is
// passed over, so one bad section does not hide a good one after it.
//
// Std-only: the TLS layer turns the DER bytes into its own objects.

#include "error/mqtt_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo::transport::tls {

struct Certificate {
    std::vector<std::uint8_t> der;
    bool operator==(const Certificate&) const = default;
};

enum class KeyEncoding : std::uint8_t { Pkcs1, Sec1, Pkcs8 };

struct PrivateKey {
    KeyEncoding encoding;
    std::vector<std::uint8_t> der;
    bool operator==(const PrivateKey&) const = default;
};

// Every certificate section, in file order.
std::vector<Certificate> parse_pem_certs(std::string_view text);
// The first private-key section of the three encodings, if any.
std::optional<PrivateKey> parse_pem_private_key(std::string_view text);

// Reading a file synchronously (the asynchronous forms in broker/tls_acceptor/load_pem.hpp run
// these on the blocking pool). Unreadable file: Io with the system's text, or
// the refusal of a FIFO, a device or a file over kMaxPemFileBytes
// (files/bounded_file.hpp); nothing found: Configuration "No certificates found
// in file" / "No private keys found in file".
// The whole file as text.
Result<std::string> read_pem_text(const std::filesystem::path& path);
Result<std::vector<Certificate>> read_certs_file(const std::filesystem::path& path);
Result<PrivateKey> read_private_key_file(const std::filesystem::path& path);

}  // namespace quenlo::transport::tls
