#include "config/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/temp_dir_for_tests.hpp"
#include "testing/read_file.hpp"

namespace vantrel::config {
namespace {

namespace fs = std::filesystem;

using vantrel::testing::read_all;

TEST(AtomicFile, ReplacesWholeWithAPrivateFileAndLeavesNoTemporary) {
    TempDir tmp;
    const fs::path file = tmp.path() / "passwords.txt";
    {
        std::ofstream(file) << "an older, longer content that must not survive\n";
    }
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(write_file_atomically(file, "alice:$argon2id$x\n").has_value());
    EXPECT_EQ(read_all(file), "alice:$argon2id$x\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(write_file_atomically(file, "").has_value());
    EXPECT_EQ(read_all(file), "");
}

TEST(AtomicFile, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
    TempDir tmp;
    const fs::path victim = tmp.path() / "victim";
    {
        std::ofstream(victim) << "precious";
    }
    const fs::path file = tmp.path() / "acl.txt";
    fs::create_symlink(victim, file);
    ASSERT_TRUE(write_file_atomically(file, "user * topic # permission readwrite").has_value());
    EXPECT_EQ(read_all(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_all(file), "user * topic # permission readwrite");
}

TEST(AtomicFile, ReportsTheSystemError) {
    TempDir tmp;
    auto r = write_file_atomically(tmp.path() / "missing-dir" / "f", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace vantrel::config
