#pragma once
// Test support for integration tests that start the real program: a child process with
// a pipe on its standard input and its standard output and error collected in files
// (files never fill up and block the child the way an unread pipe would).
//
//   ChildProcess p({program_path(), "--managed", "-c", cfg}, {.cwd = dir});
//   wait_for_port(port, 10s);
//   p.close_stdin();
//   auto code = p.wait_exit(10s);      // exit code, or none on timeout
//
// Header only and used by *_itest.cpp files alone, so it never enters the program.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/free_port.hpp"

extern char** environ;

namespace vantrel::testing {

namespace fs = std::filesystem;

// The program under test, found through the build tree CTest names.
inline std::string program_path() {
    const char* dir = std::getenv("VANTREL_BINARY_DIR");
    return (fs::path(dir != nullptr ? dir : ".") / "src" / "vantrel").string();
}

inline std::string read_text_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A folder of its own for each test, removed afterwards.
inline fs::path scratch_dir(const std::string& tag) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        "vantrel_it_" + tag + "_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name();
    std::ranges::replace(name, '/', '-');  // a parameterised test's names hold one: one folder, removed whole
    const fs::path dir = fs::temp_directory_path() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// True once something accepts TCP connections on 127.0.0.1:port.
inline bool wait_for_port(unsigned short port, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    boost::asio::io_context io;
    while (std::chrono::steady_clock::now() < deadline) {
        boost::asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Sets an environment variable of the test process, which every program it
// starts inherits, and puts back what was there before when dropped.
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

class ChildProcess {
public:
    struct Options {
        fs::path cwd;                        // empty: the test's own
        std::vector<std::string> env_extra;  // "NAME=value" added to the environment, or replacing its NAME
        bool stdin_pipe = true;              // else /dev/null
    };

    explicit ChildProcess(std::vector<std::string> argv) : ChildProcess(std::move(argv), Options()) {}
    ChildProcess(std::vector<std::string> argv, Options opt) {
        static int counter = 0;
        out_path_ = fs::temp_directory_path() /
                    ("vantrel_child_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        err_path_ = out_path_;
        out_path_ += ".out";
        err_path_ += ".err";

        int in_pipe[2] = {-1, -1};
        if (opt.stdin_pipe) {
            if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        } else {
            in_pipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        const int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opt.cwd.c_str());

        // An added variable replaces an inherited one of the same name: getenv
        // finds the first, so appending alone would leave the inherited value.
        const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
        std::vector<std::string> env_owned;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (std::ranges::none_of(opt.env_extra, [&](const std::string& x) { return name_of(x) == name_of(entry); }))
                env_owned.emplace_back(entry);
        }
        for (const auto& e : opt.env_extra) env_owned.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env_owned) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        // Signals the test process blocks or ignores must not carry over to the child.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_fd);
        ::close(err_fd);
        stdin_fd_ = in_pipe[1];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("spawn failed: " + std::to_string(rc));
        }
    }

    ~ChildProcess() {
        close_stdin();
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        fs::remove(out_path_, ignored);
        fs::remove(err_path_, ignored);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write_stdin(const std::string& bytes) {
        ASSERT_EQ(::write(stdin_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_stdin() {
        if (stdin_fd_ >= 0) ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // The exit code once the child has ended within `within` (128 + n for signal n).
    std::optional<int> wait_exit(std::chrono::milliseconds within) {
        if (exited_) return code_;
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool running() {
        int status = 0;
        if (exited_) return false;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    std::string out() const { return read_text_file(out_path_); }
    std::string err() const { return read_text_file(err_path_); }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    bool exited_ = false;
    int code_ = -1;
    fs::path out_path_;
    fs::path err_path_;
};

struct Finished {
    int code;
    std::string out;
    std::string err;
};

// Runs the program to its end (at most 30 s), standard input from /dev/null.
inline Finished run_program(std::vector<std::string> args, const fs::path& cwd = {}) {
    args.insert(args.begin(), program_path());
    ChildProcess p(std::move(args), {.cwd = cwd, .stdin_pipe = false});
    const auto code = p.wait_exit(std::chrono::seconds(30));
    return {code.value_or(-1), p.out(), p.err()};
}

// One run of a mosquitto command-line client ("mosquitto_pub", "mosquitto_sub")
// against 127.0.0.1:port, to its end (at most 20 s).
inline Finished mosquitto(const std::string& tool, unsigned short port, std::vector<std::string> args) {
    args.insert(args.begin(), {tool, "-h", "127.0.0.1", "-p", std::to_string(port)});
    ChildProcess p(std::move(args), {.stdin_pipe = false});
    const auto code = p.wait_exit(std::chrono::seconds(20));
    return {code.value_or(-1), p.out(), p.err()};
}

}  // namespace vantrel::testing
