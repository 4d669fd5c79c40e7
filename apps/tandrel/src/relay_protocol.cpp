/*
 * Derives an HTTP base address from a WebSocket one by cutting off the path and swapping the
 * scheme.
 */
#include "relay_protocol.hpp"

namespace tandrel {

std::string relay_http_base(std::string_view relay_url) {
    std::size_t cut = relay_url.size();
    std::size_t slashes = 0;
    for (std::size_t i = 0; i < relay_url.size(); ++i) {
        if (relay_url[i] == '/' && ++slashes == 3) {
            cut = i;
            break;
        }
    }
    std::string base(relay_url.substr(0, cut));
    auto replace_all = [&](std::string_view from, std::string_view to) {
        for (std::size_t at = base.find(from); at != std::string::npos; at = base.find(from, at + to.size()))
            base.replace(at, from.size(), to);
    };
    replace_all("wss://", "https://");
    replace_all("ws://", "http://");
    return base;
}

}  // namespace tandrel
