/*
 * Starts a program by fork and execv and learns through a close-on-exec pipe whether the exec
 * worked: success closes the write end, so the parent reads end of file, while failure sends the
 * errno. Both entry points build the argument array before forking, because the child of a
 * threaded process must not allocate. One forks twice and reaps the middle process; the other
 * forks once and returns the child's id. The parent has to close its own write end before reading,
 * or end of file would never come.
 */
#include "platform/detached_spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::platform {
namespace {

// In the grandchild: only async-signal-safe calls until exec.
[[noreturn]] void become_daemon_and_exec(const char* exe, char* const* argv, int report_fd) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // If a standard stream was closed at the start, open may return 0, 1 or 2; closing that
        // would undo the redirection.
        if (null > STDERR_FILENO) ::close(null);
    }
    ::execv(exe, argv);
    const int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

struct Argv {
    std::vector<std::string> owned;
    std::vector<char*> argv;

    Argv(const std::filesystem::path& exe, const std::vector<std::string>& args) {
        owned.push_back(exe.string());
        owned.insert(owned.end(), args.begin(), args.end());
        // Pointers are taken only once owned is complete, since a later push_back could move the
        // strings. The final null is the end mark execv needs.
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
    }
};

// The errno an exec reported through the pipe, or 0 when the exec succeeded.
int read_exec_report(int fd) {
    int err = 0;
    ssize_t n = 0;
    do {
        n = ::read(fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// A pipe for the exec's errno (a successful exec closes it) and a fork: the
// child's id, or 0 in the child.
std::expected<pid_t, std::error_code> fork_reporting(int report[2]) {
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved first, as close may overwrite errno.
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(std::error_code(err, std::system_category()));
    }
    return child;
}

}  // namespace

std::expected<void, std::error_code> spawn_detached(const std::filesystem::path& exe,
                                                    const std::vector<std::string>& args) {
    Argv a(exe, args);
    auto& owned = a.owned;
    auto& argv = a.argv;

    int report[2];
    auto forked = fork_reporting(report);
    if (!forked) return std::unexpected(forked.error());
    const pid_t child = *forked;
    if (child == 0) {
        ::close(report[0]);
        // The intermediate child exits at once: the grandchild is adopted by init.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) become_daemon_and_exec(owned[0].c_str(), argv.data(), report[1]);
        // A failed second fork uses the same pipe, so the caller gets its errno just like an exec
        // failure.
        if (grandchild < 0) {
            const int err = errno;
            (void)!::write(report[1], &err, sizeof err);
        }
        ::_exit(0);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (const int err = read_exec_report(report[0]); err != 0) {
        return std::unexpected(std::error_code(err, std::system_category()));
    }
    return {};
}

std::expected<pid_t, std::error_code> spawn_session_child(const std::filesystem::path& exe,
                                                          const std::vector<std::string>& args) {
    Argv a(exe, args);
    int report[2];
    auto forked = fork_reporting(report);
    if (!forked) return std::unexpected(forked.error());
    const pid_t child = *forked;
    if (child == 0) {
        ::close(report[0]);
        become_daemon_and_exec(a.owned[0].c_str(), a.argv.data(), report[1]);
    }
    ::close(report[1]);
    // After a failed exec the caller receives no id to wait for, so the child is reaped here.
    if (const int err = read_exec_report(report[0]); err != 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(std::error_code(err, std::system_category()));
    }
    return child;
}

}  // namespace vantrel::platform
