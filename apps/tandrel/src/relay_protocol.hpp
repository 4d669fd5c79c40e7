// The relay's messages are in relay_inbound.hpp (those it sends) and relay_outbound.hpp (those the
// daemon sends). Here: the address of the account server that stands beside the relay.
#pragma once
#include <string>
#include <string_view>

namespace tandrel {

// The account server's base address: relay_url up to its third "/", with wss:// -> https://, ws:// -> http://.
std::string relay_http_base(std::string_view relay_url);

}  // namespace tandrel
