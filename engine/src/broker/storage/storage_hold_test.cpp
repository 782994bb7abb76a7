#include "broker/storage/storage_hold.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <fstream>
#include <unistd.h>

#include "broker/storage/broker_storage.hpp"
#include "broker/storage/test_dir.hpp"
#include "runtime/runtime.hpp"

namespace quenlo::broker::storage {
namespace {

using testing::TestDir;

// A storage directory is held by one store at a time, in this process or
// another, and the refusal names the directory, the holder and the setting
// that moves it; the hold ends with its owner.
TEST(StorageHold, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
    TestDir tmp;
    const auto dir = tmp / "nested/storage";
    const std::string here = "process " + std::to_string(::getpid());

    auto first = StorageHold::take(dir);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->holds());
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing is written into the directory";

    const auto second = StorageHold::take(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::Configuration);
    const std::string text = second.error().text();
    EXPECT_TRUE(text.starts_with("Storage directory " + dir.string() + " is in use by another broker (" + here + " ("))
        << text;
    EXPECT_NE(text.find("storage_dir in the settings"), std::string::npos) << text;

    // Another process is refused as well.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(StorageHold::take(dir) ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 3);

    // Moved, the hold is still one.
    StorageHold moved = std::move(*first);
    EXPECT_FALSE(StorageHold::take(dir));
    moved = StorageHold();
    EXPECT_TRUE(StorageHold::take(dir));
}

// Both kinds of store that keep files take the hold; a store that keeps none
// takes nothing.
TEST(StorageHold, EveryStoreThatKeepsFilesHoldsItsDirectory) {
    struct Case {
        const char* name;
        config::StorageBackend backend;
        bool retained_only;
        bool held;
    };
    const Case cases[] = {
        {"file store", config::StorageBackend::File, false, true},
        {"retained snapshot", config::StorageBackend::Memory, true, true},
        {"memory alone", config::StorageBackend::Memory, false, false},
    };
    runtime::Runtime rt{2, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir tmp;
        config::StorageConfig config;
        config.backend = c.backend;
        config.persist_retained_only = c.retained_only;
        config.base_dir = tmp / "store";
        auto first = rt.block_on(create_storage(config));
        ASSERT_TRUE(first) << first.error().to_string();
        auto second = rt.block_on(create_storage(config));
        EXPECT_EQ(second.has_value(), !c.held);
        if (!second) {
            EXPECT_TRUE(second.error().text().starts_with("Storage directory ")) << second.error().text();
        }
        first->reset();
        EXPECT_TRUE(rt.block_on(create_storage(config)));
    }
}

// A directory that cannot be made fails as the store that keeps it says,
// before anything is held: the file store as its directory, the retained
// snapshot as its own folder.
TEST(StorageHold, ADirectoryThatCannotBeMadeFailsInTheWordsOfItsStore) {
    struct Case {
        const char* name;
        config::StorageBackend backend;
        ErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {"file store", config::StorageBackend::File, ErrorKind::Configuration, "Failed to create storage dir: "},
        {"retained snapshot", config::StorageBackend::Memory, ErrorKind::Io, "Failed to create retained directory: "},
    };
    runtime::Runtime rt{2, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir tmp;
        std::ofstream(tmp / "plain") << "x";
        config::StorageConfig config;
        config.backend = c.backend;
        config.persist_retained_only = c.backend == config::StorageBackend::Memory;
        config.base_dir = tmp / "plain" / "store";
        auto made = rt.block_on(create_storage(config));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), c.kind);
        EXPECT_TRUE(made.error().text().starts_with(c.text)) << made.error().text();
    }
}

TEST(StorageHold, TheHolderIsReadFromTheSystemsListOfLocks) {
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 700 fe:00:42 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 4242 fe:00:10953073 0 EOF\n"
        "2: -> FLOCK  ADVISORY  WRITE 5151 fe:00:10953073 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 99 08:01:42 0 EOF\n";
    struct Case {
        const char* name;
        unsigned major, minor;
        std::uint64_t inode;
        std::optional<std::int64_t> holder;
    };
    const Case cases[] = {
        {"the holder, not its waiter", 254, 0, 10953073, 4242},
        {"device in hex", 8, 1, 42, 99},
        {"a POSIX lock is not a hold", 254, 0, 42, std::nullopt},
        {"another inode", 254, 0, 10953074, std::nullopt},
        {"another device", 254, 1, 10953073, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(flock_holder(locks, c.major, c.minor, c.inode), c.holder) << c.name;
    EXPECT_EQ(flock_holder("", 254, 0, 1), std::nullopt);
    EXPECT_EQ(flock_holder("garbage\n1: FLOCK\n", 254, 0, 1), std::nullopt);
}

}  // namespace
}  // namespace quenlo::broker::storage
