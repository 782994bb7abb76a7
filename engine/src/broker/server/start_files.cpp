/*
 * Turns listener settings into sets of TLS files, builds server TLS contexts from them, and offers
 * a dry run over a whole configuration. The dry run goes through the same build_tls and discards
 * what it builds, keeping only success or the first error. Reading stops at the first failure, so
 * later files are not looked at.
 */
#include "broker/server/start_files.hpp"

#include <fmt/format.h>

#include "broker/acl/acl_manager.hpp"
#include "broker/auth/providers/password_file_provider.hpp"
#include "transport/tls/pem.hpp"

namespace quenlo::broker::server {
namespace {

// The operator has up to three files to look at: the failure names its own.
MqttError naming(const std::filesystem::path& file, const MqttError& e) {
    // Keeps the error's kind and only prefixes its text: "not a regular file" becomes
    // "/etc/vantrel/server.pem: not a regular file".
    return MqttError(e.kind(), fmt::format("{}: {}", file.string(), e.text()));
}

}  // namespace

TlsSource tls_source(const config::TlsConfig& tls) {
    return {tls.cert_file, tls.key_file, tls.ca_file, tls.require_client_cert};
}

std::optional<TlsSource> cluster_tls_source(const config::ClusterListenerConfig& cluster) {
    // A certificate without a key, or a key without a certificate, counts as no TLS and is not
    // reported as an error.
    if (!cluster.cert_file || !cluster.key_file) return std::nullopt;
    return TlsSource{*cluster.cert_file, *cluster.key_file, cluster.ca_file, cluster.require_client_cert};
}

Result<std::shared_ptr<const tls_acceptor::TlsServerConfig>> build_tls(const TlsSource& source,
                                                                       const std::vector<std::string>& alpn) {
    auto chain = transport::tls::read_certs_file(source.cert_file);
    if (!chain) return fail(naming(source.cert_file, chain.error()));
    auto key = transport::tls::read_private_key_file(source.key_file);
    if (!key) return fail(naming(source.key_file, key.error()));
    // The chain and key are moved out here, so neither may be used after this line.
    auto material = tls_acceptor::TlsAcceptorConfig::create(std::move(*chain), std::move(*key));
    if (source.ca_file) {
        auto cas = transport::tls::read_certs_file(*source.ca_file);
        if (!cas) return fail(naming(*source.ca_file, cas.error()));
        // The with_ calls consume the object and hand back the result, which must be assigned back
        // to material.
        material = std::move(material).with_client_ca_certs(std::move(*cas));
    }
    material.require_client_cert = source.require_client_cert;
    material = std::move(material).with_alpn_protocols(alpn);
    return tls_acceptor::build_tls_server_config(material);
}

Result<void> check_start_files(const config::BrokerConfig& config) {
    std::vector<TlsSource> tls;
    if (config.tls_config) tls.push_back(tls_source(*config.tls_config));
    if (config.cluster_listener_config) {
        if (auto cluster = cluster_tls_source(*config.cluster_listener_config)) tls.push_back(std::move(*cluster));
    }
    for (const TlsSource& source : tls) {
        // The ALPN list is empty because the protocols do not come from files and the context is
        // dropped at once.
        if (auto built = build_tls(source, {}); !built) return fail(built.error());
    }

    // The password method's files; the token and challenge-response methods
    // read their own.
    const config::AuthConfig& auth = config.auth_config;
    // Returning here skips the ACL file as well as the password file. With None, both are still
    // read when set.
    if (auth.auth_method != config::AuthMethod::None && auth.auth_method != config::AuthMethod::Password) return {};
    if (auth.password_file) {
        if (auto loaded = auth::providers::load_password_file(*auth.password_file); !loaded) return fail(loaded.error());
    }
    if (auth.acl_file) {
        if (auto loaded = acl::load_acl_file(*auth.acl_file); !loaded) return fail(loaded.error());
    }
    return {};
}

}  // namespace quenlo::broker::server
