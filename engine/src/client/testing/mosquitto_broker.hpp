/*
 * start() looks for an installed executable, takes an unused port, writes a configuration file
 * naming that port and spawns the process with it, then tries TCP connections until one succeeds
 * or ten seconds pass. The process id, the port and the file path stay in members, from which the
 * destructor stops the process and deletes the file, also after a start that failed. Call start()
 * once per object, since the members describe one process and one file.
 */
#pragma once
// Test support: a real mosquitto broker on a free loopback port, for as long
// as the object lives.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace quenlo::client::testing {

inline std::string find_mosquitto() {
    for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

inline std::uint16_t free_loopback_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Binding to port 0 made the kernel choose the number; the acceptor closes on return, so the
    // broker can bind it.
    return a.local_endpoint().port();
}

class MosquittoBroker {
public:
    // False when mosquitto is not installed or did not start listening.
    // `more_config`: lines added to its configuration (a bridge, say).
    bool start(const std::string& more_config = {}) {
        const std::string binary = find_mosquitto();
        if (binary.empty()) return false;
        port_ = free_loopback_port();
        config_ = "/tmp/quenlo-client-mosquitto-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".conf";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child reads it.
        std::ofstream(config_) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n" << more_config;
        const char* argv[] = {binary.c_str(), "-c", config_.c_str(), nullptr};
        if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
            if (!ec) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~MosquittoBroker() {
        // With pid_ still -1, kill would signal every process the user may signal, hence the
        // guard.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        // Runs after waitpid, so the broker has ended before its file goes.
        if (!config_.empty()) std::remove(config_.c_str());
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string config_;
};

}  // namespace quenlo::client::testing
