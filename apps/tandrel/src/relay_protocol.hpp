// Messages of the relay's agent endpoint: one compact JSON object per WebSocket Text frame, keyed by "op";
// those it sends (relay_inbound.hpp) and those the daemon sends (relay_outbound.hpp). Also the address
// of the account server that stands beside the relay.
#pragma once
#include <string>
#include <string_view>

#include "relay_inbound.hpp"
#include "relay_outbound.hpp"

namespace tandrel {

// The account server's base address: relay_url up to its third "/", with wss:// -> https://, ws:// -> http://.
std::string relay_http_base(std::string_view relay_url);

}  // namespace tandrel
