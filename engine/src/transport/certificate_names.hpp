#pragma once
// The names a client certificate vouches for, and the "cert:" client
// identifier rule: such an identifier is only taken from a client whose
// verified certificate carries the name after "cert:" — as its subject CN or
// as one of its subject alternative names (DNS name, e-mail address, URI or
// IP address in text form). Otherwise any client holding some valid
// certificate could claim every certificate-bound identity.
//
//   names_of_certificate(cert)  -> {"device-17", "device-17.plant.example", "10.0.0.7"}
//   certificate_names_identity("cert:device-17", names) == true
//
// Std-only header; OpenSSL stays in the .cpp.

#include <span>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;

namespace quenlo::transport {

inline constexpr std::string_view kCertificateIdPrefix = "cert:";

// Subject CNs first, then the alternative names, in certificate order.
std::vector<std::string> names_of_certificate(const x509_st* certificate);

// True when `client_id` is "cert:" followed by exactly one of `names`.
bool certificate_names_identity(std::string_view client_id, std::span<const std::string> names);

}  // namespace quenlo::transport
