/*
 * Fills a Flavour from the defines it is compiled with; a block left out keeps that field's
 * default.
 */
#include "webview/flavour.hpp"

#include <cstdlib>

#ifdef VELMORA_TEST_HOOKS
#include "webview/test_hooks.hpp"
#endif

namespace webview {

Flavour flavour() {
    Flavour f;
#ifdef VELMORA_DEV_SERVER
    f.dev_server = true;
#endif
#ifdef VELMORA_TEST_HOOKS
    f.install_test_hooks = &test_hooks::install;
    if (const char* endpoint = std::getenv("VELMORA_TEST_UPDATER_ENDPOINT"); endpoint && *endpoint)
        f.updater_endpoint = endpoint;
#endif
#ifdef VELMORA_LOCAL_SERVICE_HOST
    LocalRoad road{VELMORA_LOCAL_SERVICE_HOST, std::nullopt};
    // Unset and empty mean the same: the road is still there, but without a certificate.
    if (const char* cert = std::getenv("VELMORA_LOCAL_CERT"); cert && *cert) road.certificate = cert;
    f.local_road = road;
#endif
    return f;
}

}  // namespace webview
