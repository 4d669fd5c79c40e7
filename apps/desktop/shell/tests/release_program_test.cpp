#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fixtures.hpp"
#include "webview/assets.hpp"
#include "webview/context.hpp"

// The hooks of the test build (scripts run in the page, report lines, snapshots) and the
// local road must never reach the program we ship.
TEST(ReleaseProgram, CarriesTheBridgeButNoTestHooksAndNothingOfTheLocalRoad) {
    const auto program = shell_test::read_file(VELMORA_RELEASE_PROGRAM);
    ASSERT_FALSE(program.empty());
    EXPECT_NE(program.find("__VELMORA_INTERNAL__"), std::string::npos);
    for (const char* hook : {"__VELMORA_TEST__", "VELMORA_TEST_SCRIPT", "velmora_test", "VELMORA_LOCAL_CERT"}) {
        EXPECT_EQ(program.find(hook), std::string::npos) << hook;
    }
    if (const std::string local = VELMORA_LOCAL_SERVICE_HOST; !local.empty()) {
        EXPECT_EQ(program.find(local), std::string::npos) << local;
    }
}

// What the shipped program and its page talk to: the build's service host, over secure
// schemes only (the local road's flavour is a program of its own).
TEST(ReleaseProgram, EndpointsAreTheServiceHostOverSecureSchemes) {
    const auto ctx = webview::embedded_context();
    ASSERT_TRUE(ctx) << ctx.error().text;
    EXPECT_EQ(ctx->manifest["updater"]["endpoints"],
              nlohmann::json::array({"https://" VELMORA_SERVICE_HOST "/api/updater/latest.json"
                                     "?platform={{target}}&arch={{arch}}&current_version={{current_version}}"}));
    std::string scripts;
    for (const auto& asset : ctx->assets) {
        const std::string key = asset.key;
        if (key.ends_with(".js")) scripts += webview::lookup_asset(ctx->assets, key)->body;
    }
    ASSERT_FALSE(scripts.empty());
    // The endpoint rule's host inside the desktop program, and the daemon's relay address that
    // the configuration generator writes; the rule's own secure schemes around the host.
    for (const char* expected :
         {"serviceHost:`" VELMORA_SERVICE_HOST "`", "`wss://" VELMORA_SERVICE_HOST "/agent/connect`", "wsUrl:`wss://${",
          "return`https://${"}) {
        EXPECT_NE(scripts.find(expected), std::string::npos) << expected;
    }
    if (const std::string local = VELMORA_LOCAL_SERVICE_HOST; !local.empty()) {
        EXPECT_EQ(scripts.find(local), std::string::npos) << local;
    }
    EXPECT_EQ(scripts.find("内置工具"), std::string::npos) << "the local flavour's template";
}

// The page's source maps are for whoever debugs the page build: the program embeds none, and its
// scripts point to none.
TEST(ReleaseProgram, EmbedsThePageWithoutSourceMaps) {
    const auto ctx = webview::embedded_context();
    ASSERT_TRUE(ctx) << ctx.error().text;
    bool has_script = false;
    for (const auto& asset : ctx->assets) {
        const std::string key = asset.key;
        EXPECT_FALSE(key.ends_with(".map")) << key;
        if (!key.ends_with(".js") && !key.ends_with(".css")) continue;
        has_script = has_script || key.ends_with(".js");
        EXPECT_EQ(webview::lookup_asset(ctx->assets, key)->body.find("sourceMappingURL"), std::string::npos) << key;
    }
    EXPECT_TRUE(has_script);
}
