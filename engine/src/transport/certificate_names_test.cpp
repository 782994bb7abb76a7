/*
 * Tests reading names from a freshly issued certificate and matching identifiers against a fixed
 * list. The first test goes through a PEM file and OpenSSL; the second needs no certificate at
 * all.
 */
#include "transport/certificate_names.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "crypto/testing/openssl_cli.hpp"

namespace quenlo::transport {
namespace {

// Loads one certificate and frees it before returning, which works because the names are copies.
std::vector<std::string> names_in(const std::filesystem::path& pem) {
    FILE* f = std::fopen(pem.c_str(), "r");
    EXPECT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    auto names = names_of_certificate(cert);
    X509_free(cert);
    return names;
}

// Compares the whole list, so order counts as well as content: the common name leads, then the
// alternative names as they were issued. IP entries must come back as text, "::1" included.
TEST(CertificateNames, SubjectCnThenEveryAlternativeNameInTextForm) {
    crypto::testing::ScratchDir dir;
    crypto::testing::TestPki pki(dir.path());
    const auto device = pki.issue(
        "device-17", "subjectAltName=DNS:device-17.plant.example,IP:10.0.0.7,IP:::1,email:ops@plant.example,"
                     "URI:urn:plant:device-17");
    EXPECT_EQ(names_in(device.cert),
              (std::vector<std::string>{"device-17", "device-17.plant.example", "10.0.0.7", "::1", "ops@plant.example",
                                        "urn:plant:device-17"}));
    EXPECT_TRUE(names_of_certificate(nullptr).empty());
}

// The refused cases cover a shorter name, a longer one, different case in the name or the prefix,
// a missing prefix and an empty name.
TEST(CertificateNames, CertIdentifierMustNameTheCertificate) {
    const std::vector<std::string> names{"device-17", "10.0.0.7"};
    struct Case {
        std::string_view client_id;
        bool accepted;
    };
    const Case cases[] = {
        {"cert:device-17", true}, {"cert:10.0.0.7", true},  {"cert:device-1", false}, {"cert:device-17x", false},
        {"cert:DEVICE-17", false}, {"cert:", false},        {"device-17", false},      {"Cert:device-17", false},
    };
    for (const auto& c : cases) EXPECT_EQ(certificate_names_identity(c.client_id, names), c.accepted) << c.client_id;
    // The list holds an empty name that would equal the empty rest after "cert:", so only the
    // explicit check for an empty claim refuses it.
    EXPECT_FALSE(certificate_names_identity("cert:", std::vector<std::string>{""}));
}

}  // namespace
}  // namespace quenlo::transport
