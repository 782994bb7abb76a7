// Interoperability with the reference argon2 command-line tool: our hashes are
// what it computes for the same salt and costs, and its hashes verify here.
#include "broker/auth/providers/password_hash.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace quenlo::broker::auth::providers {
namespace {

// Runs the tool with `args` (no shell: the salt may hold any byte but NUL),
// feeding `input` on standard input; returns its trimmed standard output.
std::optional<std::string> run_argon2(const std::vector<std::string>& args, const std::string& input) {
    // In each pipe index 0 is the reading end and index 1 the writing end. in_pipe leads to the
    // tool's standard input, out_pipe comes from its standard output.
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // The child must drop its copies of the parent's ends. If it kept in_pipe[1] open, it would
    // never see the end of its own input.
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::vector<char*> argv;
    std::string prog = "argon2";
    argv.push_back(prog.data());
    // argv needs mutable char pointers, so the arguments are copied. The copies must stay
    // unchanged while argv points into them.
    std::vector<std::string> owned = args;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "argon2", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends, also when the spawn failed. With out_pipe[1] still
    // open here, the read loop below would never reach the end of the output.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return std::nullopt;
    }
    // The input is written in full before any output is read, which suits the short passwords used
    // in these tests. A short write counts as failure.
    if (!input.empty() && write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    // Signals end of input to the tool.
    close(in_pipe[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(out_pipe[0]);
    int status = 0;
    // Waits only after the output has been drained, so the child cannot hang on a full pipe. It
    // also reaps the process.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Does a real but cheap run, one pass over 8 KiB, so a tool that is installed but fails counts as
// missing too.
bool tool_available() { return run_argon2({"saltsalt", "-id", "-t", "1", "-k", "8", "-e"}, "x").has_value(); }

TEST(PasswordHashInterop, ToolComputesOurHashFromOurSalt) {
    ASSERT_TRUE(tool_available()) << "the argon2 command-line tool (scripts/install-deps.sh) is missing";
    for (const std::string password : {"s3cret", "p\xC3\xA4ss w\xC3\xB6rd", "x"}) {
        // The tool takes the salt as an argument, which cannot hold a NUL byte.
        std::optional<Argon2Hash> ours;
        std::string phc;
        // About 6% of random 16-byte salts contain a zero byte, so a few attempts normally suffice
        // and the bound of 64 only prevents an endless loop.
        for (int attempt = 0; attempt < 64 && !ours; ++attempt) {
            auto made = hash_password(password);
            ASSERT_TRUE(made);
            auto parsed = parse_argon2_phc(*made);
            ASSERT_TRUE(parsed);
            if (std::ranges::find(parsed->salt, 0) == parsed->salt.end()) {
                ours = *parsed;
                phc = *made;
            }
        }
        ASSERT_TRUE(ours);
        const std::string salt(ours->salt.begin(), ours->salt.end());
        // These options repeat the costs and lengths of hash_password and must change along with
        // them. The tool names the version by its hexadecimal digits, so 13 here is the 19 in the
        // string.
        auto theirs = run_argon2({salt, "-id", "-v", "13", "-t", "2", "-k", "19456", "-p", "1", "-l", "32", "-e"},
                                 password);
        ASSERT_TRUE(theirs);
        // Compares the complete strings, so the field layout and base64 form must agree as well as
        // the hash bytes.
        EXPECT_EQ(*theirs, phc);
    }
}

TEST(PasswordHashInterop, ToolHashesVerifyHere) {
    ASSERT_TRUE(tool_available()) << "the argon2 command-line tool (scripts/install-deps.sh) is missing";
    struct Case {
        std::vector<std::string> args;
    };
    // Covers the three algorithms with varying lanes and output lengths. "-v 10" selects version
    // 16, and "-m 10" means 2^10 = 1024 KiB, whereas "-k" gives KiB directly.
    const Case cases[] = {
        {{"somesaltsomesalt", "-id", "-t", "2", "-k", "19456", "-p", "1", "-e"}},
        {{"eightchr", "-i", "-v", "10", "-t", "4", "-k", "2048", "-p", "3", "-l", "20", "-e"}},
        {{"salt-for-d-variant", "-d", "-t", "1", "-m", "10", "-p", "2", "-l", "64", "-e"}},
    };
    for (const auto& c : cases) {
        auto phc = run_argon2(c.args, "tool password");
        ASSERT_TRUE(phc);
        EXPECT_TRUE(verify_password("tool password", *phc)) << *phc;
        // Differs from the real password in its last letter only.
        EXPECT_FALSE(verify_password("tool passwore", *phc)) << *phc;
    }
}

}  // namespace
}  // namespace quenlo::broker::auth::providers
