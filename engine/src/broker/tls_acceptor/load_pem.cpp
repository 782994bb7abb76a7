#include "broker/tls_acceptor/load_pem.hpp"

#include "runtime/blocking_pool.hpp"

namespace quenlo::broker::tls_acceptor {

boost::asio::awaitable<Result<std::vector<Certificate>>> load_certs(std::filesystem::path path) {
    co_return co_await runtime::run_blocking([path] { return read_certs_file(path); });
}

boost::asio::awaitable<Result<PrivateKey>> load_private_key(std::filesystem::path path) {
    co_return co_await runtime::run_blocking([path] { return read_private_key_file(path); });
}

}  // namespace quenlo::broker::tls_acceptor
