/*
 * Collects the names in a certificate as plain strings and checks a "cert:" client identifier
 * against such a list. The two steps share no state: the list is read out once through OpenSSL,
 * and the check is a plain string comparison that needs no certificate.
 */
#include "transport/certificate_names.hpp"

#include <memory>

#include <boost/asio/ip/address.hpp>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quenlo::transport {
namespace {

// Copies by length, not up to a zero byte, so a name with an embedded zero byte stays whole and
// cannot equal its shorter beginning. The bytes are taken as stored, without converting the string
// type.
std::string text_of(const ASN1_STRING* s) {
    const unsigned char* data = ASN1_STRING_get0_data(s);
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// An IP address entry holds 4 or 16 raw bytes; names compare in text form.
std::string ip_text(const ASN1_OCTET_STRING* s) {
    const unsigned char* data = ASN1_STRING_get0_data(s);
    const int len = ASN1_STRING_length(s);
    if (len == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::copy(data, data + 4, b.begin());
        return boost::asio::ip::address_v4(b).to_string();
    }
    if (len == 16) {
        boost::asio::ip::address_v6::bytes_type b;
        std::copy(data, data + 16, b.begin());
        return boost::asio::ip::address_v6(b).to_string();
    }
    // Any other length is no single address; the caller leaves out the empty result.
    return {};
}

}  // namespace

std::vector<std::string> names_of_certificate(const x509_st* certificate) {
    std::vector<std::string> names;
    if (!certificate) return names;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    // A subject may hold several common names. The search starts after the index it is given, so
    // -1 begins at the first entry, and a negative result ends the loop.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        names.push_back(text_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
    }
    // Gives a newly allocated list that must be freed below, unlike the subject name, which
    // belongs to the certificate. Null, as when the extension is absent, leaves just the common
    // names.
    auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (alt) {
        for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
            switch (name->type) {
                case GEN_DNS: names.push_back(text_of(name->d.dNSName)); break;
                case GEN_EMAIL: names.push_back(text_of(name->d.rfc822Name)); break;
                case GEN_URI: names.push_back(text_of(name->d.uniformResourceIdentifier)); break;
                case GEN_IPADD:
                    if (auto ip = ip_text(name->d.iPAddress); !ip.empty()) names.push_back(std::move(ip));
                    break;
                default: break;
            }
        }
        GENERAL_NAMES_free(alt);
    }
    return names;
}

bool certificate_names_identity(std::string_view client_id, std::span<const std::string> names) {
    if (!client_id.starts_with(kCertificateIdPrefix)) return false;
    const std::string_view claimed = client_id.substr(kCertificateIdPrefix.size());
    // Without this, "cert:" alone would match a certificate that has an empty name.
    if (claimed.empty()) return false;
    for (const std::string& name : names)
        if (name == claimed) return true;
    return false;
}

}  // namespace quenlo::transport
