#pragma once
// Reading the PEM files of a TLS listener on the blocking pool, so that start-up
// on the runtime never blocks a worker thread on the file system. Results and
// errors as read_certs_file / read_private_key_file (transport/tls/pem.hpp).

#include "transport/tls/pem.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <vector>

namespace quenlo::broker::tls_acceptor {

boost::asio::awaitable<Result<std::vector<transport::tls::Certificate>>> load_certs(std::filesystem::path path);
boost::asio::awaitable<Result<transport::tls::PrivateKey>> load_private_key(std::filesystem::path path);

}  // namespace quenlo::broker::tls_acceptor
