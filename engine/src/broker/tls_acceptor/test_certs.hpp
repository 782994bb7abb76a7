#pragma once
// Test support: a throw-away PKI made with the openssl command in a temporary
// directory: a CA, a server certificate for localhost / 127.0.0.1 (RSA key in
// PKCS#8, PKCS#1 and an EC key in SEC1 beside it), a client certificate of the
// same CA, and a client certificate of another CA.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace quenlo::broker::tls_acceptor::testing {

struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path ca_cert, ca_key;
    std::filesystem::path server_cert, server_key_pkcs8, server_key_pkcs1;
    std::filesystem::path ec_server_cert, ec_server_key_sec1;
    std::filesystem::path client_cert, client_key;
    std::filesystem::path stranger_cert, stranger_key;  // signed by another CA
    bool ok = false;

    TestPki() {
        static int counter = 0;
        dir = std::filesystem::temp_directory_path() /
              ("quenlo_pki_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir);
        auto p = [&](const char* name) { return dir / name; };
        ca_cert = p("ca.pem"), ca_key = p("ca.key");
        server_cert = p("server.pem"), server_key_pkcs8 = p("server.key"), server_key_pkcs1 = p("server_rsa.key");
        ec_server_cert = p("ec_server.pem"), ec_server_key_sec1 = p("ec_server.key");
        client_cert = p("client.pem"), client_key = p("client.key");
        stranger_cert = p("stranger.pem"), stranger_key = p("stranger.key");
        const std::string d = dir.string();
        const std::string script =
            "set -e; cd '" + d + "'; exec >openssl.log 2>&1\n"
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext\n"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA\n"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other_ca.key -out other_ca.pem -days 2 -subj /CN=OtherCA\n"
            "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost\n"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile server.ext\n"
            "openssl rsa -in server.key -traditional -out server_rsa.key\n"
            "openssl ecparam -name prime256v1 -genkey -noout -out ec_server.key\n"
            "openssl req -new -key ec_server.key -out ec_server.csr -subj /CN=localhost\n"
            "openssl x509 -req -in ec_server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out ec_server.pem -days 2 "
            "-extfile server.ext\n"
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.csr -subj /CN=client\n"
            "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2\n"
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger.key -out stranger.csr -subj /CN=stranger\n"
            "openssl x509 -req -in stranger.csr -CA other_ca.pem -CAkey other_ca.key -CAcreateserial "
            "-out stranger.pem -days 2\n";
        ok = std::system(("bash -c \"$(cat <<'QUENLO_EOF'\n" + script + "QUENLO_EOF\n)\"").c_str()) == 0;
    }
    ~TestPki() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;
};

}  // namespace quenlo::broker::tls_acceptor::testing
