/*
 * Runs config_file_path under different HOME and USERPROFILE settings and compares the exact text
 * of the path, so "./" at the front counts.
 */
#include <gtest/gtest.h>

#include "lib/config_path.hpp"
#include "support/fixtures.hpp"

using velmora_desktop_lib::config_file_path;
using velmora_test::ScopedEnv;

TEST(ConfigFilePath, FollowsHomeThenUserProfileThenCurrentFolder) {
    struct Case {
        // nullopt stands for an unset variable, which passes the choice on to the next source; an
        // empty string counts as set.
        std::optional<std::string> home, profile;
        std::string expected;
    };
    const Case cases[] = {
        {"/home/ann", "C:/Users/ann", "/home/ann/.velmora/tandrel.toml"},
        {std::nullopt, "/profiles/bob", "/profiles/bob/.velmora/tandrel.toml"},
        {std::nullopt, std::nullopt, "./.velmora/tandrel.toml"},
        // An empty HOME still wins, giving a relative path.
        {"", "/profiles/bob", ".velmora/tandrel.toml"},
        {"/with space/é", std::nullopt, "/with space/é/.velmora/tandrel.toml"},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv profile("USERPROFILE", c.profile);
        EXPECT_EQ(config_file_path().string(), c.expected);
    }
}
