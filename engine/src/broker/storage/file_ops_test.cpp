/*
 * Exercises the file routines on real files and folders, mostly inside a TestDir, and checks both
 * the returned values and what is left on disk. The failure cases provoke errors from the system
 * through the layout of files and folders, so no call is mocked. Where a routine returns a
 * std::error_code, EXPECT_FALSE means success, because a code converts to true when it holds an
 * error.
 */
#include "broker/storage/file_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "broker/storage/test_dir.hpp"

namespace quenlo::broker::storage {
namespace {

using testing::read_text;
using testing::TestDir;
using testing::write_text;

// Compares paths only and touches no disk. "a.b.json" shows that the inner ".b" stays in place.
TEST(FileOps, TempPathReplacesTheLastExtension) {
    EXPECT_EQ(temp_path_for("d/c1.json"), Path("d/c1.tmp"));
    EXPECT_EQ(temp_path_for("d/a.b.json"), Path("d/a.b.tmp"));
    EXPECT_EQ(temp_path_for("d/noext"), Path("d/noext.tmp"));
}

// Neither "a" nor "a/b" exists before the first write, so that write also covers the creation of
// nested folders. The second one covers replacing a target that is already there.
TEST(FileOps, AtomicWriteCreatesParentsReplacesAndLeavesNoTemp) {
    TestDir dir;
    auto target = dir / "a/b/c1.json";
    ASSERT_TRUE(write_bytes_atomic(target, "first"));
    ASSERT_TRUE(write_bytes_atomic(target, "second"));
    EXPECT_EQ(read_text(target), "second");
    EXPECT_FALSE(path_exists(temp_path_for(target)));
}

// The cases stop the write at three different steps: making the parent, opening the temporary file
// and renaming it. None depends on file permissions, so they fail for root as well.
TEST(FileOps, FailedAtomicWriteKeepsTheOldContent) {
    struct Case {
        const char* name;
        // Prepares the failure inside dir; returns the target to write.
        std::function<Path(const Path&)> setup;
        const char* text_prefix;
        int os_errno;  // kept in the error beside its text
    };
    // The errno values follow from the layout. mkdir on the regular file "blocker" gives EEXIST,
    // and opening the folder "c1.tmp" for writing gives EISDIR. Renaming a file over the folder
    // "c1.json" gives EISDIR too.
    const Case cases[] = {
        {"parent is a file",
         [](const Path& d) {
             write_text(d / "blocker", "x");
             return d / "blocker" / "c1.json";
         },
         "IO error: Failed to create parent directory: ", EEXIST},
        {"temp name is a directory",
         [](const Path& d) {
             write_text(d / "c1.json", "old");
             std::filesystem::create_directories(d / "c1.tmp");
             return d / "c1.json";
         },
         "IO error: Failed to create temp file: ", EISDIR},
        {"target is a non-empty directory",
         [](const Path& d) {
             write_text(d / "c1.json" / "inside", "x");
             return d / "c1.json";
         },
         "IO error: Failed to rename temp file: ", EISDIR},
    };
    for (const auto& c : cases) {
        TestDir dir;
        Path target = c.setup(dir.path());
        // Only the second case starts with a regular file, so `before` is "old" there and empty in
        // the others, which skips the content check below.
        std::string before = std::filesystem::is_regular_file(target) ? read_text(target) : "";
        auto r = write_bytes_atomic(target, "new");
        ASSERT_FALSE(r) << c.name;
        // rfind with position 0 can match only at the start, so this tests for a prefix. The rest
        // of the message is the system's own text.
        EXPECT_EQ(r.error().to_string().rfind(c.text_prefix, 0), 0u) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(r.error().os_errno(), c.os_errno) << c.name;
        if (!before.empty()) {
            EXPECT_EQ(read_text(target), before) << c.name;
        }
        // A temporary file this write made does not outlive it.
        if (!std::filesystem::is_directory(temp_path_for(target))) {
            EXPECT_FALSE(path_exists(temp_path_for(target))) << c.name;
        }
    }
}

TEST(FileOps, OutOfSpaceIsToldByTheErrnoTheErrorKeeps) {
    const std::error_code no_space(ENOSPC, std::system_category());
    const std::string no_space_text = ": " + error_text(no_space);
    struct Case {
        MqttError error;
        bool out_of_space;
    };
    // The rows cover both errno values that count, the same error in the generic category, an
    // unrelated errno, and an errno attached to an error that is not an Io error.
    const Case cases[] = {
        {io_failure("Failed to write temp file: ", no_space).error(), true},
        {io_failure("Failed to sync temp file: ", {EDQUOT, std::system_category()}).error(), true},
        {io_failure("Failed to write temp file: ", std::make_error_code(std::errc::no_space_on_device)).error(), true},
        {io_failure("Failed to write temp file: ", {EIO, std::system_category()}).error(), false},
        {with_errno_of(MqttError::configuration("Failed to create queue dir for c1" + no_space_text), no_space), true},
        // A text alone tells nothing, whatever it ends with.
        {MqttError::io("Failed to write temp file" + no_space_text), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_out_of_space(c.error), c.out_of_space) << c.error.to_string();
    EXPECT_EQ(io_failure("Failed to write temp file: ", no_space).error().to_string(),
              "IO error: Failed to write temp file: No space left on device");
}

TEST(FileOps, ReadWholeFileTellsMissingFromUnreadable) {
    TestDir dir;
    write_text(dir / "f.json", "abc");
    std::filesystem::create_directories(dir / "d.json");
    auto ok = read_whole_file(dir / "f.json");
    // Both layers are tested before the double dereference below: the read succeeded, and the file
    // was there.
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ(**ok, "abc");
    auto missing = read_whole_file(dir / "none.json");
    ASSERT_TRUE(missing);
    // The outer result is a success and the inner optional is empty, which is how a missing file
    // differs from a failed read.
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(read_whole_file(dir / "d.json"));  // a directory is unreadable, not missing
}

TEST(FileOps, ListFilesKeepsRegularFilesWithTheExactExtension) {
    TestDir dir;
    // Of these names "a.json" and "e.x.json" qualify. "b.JSON" fails because case counts, and
    // ".json" because a name with just a leading dot has no extension.
    for (auto name : {"a.json", "b.JSON", "c.tmp", ".json", "e.x.json"}) write_text(dir / name, "{}");
    std::filesystem::create_directories(dir / "d.json");
    std::filesystem::create_symlink(dir / "a.json", dir / "link.json");
    // stat follows the link to a file that does not exist and fails, so the entry is skipped
    // without failing the whole listing.
    std::filesystem::create_symlink(dir / "missing", dir / "dangling.json");
    auto files = list_files(dir.path(), "json");
    ASSERT_TRUE(files);
    std::vector<std::string> names;
    for (auto& p : *files) names.push_back(p.filename().string());
    // The listing order is up to the file system, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.json", "e.x.json", "link.json"}));

    // A missing folder is an error, not an empty list, so callers that accept its absence have to
    // test for it first.
    auto r = list_files(dir / "nope", "json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "IO error: Failed to read directory " + (dir / "nope").string() + ": No such file or directory");
}

TEST(FileOps, EmptyDirectoryRemovalLeavesFilledOnes) {
    TestDir dir;
    std::filesystem::create_directories(dir / "empty");
    write_text(dir / "full/x.json", "{}");
    EXPECT_TRUE(dir_is_empty(dir / "empty"));
    EXPECT_FALSE(dir_is_empty(dir / "full"));
    // The first removal succeeds and returns an empty code. The second returns an error, and the
    // file inside must still be there.
    EXPECT_FALSE(remove_empty_dir(dir / "empty"));
    EXPECT_TRUE(remove_empty_dir(dir / "full"));
    EXPECT_TRUE(path_exists(dir / "full/x.json"));
}

TEST(FileOps, QuarantineMovesAFileAside) {
    TestDir dir;
    write_text(dir / "q.json", "garbage");
    EXPECT_FALSE(quarantine_file(dir / "q.json"));
    EXPECT_FALSE(path_exists(dir / "q.json"));
    EXPECT_EQ(read_text(dir / "q.json.corrupt"), "garbage");
    // The renamed file ends in ".corrupt", so a later listing of "json" records no longer meets
    // it.
    auto files = list_files(dir.path(), "json");
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->empty());
}

}  // namespace
}  // namespace quenlo::broker::storage
