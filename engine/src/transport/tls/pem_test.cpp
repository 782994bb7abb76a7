#include "transport/tls/pem.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quenlo::transport::tls {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string section(std::string_view label, std::string_view base64) {
    return "-----BEGIN " + std::string(label) + "-----\n" + std::string(base64) + "\n-----END " + std::string(label) +
           "-----\n";
}

TEST(PemText, CertificatesAreTakenInFileOrderAndOthersIgnored) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::vector<std::uint8_t>> expected;
    };
    const Case cases[] = {
        {"key between two certificates",
         section("CERTIFICATE", "Zmlyc3Q=") + section("PRIVATE KEY", "a2V5") + section("CERTIFICATE", "c2Vjb25k"),
         {bytes("first"), bytes("second")}},
        {"body split over lines with CRLF", "-----BEGIN CERTIFICATE-----\r\nZm\r\nlyc3Q=\r\n-----END CERTIFICATE-----\r\n",
         {bytes("first")}},
        {"undecodable section passed over",
         section("CERTIFICATE", "Proc-Type: 4,ENCRYPTED\n\nZmlyc3Q=") + section("CERTIFICATE", "c2Vjb25k"),
         {bytes("second")}},
        {"mismatched end label ends nothing", "-----BEGIN CERTIFICATE-----\nZmlyc3Q=\n-----END X-----\n", {}},
        {"truncated base64", section("CERTIFICATE", "Zmlyc3Q"), {bytes("first")}},
        {"bad padding", section("CERTIFICATE", "Zg=x"), {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto certs = parse_pem_certs(c.text);
        std::vector<std::vector<std::uint8_t>> got;
        for (const auto& cert : certs) got.push_back(cert.der);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(PemText, FirstPrivateKeyOfTheThreeEncodings) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<PrivateKey> expected;
    };
    const Case cases[] = {
        {"certificate then EC key", section("CERTIFICATE", "Zmlyc3Q=") + section("EC PRIVATE KEY", "ZWM="),
         PrivateKey{KeyEncoding::Sec1, bytes("ec")}},
        {"RSA key", section("RSA PRIVATE KEY", "cnNh"), PrivateKey{KeyEncoding::Pkcs1, bytes("rsa")}},
        {"PKCS#8 before RSA", section("PRIVATE KEY", "cDg=") + section("RSA PRIVATE KEY", "cnNh"),
         PrivateKey{KeyEncoding::Pkcs8, bytes("p8")}},
        {"encrypted key is not one of them", section("ENCRYPTED PRIVATE KEY", "ZW5j"), std::nullopt},
        {"broken key skipped for the next", section("PRIVATE KEY", "!!!!") + section("EC PRIVATE KEY", "ZWM="),
         PrivateKey{KeyEncoding::Sec1, bytes("ec")}},
        {"certificate only", section("CERTIFICATE", "Zmlyc3Q="), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_pem_private_key(c.text), c.expected);
    }
}

TEST(PemFiles, ReadErrorsAndEmptyFiles) {
    const auto dir = std::filesystem::temp_directory_path() / ("quenlo_pem_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto empty = dir / "empty.pem";
    std::ofstream(empty).close();

    auto missing_certs = read_certs_file(dir / "missing.pem");
    ASSERT_FALSE(missing_certs);
    EXPECT_EQ(missing_certs.error().to_string(), "IO error: No such file or directory");

    auto no_certs = read_certs_file(empty);
    ASSERT_FALSE(no_certs);
    EXPECT_EQ(no_certs.error().to_string(), "Configuration error: No certificates found in file");

    auto no_key = read_private_key_file(empty);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().to_string(), "Configuration error: No private keys found in file");

    auto directory = read_private_key_file(dir);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().to_string(), "IO error: Is a directory");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quenlo::transport::tls
