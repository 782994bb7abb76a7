#include "platform/exe_path.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vantrel::platform {
namespace {

TEST(TempDir, AbsoluteTmpdirWinsElseSlashTmp) {
    struct Case {
        const char* value;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {nullptr, "/tmp"},
        {"", "/tmp"},
        {"relative/dir", "/tmp"},
        {"/var/tmp/user", "/var/tmp/user"},
    };
    for (const Case& c : cases) EXPECT_EQ(temp_dir_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
}

TEST(CurrentExe, NamesThisTestBinary) {
    auto exe = current_exe();
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename(), "vantrel_tests");
}

}  // namespace
}  // namespace vantrel::platform
