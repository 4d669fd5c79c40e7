// The page's channel to the program: call parsing, reply form, grants and the
// navigation policy, as the window applies them.
#include <gtest/gtest.h>

#include "webview/bridge.hpp"
#include "webview/context.hpp"
#include "webview/grants.hpp"
#include "webview/navigation.hpp"

using namespace webview;

// Both results come back as an expected-style value, so ASSERT_TRUE has to pass before ok or
// no_args is dereferenced. The two tokens are compared because a token must differ on each
// creation, not just have the right length.
TEST(PageCall, NeedsTheRunsTokenAndAName) {
    const std::string token = new_channel_token();
    EXPECT_EQ(token.size(), 48u);
    EXPECT_NE(token, new_channel_token());

    auto ok = parse_page_call(R"({"token":")" + token + R"(","cmd":"tandrel_save_config","args":{"toml":"a"}})", token);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "tandrel_save_config");
    EXPECT_EQ(ok->args["toml"], "a");
    // A call without args still parses, and its args become an object rather than null, so a
    // handler can look up keys without testing the type first.
    auto no_args = parse_page_call(R"({"token":")" + token + R"(","cmd":"tandrel_status"})", token);
    ASSERT_TRUE(no_args);
    EXPECT_TRUE(no_args->args.is_object());

    // Missing, wrong and non-string tokens all give this one text, so the error does not reveal
    // which of the three cases occurred.
    const std::string refused = "page calls are answered only for the main frame of the embedded page";
    for (const std::string& text :
         {std::string(R"({"cmd":"tandrel_start"})"), std::string(R"({"token":"guess","cmd":"tandrel_start"})"),
          std::string(R"({"token":5,"cmd":"tandrel_start"})")}) {
        EXPECT_EQ(parse_page_call(text, token).error().text, refused) << text;
    }
    // The third input carries the valid token, so it passes the token check and fails only because
    // cmd is a number. The first two are not JSON objects and count as malformed, not as refused.
    for (const std::string& text :
         {std::string("not json"), std::string("[]"), std::string(R"({"token":")" + token + R"(","cmd":7})")}) {
        EXPECT_EQ(parse_page_call(text, token).error().text, "malformed page call") << text;
    }
}

TEST(PageCall, ReplyCarriesValueOrErrorText) {
    // ordered_json keeps insertion order, so b stays ahead of a. The plain json type would sort
    // the keys and break this exact text comparison. A null value is written out, not dropped.
    EXPECT_EQ(reply_text(nlohmann::ordered_json{{"b", 1}, {"a", nullptr}}), R"({"ok":true,"value":{"b":1,"a":null}})");
    EXPECT_EQ(reply_text(std::unexpected(std::string("未找到 \"x\""))), R"({"ok":false,"error":"未找到 \"x\""})");
    // The byte FF can never occur in UTF-8, and nlohmann's default dump throws on it. The reply
    // must instead carry U+FFFD, the bytes EF BF BD, so that an error with broken text still
    // reaches the page.
    EXPECT_EQ(reply_text(std::unexpected(std::string("bad \xFF"))), "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\"}");
}

TEST(BridgeScript, DefinesOnlyTheInternalGlobalWithTheToken) {
    const auto script = bridge_script("abc123");
    EXPECT_NE(script.find("\"__VELMORA_INTERNAL__\""), std::string::npos);
    EXPECT_NE(script.find("const token = \"abc123\";"), std::string::npos);
    EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
}

TEST(Grants, WindowMainGetsItsThreeSetsForLocalContentOnly) {
    const auto ctx = embedded_context();
    ASSERT_TRUE(ctx) << ctx.error().text;
    for (const char* op : {"updater.check", "updater.download_and_install", "process.exit", "process.restart",
                           "app.version", "window.title", "webview.internal_toggle_devtools"}) {
        EXPECT_TRUE(ctx->grants.allows("main", true, op)) << op;
        // This line and the next each change one argument of the allowed call, first the local
        // flag and then the window label, so each is shown to be required by itself.
        EXPECT_FALSE(ctx->grants.allows("main", false, op)) << op;
        EXPECT_FALSE(ctx->grants.allows("other", true, op)) << op;
    }
    // Anything not listed in a granted set is denied, even for local content in main. Reading a
    // title is granted, for instance, while setting it is not.
    for (const char* op : {"window.set_title", "window.set_size", "window.create", "webview.create",
                           "webview.clear_all_browsing_data", "process.kill", "tandrel_start"}) {
        EXPECT_FALSE(ctx->grants.allows("main", true, op)) << op;
    }
    EXPECT_EQ(Grants::refusal("main", "window.set_title"), "window.set_title not allowed on window main");
}

TEST(Grants, ManifestNamingAnUnknownSetIsRefused) {
    // Window main names set b, which permissionSets does not define. The whole manifest is
    // rejected rather than loaded with only the grants from a.
    const auto bad = nlohmann::json::parse(R"({"permissionSets":{"a":["x.y"]},"grants":{"main":["a","b"]}})");
    EXPECT_FALSE(Grants::from_manifest(bad));
    const auto good = nlohmann::json::parse(R"({"permissionSets":{"a":["x.y"]},"grants":{"main":["a"]}})");
    ASSERT_TRUE(Grants::from_manifest(good));
    EXPECT_TRUE(Grants::from_manifest(good)->allows("main", true, "x.y"));
}

