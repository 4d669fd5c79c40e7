#include <gtest/gtest.h>

#include "support/fixtures.hpp"

// The hooks of the test build (scripts run in the page, report lines, snapshots) must
// never reach the program we ship.
TEST(ReleaseProgram, CarriesTheBridgeButNoTestHooks) {
    const auto program = shell_test::read_file(VELMORA_RELEASE_PROGRAM);
    ASSERT_FALSE(program.empty());
    EXPECT_NE(program.find("__VELMORA_INTERNAL__"), std::string::npos);
    for (const char* hook : {"__VELMORA_TEST__", "VELMORA_TEST_SCRIPT", "velmora_test"}) {
        EXPECT_EQ(program.find(hook), std::string::npos) << hook;
    }
}
