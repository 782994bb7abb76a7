/*
 * Turns PEM text into settings and the settings into an OpenSSL client context. Each loader runs
 * read, parse and store in that order and assigns its field only at the end. to_client_config
 * leaves the settings unchanged and builds a fresh context: trust store first, then policy and
 * verification, the client certificate, and last the ALPN list. Trouble with the system's
 * certificates is only logged, while a failure in the configured settings ends the build with an
 * error.
 */
#include "client/tls/client_tls_config.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "transport/tls/openssl_objects.hpp"
#include "client/log_target.hpp"
#include "log/log.hpp"

namespace quenlo::client {

namespace tls = transport::tls;

namespace {

// Takes a Result so that file text and PEM given in memory share one path: the file loaders pass
// what read_pem_text returned, the others a plain string that converts to a success. A read error
// passes through unchanged; text without a certificate becomes a Protocol error with the text
// `none`.
Result<std::vector<Certificate>> certs_from(const Result<std::string>& text, std::string_view none) {
    if (!text) return fail(text.error());
    auto certs = tls::parse_pem_certs(*text);
    if (certs.empty()) return fail(MqttError::protocol(std::string(none)));
    return certs;
}

Result<PrivateKey> key_from(const Result<std::string>& text, std::string_view none) {
    if (!text) return fail(text.error());
    auto key = tls::parse_pem_private_key(*text);
    if (!key) return fail(MqttError::protocol(std::string(none)));
    return std::move(*key);
}

template <typename T>
Result<void> store(std::optional<T>& field, Result<T> loaded) {
    // Returns before touching the field, so an earlier successful load survives a failed one.
    if (!loaded) return fail(loaded.error());
    field = std::move(*loaded);
    return {};
}

// The system's trusted certificates: SSL_CERT_FILE and SSL_CERT_DIR when
// set, else the library's default file and directory. The file's
// certificates go into the store (counted); the directories are looked up
// by subject hash during verification.
void add_system_roots(X509_STORE* store) {
    const char* env_file = std::getenv(X509_get_default_cert_file_env());
    const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
    // One non-empty variable switches both defaults off. With only SSL_CERT_DIR=/a set, `file` is
    // empty and no file is read, and `dirs` is "/a". A variable set to the empty string counts as
    // not set.
    const bool from_env = (env_file != nullptr && *env_file != '\0') || (env_dir != nullptr && *env_dir != '\0');
    std::string file = from_env ? (env_file ? env_file : "") : X509_get_default_cert_file();
    std::string dirs = from_env ? (env_dir ? env_dir : "") : X509_get_default_cert_dir();

    std::size_t added = 0, ignored = 0;
    if (!file.empty()) {
        auto text = tls::read_pem_text(file);
        if (!text) {
            // The default file is optional: a system may keep only the directory.
            if (from_env)
                QLOG_WARN(kTlsTarget,
                          fmt::format("Failed to load a system TLS certificate: {}", text.error().to_string()));
        } else {
            for (const auto& cert : tls::parse_pem_certs(*text)) {
                auto x = tls::parse_cert(cert);
                // The store takes its own reference, so `x` may be released at the end of the
                // pass. A certificate that cannot be parsed or added is counted and skipped, so
                // one bad entry does not cost the rest.
                if (x && X509_STORE_add_cert(store, x.get()) == 1) {
                    ++added;
                } else {
                    ++ignored;
                }
            }
        }
    }
    std::size_t begin = 0;
    // Splits at colons. For "/a:/b" (size 5) the first pass takes 0 to 2 and sets begin to 3, the
    // second takes "/b" and sets begin to 6, which ends the loop. Empty parts, as in "/a::/b", are
    // skipped.
    while (begin <= dirs.size() && !dirs.empty()) {
        const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
        const std::string dir = dirs.substr(begin, end - begin);
        if (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) != 1)
            QLOG_WARN(kTlsTarget,
                      fmt::format("Failed to load a system TLS certificate: {}: {}", dir, tls::openssl_errors()));
        begin = end + 1;
    }
    // Skipped certificates can leave entries in the thread's OpenSSL error queue, which could
    // otherwise turn up in the error text of a later step.
    ERR_clear_error();
    QLOG_DEBUG(kTlsTarget, fmt::format("Loaded {} system TLS certificates ({} ignored)", added, ignored));
}

// Builds the form OpenSSL expects: each name preceded by its length in one byte, so {"mqtt", "h2"}
// becomes 4 m q t t 2 h 2. Names must be 1 to 255 bytes long, because the cast would cut 256 down
// to 0.
std::vector<unsigned char> alpn_wire(const std::vector<std::string>& names) {
    std::vector<unsigned char> wire;
    for (const auto& n : names) {
        wire.push_back(static_cast<unsigned char>(n.size()));
        wire.insert(wire.end(), n.begin(), n.end());
    }
    return wire;
}

}  // namespace

