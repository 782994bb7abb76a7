/*
 * Checks the platform helpers against facts from outside them: the temporary directory rule
 * against a table of values, the executable path against this binary's file name, and the
 * architecture text against the shell's uname.
 */
#include "platform/exe_path.hpp"
#include "platform/os_arch.hpp"
#include "platform/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
    // A null char pointer must not be streamed into the message, so the unset case prints a text
    // instead.
    for (const Case& c : cases) EXPECT_EQ(temp_dir_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
}

TEST(CurrentExe, NamesThisTestBinary) {
    auto exe = current_exe();
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_EQ(exe->filename(), "vantrel_tests");
}

// What `uname -s -m` prints, in lower case and joined by a slash.
TEST(OsArch, NamesTheMachineAsUnameDoes) {
    std::string out;
    // tr also turns the space between the two names into the slash: "Linux x86_64" becomes
    // "linux/x86_64".
    if (FILE* p = ::popen("uname -s -m | tr '[:upper:] ' '[:lower:]/'", "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    // Also guards pop_back below, which is undefined on the empty string left when popen fails.
    ASSERT_TRUE(out.ends_with('\n')) << "uname did not run: " << out;
    out.pop_back();
    EXPECT_EQ(os_arch(), out);
}

}  // namespace
}  // namespace vantrel::platform
