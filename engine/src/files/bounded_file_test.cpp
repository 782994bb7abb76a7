/*
 * Checks read_regular_file against real files with a small limit, so that both sides of the
 * boundary are hit exactly. Contents and error texts are compared whole, the system's messages in
 * their Linux wording.
 */
#include "files/bounded_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace quenlo::files {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// test reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ReadRegularFile, ReadsRegularFilesUpToTheLimitAndRefusesTheRest) {
    test_support::TempDir tmp;
    const fs::path exact = tmp.path() / "exact";
    write(exact, std::string(100, 'x'));
    const fs::path over = tmp.path() / "over";
    write(over, std::string(101, 'x'));
    const fs::path empty = tmp.path() / "empty";
    write(empty, "");
    const fs::path fifo = tmp.path() / "fifo";
    // Fatal on failure, since without the FIFO its row below would report a missing file instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = tmp.path() / "link";
    // The link is followed when opened, so its target's type and size are what get checked.
    fs::create_symlink(exact, link);

    struct Case {
        fs::path path;
        std::expected<std::string, std::string> want;
    };
    const Case cases[] = {
        {exact, std::string(100, 'x')},
        {link, std::string(100, 'x')},
        {empty, std::string()},
        {over, std::unexpected("larger than 100 bytes")},
        // Neither waits for a writer nor reads without end.
        {fifo, std::unexpected("not a regular file")},
        {"/dev/zero", std::unexpected("not a regular file")},
        {tmp.path(), std::unexpected("Is a directory")},
        {tmp.path() / "missing", std::unexpected("No such file or directory")},
    };
    for (const auto& c : cases) EXPECT_EQ(read_regular_file(c.path, 100), c.want) << c.path;
}

// /proc files report a size of 0 and still have content: the limit holds
// for what is read, not for what the file claims.
TEST(ReadRegularFile, TheLimitHoldsForFilesThatUnderstateTheirSize) {
    auto self = read_regular_file("/proc/self/maps", 1u << 24);
    ASSERT_TRUE(self) << self.error();
    EXPECT_FALSE(self->empty());
    // With a reported size of 0 the buffer grows to min(10 + 1, 0 + 65536) = 11 bytes; filling the
    // eleventh proves the file is over the limit.
    EXPECT_EQ(read_regular_file("/proc/self/maps", 10), std::unexpected(std::string("larger than 10 bytes")));
}

}  // namespace
}  // namespace quenlo::files