Result<void> ClientTlsConfig::load_ca_certs_file(const std::filesystem::path& path) {
    return store(ca_certs, certs_from(tls::read_pem_text(path), "No CA certificates found in file"));
}
Result<void> ClientTlsConfig::load_client_certs_file(const std::filesystem::path& path) {
    return store(client_certs, certs_from(tls::read_pem_text(path), "No certificates found in file"));
}
Result<void> ClientTlsConfig::load_client_key_file(const std::filesystem::path& path) {
    return store(client_key, key_from(tls::read_pem_text(path), "No private keys found in file"));
}
Result<void> ClientTlsConfig::load_ca_certs_pem(std::string_view pem) {
    return store(ca_certs, certs_from(std::string(pem), "No CA certificates found in PEM bytes"));
}
Result<void> ClientTlsConfig::load_client_certs_pem(std::string_view pem) {
    return store(client_certs, certs_from(std::string(pem), "No certificates found in PEM bytes"));
}
Result<void> ClientTlsConfig::load_client_key_pem(std::string_view pem) {
    return store(client_key, key_from(std::string(pem), "No private keys found in PEM bytes"));
}

std::vector<std::string> build_alpn_list(const std::vector<std::string>& names) {
    std::vector<std::string> kept;
    for (const auto& name : names) {
        if (name.empty()) {
            QLOG_WARN(kTlsTarget, "Skipping empty ALPN protocol");
        } else if (name.size() >= 256) {
            // This limit and the check for empty names are what let alpn_wire store a length in
            // one byte.
            QLOG_WARN(kTlsTarget, fmt::format("Skipping ALPN protocol exceeding 255 bytes: {}", name));
        } else {
            kept.push_back(name);
        }
    }
    return kept;
}

ClientTlsConfig& ClientTlsConfig::set_alpn_protocols(const std::vector<std::string>& names) {
    auto kept = build_alpn_list(names);
    if (kept.empty()) {
        // Drops an earlier list too; to_client_config then sends no ALPN extension.
        alpn_protocols.reset();
    } else {
        alpn_protocols = std::move(kept);
    }
    return *this;
}

Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsConfig::to_client_config() const {
    // Starts with an empty error queue, so the messages below come from this build and not from
    // earlier work on the thread.
    ERR_clear_error();
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context->native_handle();
    X509_STORE* trust = SSL_CTX_get_cert_store(ctx);
    if (use_system_roots) add_system_roots(trust);
    if (ca_certs) {
        for (const auto& ca : *ca_certs) {
            auto x = tls::parse_cert(ca);
            // Unlike a system certificate, a configured root that fails ends the build, since
            // going on would leave out trust that was asked for.
            if (!x || X509_STORE_add_cert(trust, x.get()) != 1)
                return fail(MqttError::protocol(fmt::format("Failed to add root cert: {}", tls::openssl_errors())));
        }
    }
    if (!tls::apply_tls_policy(ctx))
        return fail(MqttError::protocol(fmt::format("Failed to configure TLS: {}", tls::openssl_errors())));
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // The null callback leaves OpenSSL's own verdict in force. This covers the certificate chain;
    // the expected host name is set per connection in TlsSession::handshake.
    SSL_CTX_set_verify(ctx, verify_server_cert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);

    // A certificate without a key, or a key without a certificate, is passed over without an
    // error. The empty check keeps front() valid.
    if (client_certs && client_key && !client_certs->empty()) {
        auto auth_error = [] {
            return fail(MqttError::protocol(fmt::format("Failed to configure client auth: {}", tls::openssl_errors())));
        };
        auto leaf = tls::parse_cert(client_certs->front());
        if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return auth_error();
        for (std::size_t i = 1; i < client_certs->size(); ++i) {
            auto link = tls::parse_cert((*client_certs)[i]);
            // The "add1" call takes its own reference, so `link` still releases its own. The
            // "add0" variant would take over the pointer and lead to a double free.
            if (!link || SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) return auth_error();
        }
        auto key = tls::parse_key(*client_key);
        // The check compares the key with the leaf set above, so a pair that does not match fails
        // here and not during a connection.
        if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
            return auth_error();
    }
    if (alpn_protocols) {
        // OpenSSL copies these bytes, so the local vector may go out of scope.
        const auto wire = alpn_wire(*alpn_protocols);
        // Zero is success here.
        if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned int>(wire.size())) != 0)
            return fail(MqttError::protocol(fmt::format("Failed to configure TLS: {}", tls::openssl_errors())));
    }
    return context;
}

}  // namespace quenlo::client
