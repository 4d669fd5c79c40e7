// The fetch of a caller's registered public keys from the account server, for an approval's check.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval.hpp"

namespace tandrel {

// "/auth/users/" + user id percent-encoded as one path segment + "/pubkeys"; nothing for "." and "..",
// which would act as dot segments.
std::optional<std::string> pubkeys_path(std::string_view user_id);

struct PubkeyFetchLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{20'000};
    std::size_t max_body = 1 << 20;
};

// GET {base}/auth/users/{user_id}/pubkeys with a fresh client, no credential; base is relay_http_base's
// output (scheme and authority, no trailing "/"). Every failure is VerifyError::Http. Abandoning the
// awaitable (cancellation) closes the connection.
boost::asio::awaitable<std::expected<std::vector<std::string>, VerifyError>> fetch_pubkeys(
    std::string base, std::string user_id, PubkeyFetchLimits limits = {});

}  // namespace tandrel
