#include "broker/tls_acceptor/load_pem.hpp"

#include "runtime/blocking_pool.hpp"

namespace quenlo::broker::tls_acceptor {

// The job owns its own copy of the path; the result is awaited into a local
// before it is returned (g++ 12 mishandles `co_return co_await` over a
// temporary that holds a copy of a parameter).
boost::asio::awaitable<Result<std::vector<transport::tls::Certificate>>> load_certs(std::filesystem::path path) {
    auto job = [file = path] { return transport::tls::read_certs_file(file); };
    Result<std::vector<transport::tls::Certificate>> certs = co_await runtime::run_blocking(std::move(job));
    co_return certs;
}

boost::asio::awaitable<Result<transport::tls::PrivateKey>> load_private_key(std::filesystem::path path) {
    auto job = [file = path] { return transport::tls::read_private_key_file(file); };
    Result<transport::tls::PrivateKey> key = co_await runtime::run_blocking(std::move(job));
    co_return key;
}

}  // namespace quenlo::broker::tls_acceptor
