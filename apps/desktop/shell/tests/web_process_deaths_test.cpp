#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "webview/web_process_deaths.hpp"

using webview::WebProcessDeaths;
using namespace std::chrono_literals;

namespace {

// The answers to deaths at the given seconds after a start: reload (true) or give up (false).
std::vector<bool> answers(const std::vector<int>& seconds) {
    WebProcessDeaths deaths;
    const auto start = std::chrono::steady_clock::time_point{} + 1000s;
    std::vector<bool> out;
    for (const int s : seconds) out.push_back(deaths.reload_after(start + std::chrono::seconds(s)));
    return out;
}

}  // namespace

TEST(WebProcessDeaths, ReloadsUntilTheThirdDeathWithinTwoMinutes) {
    EXPECT_EQ(answers({0}), (std::vector<bool>{true}));
    EXPECT_EQ(answers({0, 1}), (std::vector<bool>{true, true}));
    EXPECT_EQ(answers({0, 1, 2}), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(answers({0, 60, 119}), (std::vector<bool>{true, true, false}));
    // Deaths far enough apart never stop the reloading.
    EXPECT_EQ(answers({0, 70, 140, 210, 280}), (std::vector<bool>{true, true, true, true, true}));
    EXPECT_EQ(answers({0, 60, 120, 121}), (std::vector<bool>{true, true, true, false}));
    // Given up, a further death soon after still gives up.
    EXPECT_EQ(answers({0, 1, 2, 3}), (std::vector<bool>{true, true, false, false}));
}