TEST(Context, EmbeddedManifestDescribesWindowMain) {
    const auto ctx = embedded_context();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->product_name, "Velmora");
    EXPECT_EQ(ctx->version, "0.0.2");
    EXPECT_EQ(ctx->identifier, "com.velmora.desktop");
    EXPECT_EQ(ctx->dev_url, "http://localhost:5173/");
    // This must be an ASSERT, since windows[0] is read next and would be out of range on an empty
    // list.
    ASSERT_EQ(ctx->windows.size(), 1u);
    const auto& w = ctx->windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Velmora");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 800);
    EXPECT_TRUE(w.devtools);
    // A PNG file starts with the byte 89 hex followed by the letters PNG, hence the offset of 1.
    EXPECT_EQ(ctx->window_icon_png.substr(1, 3), "PNG");
    const auto endpoint = ctx->manifest["updater"]["endpoints"][0].get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    // The double-brace fields must still be in the loaded manifest, unfilled.
    EXPECT_TRUE(endpoint.ends_with(
        "/api/updater/latest.json?platform={{target}}&arch={{arch}}&current_version={{current_version}}"));
    EXPECT_EQ(endpoint.find('@'), std::string::npos);
    EXPECT_EQ(ctx->manifest["updater"]["pubkey"].get<std::string>().size(), 152u);
}

TEST(Context, BrokenManifestIsAnErrorNotACrash) {
    // The inputs get further step by step: text that does not parse, an array instead of an
    // object, missing fields, an empty window list, then a negative width. Each must come back as
    // a failed result, since an escaping exception would also fail the test.
    for (const char* text : {"", "{", "[]", R"({"productName":"V"})",
                             R"({"productName":"V","version":"1","identifier":"i","package":{"name":"p"},
                                 "build":{"devUrl":"u"},"windows":[]})",
                             R"({"productName":"V","version":"1","identifier":"i","package":{"name":"p"},
                                 "build":{"devUrl":"u"},"windows":[{"label":"main","width":-1}]})"}) {
        EXPECT_FALSE(load_context(text, {}, {})) << text;
    }
}

TEST(Navigation, OriginOfAbsoluteAddresses) {
    struct Case {
        const char* uri;
        const char* origin;
    };
    // An origin is scheme, host and any explicit port, in lower case, without path, query or
    // fragment. An empty string means there is none. In the row with an @, URL syntax makes
    // localhost the user part and not the host, so it must not yield the embedded origin.
    const Case cases[] = {
        {"velmora://localhost/", "velmora://localhost"},
        {"VELMORA://LocalHost/index.html?x#y", "velmora://localhost"},
        {"velmora://localhost", "velmora://localhost"},
        {"http://localhost:5173/src/main.tsx", "http://localhost:5173"},
        {"http://evil.example/velmora://localhost/", "http://evil.example"},
        {"velmora://localhost@evil.example/", ""},
        {"about:blank", ""},
        {"data:text/html,hi", ""},
        {"blob:velmora://localhost/1234", ""},
        {"/relative", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_of(c.uri), c.origin) << c.uri;
}

TEST(Navigation, MainFrameStaysOnTheEmbeddedOrigin) {
    const NavigationPolicy policy({"velmora://localhost"});
    for (const char* uri : {"velmora://localhost/", "velmora://localhost/#/rooms", "velmora://localhost/index.html"}) {
        EXPECT_TRUE(policy.is_allowed_origin(uri)) << uri;
        EXPECT_TRUE(policy.allows_navigation(uri)) << uri;
    }
    // The host that merely begins with localhost would pass a plain prefix comparison, so whole
    // origins have to be compared.
    for (const char* uri : {"http://127.0.0.1:8787/", "https://velmora.example/", "velmora://other/",
                            "velmora://localhost.evil/", "file:///etc/passwd", "http://localhost:5173/"}) {
        EXPECT_FALSE(policy.is_allowed_origin(uri)) << uri;
        EXPECT_FALSE(policy.allows_navigation(uri)) << uri;
    }
    // Frames' own documents stay possible; they never count as our origin.
    for (const char* uri : {"about:blank", "about:srcdoc", "data:text/html,x", "blob:velmora://localhost/1"}) {
        EXPECT_TRUE(policy.allows_navigation(uri)) << uri;
        EXPECT_FALSE(policy.is_allowed_origin(uri)) << uri;
    }
    // The about scheme is not let through as a whole; about:blank and about:srcdoc pass above,
    // this one does not.
    EXPECT_FALSE(policy.allows_navigation("about:config"));

    // The policy takes a list, so a second origin can be added beside the embedded one. The port
    // is part of the match: 5173 is accepted and 5174 is not.
    const NavigationPolicy dev({"velmora://localhost", "http://localhost:5173"});
    EXPECT_TRUE(dev.is_allowed_origin("http://localhost:5173/"));
    EXPECT_FALSE(dev.is_allowed_origin("http://localhost:5174/"));
}
