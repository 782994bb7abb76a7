/*
 * Runs ensure_private_dir on real directories inside a TempDir and default_runtime_dir under a
 * changed environment. The refusal tests compare the whole message, path included, so new wording
 * in the code needs new wording here. The umask and XDG_RUNTIME_DIR belong to the whole process,
 * so the tests that change them put the old value back.
 */
#include "config/runtime_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config/temp_dir_for_tests.hpp"
#include "testing/read_file.hpp"

namespace vantrel::config {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::mode_of;

TEST(RuntimeDir, CreatesAPrivateDirectoryWithItsParents) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "a" / "b" / "vantrel_runtime";
    const mode_t old = ::umask(0);  // a permissive umask must not widen it
    auto ok = ensure_private_dir(dir);
    ::umask(old);
    // The umask is restored before this line, because a failed ASSERT leaves the test at once.
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(ensure_private_dir(dir).has_value());  // a second start finds it as it left it
}

TEST(RuntimeDir, RefusesWhatItCannotTrust) {
    TempDir tmp;
    // The link case points here. This directory would pass every check itself, so only judging the
    // link as a link can refuse it.
    const fs::path target = tmp.path() / "elsewhere";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0700);

    struct Case {
        const char* name;
        void (*make)(const fs::path& dir, const fs::path& target);
        const char* reason;
    };
    // The directory cases set their mode with chmod, as the mode create_directory gives depends on
    // the umask.
    const Case cases[] = {
        {"open to others", [](const fs::path& d, const fs::path&) { fs::create_directory(d), ::chmod(d.c_str(), 0755); },
         "права доступа 0755 вместо 0700"},
        {"group-readable", [](const fs::path& d, const fs::path&) { fs::create_directory(d), ::chmod(d.c_str(), 0750); },
         "права доступа 0750 вместо 0700"},
        {"a file", [](const fs::path& d, const fs::path&) { ::close(::creat(d.c_str(), 0600)); }, "не является каталогом"},
        {"a link to a private directory",
         [](const fs::path& d, const fs::path& t) { fs::create_directory_symlink(t, d); }, "не является каталогом"},
    };
    for (const auto& c : cases) {
        const fs::path dir = tmp.path() / c.name;
        c.make(dir, target);
        auto r = ensure_private_dir(dir);
        // This has to stop the test on a success, since error() may not be called on a result that
        // holds a value.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), dir.string() + ": " + c.reason) << c.name;
    }
}

TEST(RuntimeDir, RefusesADirectoryOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
    TempDir tmp;
    const fs::path dir = tmp.path() / "theirs";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    // Type and mode stay right, which leaves the owner check as the one that refuses.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto r = ensure_private_dir(dir);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), dir.string() + ": принадлежит другому пользователю (uid 65534)");
}

TEST(RuntimeDir, DefaultLocation) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied now, because setenv may invalidate the text that getenv points to.
    const std::string saved_value = saved ? saved : "";

    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(default_runtime_dir(), fs::path("/run/user/4242/vantrel_runtime"));

    ::setenv("XDG_RUNTIME_DIR", "", 1);
    // An empty variable counts as unset. The expected parent comes from the library, so the test
    // holds under any valid TMPDIR.
    const fs::path fallback = default_runtime_dir();
    EXPECT_EQ(fallback.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(fallback.filename(), "vantrel_runtime-" + std::to_string(::geteuid()));

    // Only whether saved is null matters here; it tells an unset variable from an empty one.
    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace vantrel::config
