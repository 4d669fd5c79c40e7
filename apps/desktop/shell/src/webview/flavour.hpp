// What sets one build of the desktop program apart from another, fixed when it is
// built: flavour.cpp is compiled for each program with that program's defines, and
// everything else is compiled once and asks here.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace webview {

using TestHooksInstaller = void (*)(WebKitUserContentManager* ucm, WebKitWebView* view, GtkWidget* const* window);

// The local road: the stand-in of the services on loopback. Its certificate is made on
// the machine, so the program trusts that one certificate for that one host.
struct LocalRoad {
    std::string service_host;                          // host[:port], as the page was built with
    std::optional<std::filesystem::path> certificate;  // PEM file, from VELMORA_LOCAL_CERT
};

struct Flavour {
    // Loads the page from the development server and answers it like the embedded page.
    bool dev_server = false;
    // Test builds only; null in every program that ships.
    TestHooksInstaller install_test_hooks = nullptr;
    // Test builds only: the update endpoint in place of the manifest's, so that a test can
    // serve updates on loopback (VELMORA_TEST_UPDATER_ENDPOINT).
    std::optional<std::string> updater_endpoint;
    // The local flavour only.
    std::optional<LocalRoad> local_road;
};

Flavour flavour();

}  // namespace webview
