/*
 * Accepts TLS connections on a system-chosen port and plays back scripted answers. The constructor
 * opens the listener, starts the accept loop and runs it on the server's thread; each connection
 * then gets its own coroutine, which does the handshake, reads the request head, records it and
 * takes the next answer. Tests add answers and read requests from their own thread, so both lists
 * are guarded by one mutex. Script an answer before connecting, or the client gets a 500.
 */
#pragma once
// Test helper: a small HTTPS server on 127.0.0.1 with a scripted answer per
// connection, run on its own thread.
//
//   HttpsTestServer server(cert, key);
//   server.answer(HttpsTestServer::ok(R"({"keys":[]})"));
//   server.answer(HttpsTestServer::stall());       // never answers
//   auto body = co_await https_get(server.url("/keys"));
//
// The last scripted answer repeats. Header-only (tests only).

#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace quenlo::broker::auth_mechanisms::jwks::testing {

class HttpsTestServer {
public:
    // stall_before wins over the other two members: nothing is written, whatever they hold.
    struct Answer {
        std::string head_and_body;  // written as it is
        bool stall_before = false;  // never write anything
        bool stall_after = false;   // write, then keep the connection open without more
    };

    static Answer ok(const std::string& body) {
        return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n{}",
                            body.size(), body)};
    }
    static Answer status(int code, std::string_view reason) {
        return {fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", code, reason)};
    }
    static Answer stall() { return {{}, true, false}; }
    // Announces a body and sends only its first bytes.
    static Answer stall_in_body(std::size_t announced) {
        // Sends 9 body bytes, {"keys":[, so announced must be larger than 9 for the client to be
        // left waiting.
        return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{{\"keys\":[", announced), false, true};
    }

    // Port 0 lets the system pick a free port. The acceptor is already listening when the
    // constructor returns, so port() is valid and early connections queue up.
    HttpsTestServer(const std::filesystem::path& cert, const std::filesystem::path& key)
        : tls_(boost::asio::ssl::context::tls_server), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        tls_.use_certificate_chain_file(cert.string());
        tls_.use_private_key_file(key.string(), boost::asio::ssl::context::pem);
        // Spawned before the thread starts, since run returns at once when the context has no
        // work.
        boost::asio::co_spawn(io_, serve(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping the context makes run return even while a stalled connection holds its one-hour
    // timer, so the join does not wait for it. The thread must end before the members it uses are
    // destroyed.
    ~HttpsTestServer() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return fmt::format("https://{}:{}{}", host, port(), path);
    }
    void answer(Answer a) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(a));
    }
    int connections() const { return connections_.load(); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Called once a request head has arrived, so answers go out in the order requests complete. A
    // connection that fails its handshake uses up none, though it is counted.
    Answer next() {
        std::lock_guard lock(mutex_);
        if (answers_.empty()) return status(500, "Internal Server Error");
        Answer a = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
        return a;
    }

    boost::asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            ++connections_;
            // Handled apart from the accept loop, so a stalled connection does not keep later ones
            // from being accepted.
            boost::asio::co_spawn(io_, handle(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> handle(boost::asio::ip::tcp::socket socket) {
        namespace asio = boost::asio;
        // Errors come back as values instead of exceptions, so a client that gives up early merely
        // ends or shortens its own coroutine.
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
        if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple); ec) co_return;
        std::string request;
        if (auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", tuple); ec)
            co_return;
        {
            std::lock_guard lock(mutex_);
            // The read may fetch bytes beyond the blank line, so only the head is kept. A request
            // body is not waited for.
            requests_.push_back(request.substr(0, request.find("\r\n\r\n")));
        }
        const Answer a = next();
        // One hour is meant to outlast any client time limit; the timer starts here but matters
        // only to the stalling answers.
        asio::steady_timer hold(io_, std::chrono::hours(1));
        if (a.stall_before) {
            co_await hold.async_wait(tuple);
            co_return;
        }
        co_await asio::async_write(stream, asio::buffer(a.head_and_body), tuple);
        if (a.stall_after) co_await hold.async_wait(tuple);
        // Sends the TLS close notification, so the client sees a proper end of the stream rather
        // than a cut connection.
        co_await stream.async_shutdown(tuple);
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<std::string> requests_;
    std::atomic<int> connections_{0};
};

}  // namespace quenlo::broker::auth_mechanisms::jwks::testing
