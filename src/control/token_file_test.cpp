// Where the token file lives, how it is written, read back and refused.
#include "control/token_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "config/temp_dir_for_tests.hpp"

namespace vantrel::control {
namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one scope.
class EnvVar {
public:
    // A null value unsets the variable. The old value is copied first, because setenv may
    // invalidate the pointer that getenv returned.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that was not set is unset again, not left empty.
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// lstat reports a symbolic link itself, not its target. For a missing path the zeroed structure
// gives mode 0, which matches no expectation here. The mask cuts off the file type bits.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Must equal the name token_file.cpp builds, or write_token_file would skip the check of the
// private directory.
const std::string kPrivate = "vantrel-" + std::to_string(::geteuid());

TEST(TokenFile, DefaultPath) {
    {
        EnvVar xdg("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(default_token_path("/tmp"), fs::path("/run/user/1000/vantrel.ctl"));
    }
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not compile.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        EnvVar xdg("XDG_RUNTIME_DIR", unusable);
        EXPECT_EQ(default_token_path("/var/tmp"), fs::path("/var/tmp") / kPrivate / "vantrel.ctl");
    }
}

TEST(TokenFile, WrittenPrivatelyReplacedWholeReadTrimmedRemoved) {
    config::TempDir dir;
    // The parent does not exist yet, so the write itself has to create it with mode 0700.
    const fs::path path = dir.path() / kPrivate / "vantrel.ctl";
    ASSERT_TRUE(write_token_file(path, "kvh_first"));
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_token_file(path), "kvh_first");

    // A file someone left readable is replaced by a private one.
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_token_file(path, "kvh_second"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_token_file(path), "kvh_second");

    // Trimming has to cover Unicode white space as well: the no-break space at the end is two
    // bytes in UTF-8.
    std::ofstream(path, std::ios::trunc) << " \t kvh_third\r\n\u00A0";
    EXPECT_EQ(read_token_file(path), "kvh_third");

    remove_token_file(path);
    EXPECT_FALSE(fs::exists(path));
    remove_token_file(path);  // already gone: no error
    EXPECT_EQ(read_token_file(path), "");
    EXPECT_EQ(read_token_file(dir.path()), "") << "a directory is no token file";

    // --socket may name a file in a directory that does not exist yet.
    const fs::path nested = dir.path() / "a" / "b" / "v.ctl";
    // The parent has an ordinary name, so both missing levels are simply created, without the
    // ownership and mode check.
    ASSERT_TRUE(write_token_file(nested, "kvh_x"));
    EXPECT_EQ(read_token_file(nested), "kvh_x");
}

TEST(TokenFile, APrivateDirectoryThatIsNotPrivateIsRefused) {
    config::TempDir dir;
    const fs::path open_dir = dir.path() / "open" / kPrivate;
    // The mode given here depends on the umask; the chmod that follows makes it exactly the 0755
    // the message quotes.
    fs::create_directories(open_dir);
    ::chmod(open_dir.c_str(), 0755);
    auto r = write_token_file(open_dir / "vantrel.ctl", "kvh_x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Не удалось записать токен управления: " + open_dir.string() + ": права доступа 0755 вместо 0700");
    EXPECT_FALSE(fs::exists(open_dir / "vantrel.ctl"));

    // A symbolic link planted in its place, even to a private directory.
    const fs::path target = dir.path() / "elsewhere";
    fs::create_directories(target);
    ::chmod(target.c_str(), 0700);
    const fs::path link = dir.path() / "linked" / kPrivate;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
    r = write_token_file(link / "vantrel.ctl", "kvh_x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Не удалось записать токен управления: " + link.string() + ": не является каталогом");
    // The refusal must come before any write, or the token would have landed behind the link.
    EXPECT_FALSE(fs::exists(target / "vantrel.ctl"));
}

TEST(TokenFile, AnOversizedFileIsNoToken) {
    config::TempDir dir;
    const fs::path path = dir.path() / "big.ctl";
    // 5000 bytes exceed the cap of 4096. The answer must be empty, not the first part of the file.
    std::ofstream(path) << std::string(5000, 'k');
    EXPECT_EQ(read_token_file(path), "");
}

}  // namespace
}  // namespace vantrel::control
