#include "config/state_dir.hpp"

#include <gtest/gtest.h>

namespace vantrel::config {
namespace {

TEST(StateDir, XdgStateHomeThenHomeThenTheUserDatabase) {
    struct Case {
        const char* xdg_state_home;
        const char* home;
        const char* passwd_home;
        std::optional<std::filesystem::path> want;
    };
    const Case cases[] = {
        {"/srv/state", "/home/ann", "/home/ann", "/srv/state/vantrel"},
        // A relative XDG_STATE_HOME is to be ignored, and so is an empty one.
        {"state", "/home/ann", nullptr, "/home/ann/.local/state/vantrel"},
        {"", "/home/ann", nullptr, "/home/ann/.local/state/vantrel"},
        {nullptr, nullptr, "/var/lib/ann", "/var/lib/ann/.local/state/vantrel"},
        {nullptr, "relative", "/var/lib/ann", "/var/lib/ann/.local/state/vantrel"},
        {nullptr, nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(state_dir_from(c.xdg_state_home, c.home, c.passwd_home), c.want)
            << (c.xdg_state_home ? c.xdg_state_home : "-") << " " << (c.home ? c.home : "-");
}

// Persistent data never lands in the runtime directory, which a logout or a
// reboot empties, as long as there is a home.
TEST(StateDir, TheDefaultIsNotUnderTheRuntimeDirectory) {
    const auto dir = default_state_dir("/run/user/4242/vantrel_runtime");
    EXPECT_EQ(dir.filename(), "vantrel");
    EXPECT_TRUE(dir.is_absolute());
    EXPECT_EQ(dir.string().find("/run/user/4242"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::config
