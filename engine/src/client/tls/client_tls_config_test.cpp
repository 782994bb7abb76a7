/*
 * Checks server name validation, the ALPN filter, the PEM loaders and the building of a context,
 * without opening a connection. The PEM input comes from shared constants, and one test also
 * writes it to a temporary file to reach the file loaders. Error texts are compared in full where
 * this code words them, and by prefix or kind where a library or the system adds its own.
 */
#include "client/tls/client_tls_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "client/testing/made_up_pem.hpp"
#include "client/tls/tls_session.hpp"

namespace quenlo::client {
namespace {

TEST(ServerName, DnsNamesAndAddressLiteralsOnly) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The pair of 64 and 63 letters marks the limit for one label. "::1" passes only as an
    // address, since a colon is not allowed in a DNS label, and "broker.example." shows that one
    // closing dot is accepted.
    const Case cases[] = {
        {"localhost", true},
        {"broker.example.", true},
        {"a-b.c_d.example", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"", false},
        {"bad host", false},
        {"a..b", false},
        {"-lead.example", false},
        {"trail-.example", false},
        {std::string(64, 'a') + ".example", false},
        {std::string(63, 'a') + ".example", true},
        {"host/path", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_server_name(c.name), c.valid) << c.name;
}

TEST(AlpnList, KeepsOrderAndDropsEmptyAndOverlongNames) {
    // 255 bytes is the longest name kept; the 256-byte one is the shortest dropped for its length.
    const std::string longest(255, 'p');
    EXPECT_EQ(build_alpn_list({"", "mqtt", std::string(300, 'x'), longest, std::string(256, 'y'), "x-mqtt"}),
              (std::vector<std::string>{"mqtt", longest, "x-mqtt"}));
    ClientTlsConfig tls;
    tls.set_alpn_protocols({""});
    EXPECT_FALSE(tls.alpn_protocols.has_value());
    tls.set_alpn_protocols({"mqtt", ""});
    EXPECT_EQ(tls.alpn_protocols, (std::vector<std::string>{"mqtt"}));
}

using testing::kCertPem;
using testing::kKeyPem;

TEST(ClientTlsConfigLoaders, SayWhatIsMissingAndKeepTheSettingsOnFailure) {
    ClientTlsConfig tls;
    // The text holds a certificate and a key; the size of 1 below shows that the key block is
    // passed over.
    ASSERT_TRUE(tls.load_ca_certs_pem(std::string(kCertPem) + std::string(kKeyPem)));
    ASSERT_TRUE(tls.ca_certs);
    EXPECT_EQ(tls.ca_certs->size(), 1u);

    auto none = tls.load_ca_certs_pem(kKeyPem);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Protocol error: No CA certificates found in PEM bytes");
    EXPECT_EQ(tls.ca_certs->size(), 1u);  // unchanged
    EXPECT_EQ(tls.load_client_certs_pem(kKeyPem).error().to_string(),
              "Protocol error: No certificates found in PEM bytes");
    EXPECT_EQ(tls.load_client_key_pem(kCertPem).error().to_string(),
              "Protocol error: No private keys found in PEM bytes");
    ASSERT_TRUE(tls.load_client_key_pem(kKeyPem));
    EXPECT_EQ(tls.client_key->encoding, transport::tls::KeyEncoding::Pkcs8);

    // The process id keeps test processes running at the same time from sharing the file.
    const auto path = std::filesystem::temp_directory_path() / ("quenlo_tls_cfg_" + std::to_string(::getpid()));
    std::ofstream(path) << kKeyPem;
    EXPECT_EQ(tls.load_ca_certs_file(path).error().to_string(), "Protocol error: No CA certificates found in file");
    EXPECT_EQ(tls.load_client_certs_file(path).error().to_string(), "Protocol error: No certificates found in file");
    std::filesystem::remove(path);
    // The file has just been removed, so the same path now gives a read error in place of a
    // missing key.
    auto missing = tls.load_client_key_file(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(ClientTlsConfigContext, ARootTheLibraryCannotReadIsRefused) {
    ClientTlsConfig tls;
    // Leaves the given certificate as the only root, so the result does not depend on the machine.
    tls.use_system_roots = false;
    // Loading succeeds because it only extracts the PEM block; the certificate itself is first
    // parsed in to_client_config.
    ASSERT_TRUE(tls.load_ca_certs_pem(kCertPem));
    auto context = tls.to_client_config();
    ASSERT_FALSE(context);
    EXPECT_TRUE(context.error().to_string().starts_with("Protocol error: Failed to add root cert: ")) << context.error().to_string();
}

}  // namespace
}  // namespace quenlo::client
