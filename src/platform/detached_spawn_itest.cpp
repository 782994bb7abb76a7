// A detached program: its own session, /dev/null streams, and start failures reported.
#include "platform/detached_spawn.hpp"
#include "testing/read_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace vantrel::platform {
namespace {

using vantrel::testing::read_all;

// The process whose command line is exactly `cmdline` (arguments joined by NUL).
pid_t find_process(const std::string& cmdline) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (read_all(entry.path() / "cmdline") == cmdline) return std::stoi(name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Field 6 of /proc/<pid>/stat, after the command name in parentheses.
long session_of(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    return session;
}

TEST(DetachedSpawn, RunsInItsOwnSessionWithStreamsOnDevNull) {
    // A sleep with an argument no other process has, so that it can be found.
    const std::string seconds = "30." + std::to_string(std::random_device{}() % 1000000);
    ASSERT_TRUE(spawn_detached("/bin/sleep", {seconds}));
    const pid_t pid = find_process(std::string("/bin/sleep") + '\0' + seconds + '\0');
    ASSERT_NE(pid, 0);
    EXPECT_EQ(session_of(pid), pid) << "leads a session of its own";
    EXPECT_NE(session_of(pid), session_of(::getpid()));
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
                  "/dev/null")
            << fd;
    }
    ::kill(pid, SIGKILL);
}

TEST(DetachedSpawn, AnExecutableThatCannotRunIsReported) {
    auto r = spawn_detached("/nonexistent/vantrel", {"--headless"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::error_code(ENOENT, std::system_category()));
}

}  // namespace
}  // namespace vantrel::platform
