/*
 * Checks the change test and the load against real files in a temporary directory, with each
 * coroutine driven to completion by block_on. The change test runs as one sequence of steps
 * sharing a single recorded time, so the order of its rows matters. The load cases are
 * independent, each with its own directory, and compare either the parsed max_clients or the start
 * of the error text.
 */
#include "broker/hot_reload/config_file.hpp"

#include "broker/auth/test_temp_dir.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

namespace quenlo::broker::hot_reload {
namespace {

using namespace std::chrono_literals;
using auth::testing::TempDir;

// One file looked at again and again. Each row first does something to the
// file, then takes the change test.
TEST(CheckFileChanged, TakesUpEachLaterModificationTimeOnce) {
    // Times are offsets from the file's first modification time, so the rows do not depend on the
    // clock or on when the test runs.
    struct Step {
        const char* what;
        std::optional<std::chrono::seconds> mtime;  // none: the file is deleted
        bool changed;
        std::optional<std::chrono::seconds> recorded;  // last_modified afterwards (none: never set)
    };
    // Each row starts from the record the previous one left. After 10s is recorded, -100s is not
    // later, so it reports no change and the record stays at 10s; the deletion fails before the
    // record is reached; 20s then passes 10s and counts as a change.
    const Step steps[] = {
        {"the first look only records", 0s, false, 0s},
        {"the same time again", 0s, false, 0s},
        {"a later time", 10s, true, 10s},
        {"that time again", 10s, false, 10s},
        {"an older copy put back", -100s, false, 10s},
        {"deleted: an error, nothing recorded", std::nullopt, false, 10s},
        {"put back later than ever", 20s, true, 20s},
    };
    runtime::Runtime rt(1);
    TempDir dir;
    const auto path = dir.write("engine.json", "{}");
    const FileTime base = std::filesystem::last_write_time(path);
    LastModified last_modified(std::nullopt);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.mtime) {
            // Only the row after the deletion finds no file. The fresh time this write gives is
            // replaced at once by the row's own.
            if (!std::filesystem::exists(path)) dir.write("engine.json", "{}");
            // Set explicitly, because two quick writes could otherwise get the same time on a
            // coarse file system clock.
            std::filesystem::last_write_time(path, base + *s.mtime);
        } else {
            std::filesystem::remove(path);
        }
        auto changed = rt.block_on(check_file_changed(path, last_modified));
        if (s.mtime) {
            ASSERT_TRUE(changed) << changed.error().to_string();
            EXPECT_EQ(*changed, s.changed);
        } else {
            ASSERT_FALSE(changed);
            EXPECT_EQ(changed.error().to_string(),
                      "IO error: Failed to read config file metadata: No such file or directory");
        }
        // Holds after the failing row too: an error must leave the earlier time in place.
        ASSERT_TRUE(last_modified.value);
        EXPECT_EQ(*last_modified.value, base + *s.recorded);
    }
}

// With no earlier success the record must stay empty, so that the first successful look later on
// still only records and reports no change.
TEST(CheckFileChanged, MissingFileFromTheStartRecordsNothing) {
    runtime::Runtime rt(1);
    TempDir dir;
    LastModified last_modified(std::nullopt);
    EXPECT_FALSE(rt.block_on(check_file_changed(dir.path() / "absent.json", last_modified)));
    EXPECT_FALSE(last_modified.value);
}

// What the file's name and content give. Only the lower-case extension
// "toml" selects TOML.
TEST(LoadConfigFile, FormatByExactExtension) {
    struct Case {
        const char* name;
        const char* file;  // nullptr: no such file
        std::string content;
        std::variant<std::uint64_t, std::string> expected;  // max_clients, or the start of the error text
    };
    // max_clients differs between most of the good cases, so a value left from another file would
    // show. The error rows give only a prefix, as the parser's own text follows it.
    const Case cases[] = {
        {"json", "engine.json", R"({"max_clients": 7})", 7u},
        {"toml", "engine.toml", "max_clients = 8\n", 8u},
        {"no extension is JSON", "engine", R"({"max_clients": 9})", 9u},
        {"mixed-case Toml is JSON", "engine.Toml", R"({"max_clients": 5})", 5u},
        {"upper-case TOML holding TOML fails as JSON", "engine.TOML", "max_clients = 8\n",
         "Configuration error: Invalid JSON config: "},
        {"a hidden file named .toml has no extension", ".toml", "max_clients = 8\n",
         "Configuration error: Invalid JSON config: "},
        {"JSON in a toml file fails as TOML", "engine.toml", R"({"max_clients": 7})",
         "Configuration error: Invalid TOML config: "},
        {"not UTF-8", "engine.json", "{\"response_information\": \"\xff\"}",
         "IO error: Failed to read config file: stream did not contain valid UTF-8"},
        {"missing", nullptr, "", "IO error: Failed to read config file: No such file or directory"},
    };
    runtime::Runtime rt(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A null file name writes nothing and points at a path that does not exist in the new
        // directory.
        const auto path = c.file ? dir.write(c.file, c.content) : dir.path() / "absent.json";
        auto loaded = rt.block_on(load_config_file(path));
        // The alternative held by expected decides the branch: a number means the load must
        // succeed, a string means it must fail.
        if (const auto* max_clients = std::get_if<std::uint64_t>(&c.expected)) {
            ASSERT_TRUE(loaded) << loaded.error().to_string();
            EXPECT_EQ(loaded->max_clients, *max_clients);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_TRUE(loaded.error().to_string().starts_with(std::get<std::string>(c.expected)))
                << loaded.error().to_string();
        }
    }
}

// In the second line two spaces, the 13 characters of the quoted key, the colon and a space fill
// columns 1 to 17, so the stray brace stands at column 18. This shows that the reader's position
// survives the wrapping of the error.
TEST(LoadConfigFile, JsonErrorEndsWithTheFaultsPosition) {
    runtime::Runtime rt(1);
    TempDir dir;
    auto loaded = rt.block_on(load_config_file(dir.write("engine.json", "{\n  \"max_clients\": }")));
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().to_string().ends_with("at line 2 column 18")) << loaded.error().to_string();
}

}  // namespace
}  // namespace quenlo::broker::hot_reload
