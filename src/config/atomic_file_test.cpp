/*
 * Checks on a real file system that a write replaces its target whole and that links are treated
 * as the caller asks. write_file_atomically by itself replaces a link, while passing the path
 * through final_link_target first keeps the link and changes the file it leads to. Each test works
 * in its own TempDir and compares contents, file types and the system's error texts.
 */
#include "config/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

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
        // The inner scope closes the stream, so the old content is on file before the mode is
        // changed and the replacement starts.
        std::ofstream(file) << "an older, longer content that must not survive\n";
    }
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(write_file_atomically(file, "alice:$argon2id$x\n").has_value());
    EXPECT_EQ(read_all(file), "alice:$argon2id$x\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits, so the earlier 0644 must
    // have become exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The target being the only entry shows that the temporary file was renamed, not copied and
    // left.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

    // With no bytes the write loop never runs, yet the rename still replaces the old content with
    // an empty file.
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
    // rename acts on the link itself, so acl.txt becomes a regular file and the victim keeps its
    // bytes.
    ASSERT_TRUE(write_file_atomically(file, "user * topic # permission readwrite").has_value());
    EXPECT_EQ(read_all(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_all(file), "user * topic # permission readwrite");
}

// Written through final_link_target, a link stays a link and the file at the
// end of the chain gets the bytes; each relative target counts from the
// directory its own link is in, as the kernel reads it.
TEST(AtomicFile, FinalLinkTargetLeadsTheWriteToTheEndOfTheChain) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "etc" / "vantrel");
    fs::create_directories(root / "shared");
    // A linked directory: "etc/current/.." is the root, not etc.
    fs::create_symlink("../shared", root / "etc" / "current");
    struct Case {
        const char* name;
        std::vector<std::pair<fs::path, fs::path>> links;  // where, pointing to
        fs::path written;                                  // the link the write is given
        fs::path lands;                                    // the file that gets the bytes
    };
    // In the row with the linked directory, up.json is reached through etc/current, which leads to
    // shared. Its target joins to etc/current/../up-target.json, and the kernel climbs out of
    // shared to the root. Simplifying that path as text would give etc/up-target.json instead.
    const std::vector<Case> cases = {
        {"no link", {}, root / "plain.json", root / "plain.json"},
        {"absolute", {{root / "abs.json", root / "shared" / "abs-target.json"}}, root / "abs.json",
         root / "shared" / "abs-target.json"},
        {"relative, from the link's own directory",
         {{root / "etc" / "vantrel" / "rel.json", "../../shared/rel-target.json"}}, root / "etc" / "vantrel" / "rel.json",
         root / "shared" / "rel-target.json"},
        {"chain of a relative and an absolute link",
         {{root / "one.json", "etc/vantrel/two.json"}, {root / "etc" / "vantrel" / "two.json", root / "shared" / "three.json"}},
         root / "one.json", root / "shared" / "three.json"},
        {"relative after a linked directory",
         {{root / "shared" / "up.json", "../up-target.json"}}, root / "etc" / "current" / "up.json",
         root / "up-target.json"},
        {"dangling", {{root / "dangling.json", "shared/new.json"}}, root / "dangling.json", root / "shared" / "new.json"},
    };
    // All rows share one directory tree, so each needs file names of its own. The row's name
    // serves as the content, which shows which write reached the file.
    for (const auto& c : cases) {
        // Each pair holds the link first and its target second, while create_symlink takes the
        // target first.
        for (const auto& [where, to] : c.links) fs::create_symlink(to, where);
        auto target = final_link_target(c.written);
        ASSERT_TRUE(target.has_value()) << c.name << ": " << target.error();
        ASSERT_TRUE(write_file_atomically(*target, c.name).has_value()) << c.name;
        EXPECT_EQ(read_all(c.lands), c.name) << c.name;
        EXPECT_FALSE(fs::is_symlink(c.lands)) << c.name;
        for (const auto& [where, to] : c.links) EXPECT_TRUE(fs::is_symlink(where)) << c.name << ": " << where;
    }
}

TEST(AtomicFile, FinalLinkTargetRefusesALoop) {
    TempDir tmp;
    fs::create_symlink("b", tmp.path() / "a");
    fs::create_symlink("a", tmp.path() / "b");
    // a and b point at each other, so the lookup follows 40 links, finds yet another and gives up
    // with ELOOP instead of running forever.
    auto target = final_link_target(tmp.path() / "a");
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error(), "Too many levels of symbolic links");
}

TEST(AtomicFile, ReportsTheSystemError) {
    TempDir tmp;
    // The temporary file is created beside the target, so a missing folder already fails at open;
    // only a name collision is tried again.
    auto r = write_file_atomically(tmp.path() / "missing-dir" / "f", "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace vantrel::config
