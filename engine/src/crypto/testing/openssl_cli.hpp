#pragma once
// Test helper: keys, certificates and signatures made by the `openssl`
// command at test time, so that tests check our verification against an
// independent signer rather than against our own code.
//
//   auto& keys = OpensslKeys::shared();           // one RSA and one P-256 key per binary
//   Bytes sig = keys.rsa_sign("header.payload");  // RSASSA-PKCS1-v1_5 SHA-256
//   Bytes es = keys.ec_sign("header.payload");    // r || s, 64 bytes
//
// Header-only (tests only).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace quenlo::crypto::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A directory removed with everything in it when the object goes.
using ScratchDir = test_support::TempDir;

// Runs one openssl command line (arguments already quoted); throws on failure.
inline void run_openssl(const std::string& args) {
    const std::string cmd = "openssl " + args + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
}

inline std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The two INTEGERs of a DER ECDSA-Sig-Value as fixed 32-byte halves.
inline Bytes der_ecdsa_to_raw(const Bytes& der) {
    std::size_t pos = 2;  // SEQUENCE tag and a one-byte length (P-256 signatures are short)
    Bytes raw;
    for (int i = 0; i < 2; ++i) {
        if (pos + 2 > der.size() || der[pos] != 0x02) throw std::runtime_error("not an ECDSA signature");
        std::size_t len = der[pos + 1];
        std::size_t start = pos + 2;
        pos = start + len;
        while (len > 32) ++start, --len;  // the sign byte
        raw.insert(raw.end(), 32 - len, 0);
        raw.insert(raw.end(), der.begin() + static_cast<std::ptrdiff_t>(start),
                   der.begin() + static_cast<std::ptrdiff_t>(start + len));
    }
    return raw;
}

class OpensslKeys {
public:
    OpensslKeys() {
        run_openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + quote(dir_ / "rsa.pem"));
        run_openssl("rsa -in " + quote(dir_ / "rsa.pem") + " -RSAPublicKey_out -outform DER -out " +
                    quote(dir_ / "rsa_pub.der"));
        run_openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + quote(dir_ / "ec.pem"));
        run_openssl("pkey -in " + quote(dir_ / "ec.pem") + " -pubout -outform DER -out " + quote(dir_ / "ec_spki.der"));
        rsa_public_der_ = read_file_bytes(dir_ / "rsa_pub.der");
        const Bytes spki = read_file_bytes(dir_ / "ec_spki.der");
        if (spki.size() < 65) throw std::runtime_error("short EC public key");
        ec_point_.assign(spki.end() - 65, spki.end());  // the BIT STRING ends with the point
        // RSA modulus and exponent for key-set documents.
        run_openssl("rsa -in " + quote(dir_ / "rsa.pem") + " -noout -modulus -out " + quote(dir_ / "modulus.txt"));
        const Bytes text = read_file_bytes(dir_ / "modulus.txt");
        std::string hex(text.begin(), text.end());
        hex = hex.substr(hex.find('=') + 1);
        for (std::size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
            rsa_modulus_.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }

    // One pair for the whole test binary (key generation takes a moment).
    static OpensslKeys& shared() {
        static OpensslKeys keys;
        return keys;
    }

    const Bytes& rsa_public_der() const { return rsa_public_der_; }
    const Bytes& ec_point() const { return ec_point_; }
    // The RSA modulus, big-endian without sign byte; the exponent is 65537.
    const Bytes& rsa_modulus() const { return rsa_modulus_; }
    std::filesystem::path rsa_private_pem() const { return dir_ / "rsa.pem"; }
    std::filesystem::path ec_private_pem() const { return dir_ / "ec.pem"; }

    Bytes rsa_sign(std::string_view message) const { return sign(dir_ / "rsa.pem", message); }
    Bytes ec_sign(std::string_view message) const { return der_ecdsa_to_raw(sign(dir_ / "ec.pem", message)); }

    // Signs with any private key file (for a second, unrelated key).
    static Bytes sign(const std::filesystem::path& key, std::string_view message) {
        ScratchDir tmp;
        write_file_bytes(tmp / "in", message);
        run_openssl("dgst -sha256 -sign " + quote(key) + " -out " + quote(tmp / "sig") + " " + quote(tmp / "in"));
        return read_file_bytes(tmp / "sig");
    }

private:
    ScratchDir dir_;
    Bytes rsa_public_der_;
    Bytes ec_point_;
    Bytes rsa_modulus_;
};

// A throw-away certificate authority and server certificates it signs,
// written as PEM files into `dir`.
//
//   TestPki pki(dir);
//   auto [cert, key] = pki.issue("server", "subjectAltName=DNS:localhost,IP:127.0.0.1");
//   setenv("SSL_CERT_FILE", pki.ca_cert().c_str(), 1);
class TestPki {
public:
    explicit TestPki(std::filesystem::path dir, std::string_view ca_name = "Quenlo Test CA") : dir_(std::move(dir)) {
        const std::string stem(ca_name.substr(0, ca_name.find(' ')));
        ca_key_ = dir_ / (stem + "-ca.key");
        ca_cert_ = dir_ / (stem + "-ca.pem");
        run_openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" +
                    std::string(ca_name) + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign -keyout " +
                    quote(ca_key_) + " -out " + quote(ca_cert_));
    }

    const std::filesystem::path& ca_cert() const { return ca_cert_; }

    struct Issued {
        std::filesystem::path cert, key;
    };
    // A leaf for `name` (also its CN) with the given extension line, e.g.
    // "subjectAltName=DNS:localhost,IP:127.0.0.1".
    Issued issue(const std::string& name, const std::string& extensions) const {
        Issued out{dir_ / (name + ".pem"), dir_ / (name + ".key")};
        const auto csr = dir_ / (name + ".csr");
        const auto ext = dir_ / (name + ".ext");
        write_file_bytes(ext, extensions + "\n");
        run_openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + name + "' -keyout " +
                    quote(out.key) + " -out " + quote(csr));
        run_openssl("x509 -req -days 2 -in " + quote(csr) + " -CA " + quote(ca_cert_) + " -CAkey " + quote(ca_key_) +
                    " -CAcreateserial -extfile " + quote(ext) + " -out " + quote(out.cert));
        return out;
    }

private:
    std::filesystem::path dir_, ca_key_, ca_cert_;
};

}  // namespace quenlo::crypto::testing
