/*
 * Compares the page files embedded in the program with the built page on disk, and checks how
 * request paths map to them. The tests that need real assets take them from embedded_context() and
 * pass the list to lookup_asset, which gives a body and a MIME type, or nothing. The decoding test
 * supplies its own table instead.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.hpp"
#include "webview/assets.hpp"
#include "webview/context.hpp"

namespace fs = std::filesystem;
using namespace webview;

// Every file of the built page but its source maps, which stay beside the build.
TEST(Assets, EveryPageFileIsEmbeddedAndServedDecompressed) {
    const auto ctx = embedded_context();
    ASSERT_TRUE(ctx) << ctx.error().text;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(VELMORA_PAGE_DIR)) {
        if (!entry.is_regular_file()) continue;
        const auto key = "/" + fs::relative(entry.path(), VELMORA_PAGE_DIR).generic_string();
        const auto served = lookup_asset(ctx->assets, key);
        if (entry.path().extension() == ".map") {
            EXPECT_FALSE(served) << key;
            continue;
        }
        ++files;
        ASSERT_TRUE(served) << key;
        EXPECT_EQ(served->body, shell_test::read_file(entry.path())) << key;
    }
    // Each file on disk was found above, so equal counts also rule out embedded entries that the
    // built page lacks.
    EXPECT_EQ(ctx->assets.size(), files);
    // Data that does not shrink may grow a little when packed: a 100-byte file may take up to 163
    // bytes.
    for (const auto& a : ctx->assets) EXPECT_LT(a.size, a.plain_size + 64) << a.key;
}

TEST(Assets, QueryIsIgnoredAndRootIsTheHtmlShell) {
    const auto ctx = embedded_context();
    ASSERT_TRUE(ctx);
    const auto index = lookup_asset(ctx->assets, "/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->mime, "text/html");
    EXPECT_NE(index->body.find("<title>Velmora</title>"), std::string::npos);
    // The fragment goes with the query: "/?v=2#/rooms" comes down to "/", which serves the same
    // body as "/index.html".
    for (const char* path : {"/", "", "/index.html?x=1", "/?v=2#/rooms"}) {
        const auto same = lookup_asset(ctx->assets, path);
        ASSERT_TRUE(same) << path;
        EXPECT_EQ(same->body, index->body) << path;
    }
    const auto icon = lookup_asset(ctx->assets, "/favicon.png?v=2");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->mime, "image/png");
    // A PNG file starts with the byte 0x89 and then these three letters, hence offset 1.
    EXPECT_EQ(icon->body.substr(1, 3), "PNG");
    for (const char* path : {"/missing.js", "/INDEX.HTML", "index.html", "/assets"}) {
        EXPECT_FALSE(lookup_asset(ctx->assets, path)) << path;
    }
}

TEST(Assets, ContentTypeFollowsTheExtension) {
    struct Case {
        const char* key;
        const char* mime;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-CvHtRuGJ.js", "text/javascript"},
        {"/assets/index-B346NHz2.css", "text/css"},
        {"/favicon.png", "image/png"},
        {"/assets/index-CvHtRuGJ.js.map", "application/json"},
        {"/data.json", "application/json"},
        {"/noext", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_for(c.key), c.mime) << c.key;
}

TEST(Assets, BytesThatDoNotDecodeAreNotServed) {
    static const unsigned char garbage[] = {1, 2, 3, 4, 5};
    // The key is the one "/" resolves to, so the lookup gets as far as these five bytes and fails
    // on decoding, not on a missing key.
    const EmbeddedAsset bad[] = {{"/index.html", garbage, sizeof garbage, 100}};
    EXPECT_FALSE(lookup_asset(bad, "/"));
}
