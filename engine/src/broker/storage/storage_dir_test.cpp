/*
 * Runs open_storage_dir on temporary directories and checks what it leaves on disk, what it
 * returns and what it logs. The tables give each case a directory of its own, prepare its
 * contents, open it and compare the outcome with the expected one. Refusal texts are checked
 * against version_mismatch_message, whose exact wording has a test of its own, so a change of
 * wording shows up there.
 */
#include "broker/storage/storage_dir.hpp"

#include <gtest/gtest.h>

#include "broker/storage/log_target.hpp"
#include "broker/storage/test_dir.hpp"
#include "log/log.hpp"

namespace quenlo::broker::storage {
namespace {

using testing::read_text;
using testing::TestDir;
using testing::write_text;

// Neither level of nested/store is created beforehand, so the test also covers the making of
// parent directories.
TEST(StorageDir, NewDirectoryGetsVersionFileAndFourSubdirectories) {
    TestDir tmp;
    log::Capture cap;
    auto base = tmp / "nested/store";
    auto layout = open_storage_dir(base);
    ASSERT_TRUE(layout) << layout.error().to_string();
    // An exact comparison, so a line end after the digit would fail it.
    EXPECT_EQ(read_text(base / ".storage_version"), "1");
    for (auto sub : {"retained", "sessions", "queues", "inflight"})
        EXPECT_TRUE(std::filesystem::is_directory(base / sub)) << sub;
    EXPECT_EQ(layout->queues_dir, base / "queues");
    EXPECT_TRUE(cap.contains(log::Level::Info, kFileBackendTarget, "Created new storage with version 1"));
    EXPECT_TRUE(
        cap.contains(log::Level::Info, kFileBackendTarget, "Initialized file storage backend at: " + base.string()));
}

// Whitespace around the version is forgiven, any other difference is not. An empty file is a
// mismatch too, unlike a missing one, which would be adopted.
TEST(StorageDir, VersionFileIsAcceptedOnlyWhenItSaysOne) {
    struct Case {
        std::string content;
        bool accepted;
        // The version the refusal must quote, after trimming: the content " \n" is reported as an
        // empty string. Accepted cases do not use it.
        std::string found;
    };
    const Case cases[] = {
        {"1", true, ""}, {"1\n", true, ""}, {"  1  ", true, ""}, {"\r\n1\r\n", true, ""},
        {"01", false, "01"}, {"1.0", false, "1.0"}, {"2", false, "2"}, {"", false, ""}, {" \n", false, ""},
    };
    for (const auto& c : cases) {
        TestDir tmp;
        write_text(tmp / ".storage_version", c.content);
        // Stands for data already in the store; it must survive acceptance and refusal alike.
        write_text(tmp / "sessions/keep.json", "{}");
        auto r = open_storage_dir(tmp.path());
        EXPECT_EQ(r.has_value(), c.accepted) << "[" << c.content << "]";
        if (!c.accepted) {
            EXPECT_EQ(r.error().kind(), ErrorKind::Configuration);
            EXPECT_EQ(r.error().text(), version_mismatch_message(c.found, tmp.path()));
            EXPECT_EQ(read_text(tmp / ".storage_version"), c.content);  // untouched
        }
        EXPECT_TRUE(std::filesystem::exists(tmp / "sessions/keep.json"));
    }
}

// In these C++ literals '\\'' is the shell's '\''. The .backup suffix has to fall inside the
// closing quote, so that cp gets one word for its target.
TEST(StorageDir, MismatchMessageQuotesTheDirectoryForTheShell) {
    EXPECT_EQ(version_mismatch_message("2", "/var/it's here"),
              "Storage version mismatch: found version 2, expected version 1.\n"
              "\n"
              "The storage format has changed and is incompatible.\n"
              "\n"
              "To resolve this issue:\n"
              "1. Backup your data: cp -a '/var/it'\\''s here' '/var/it'\\''s here.backup'\n"
              "2. Remove the storage directory: rm -rf '/var/it'\\''s here'\n"
              "3. Restart the broker (it will create a new storage with version 1)\n"
              "\n"
              "Note: Without backup, all retained messages and session data will be lost.");
}

// Each setup puts one obstacle in place and returns the base directory to open; the prefix shows
// which step ran into it.
TEST(StorageDir, FailuresAreConfigurationErrorsNamingTheStep) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path(const TestDir&)> setup;
        std::string prefix;
    };
    const Case cases[] = {
        {"base is below a file",
         [](const TestDir& t) {
             // A plain file stands where a parent directory is needed, so no version file is found
             // and creating the base directory is what fails.
             write_text(t / "file", "x");
             return t / "file" / "store";
         },
         "Failed to create storage dir: "},
        {"version file is a directory",
         [](const TestDir& t) {
             // The version path exists, so the reading branch is taken, but a directory cannot be
             // read as a file.
             std::filesystem::create_directories(t / "store/.storage_version");
             return t / "store";
         },
         "Failed to read storage version: "},
        {"a sub-directory name is taken by a file",
         [](const TestDir& t) {
             // The version matches, so the call gets past the check and fails only at the queues
             // folder, the third of the four.
             write_text(t / "store/.storage_version", "1");
             write_text(t / "store/queues", "x");
             return t / "store";
         },
         "Failed to create dir "},
    };
    for (const auto& c : cases) {
        TestDir tmp;
        auto base = c.setup(tmp);
        auto r = open_storage_dir(base);
        // An assertion rather than an expectation, because the lines below read the error, which a
        // success does not have.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::Configuration) << c.name;
        // Searching backwards from position 0 can match only at the start, so 0 means that the
        // text begins with the prefix. The rest is left open, since it holds paths and system
        // error texts.
        EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().text();
    }
}

}  // namespace
}  // namespace quenlo::broker::storage
