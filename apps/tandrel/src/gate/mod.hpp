// The gate: the first step of every invocation. A per-caller rate limit, then the path sandbox
// (gate/sandbox.hpp) over the prompt; whatever it decides is written as one audit row.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

class RateLimiter;
class AuditLog;

// Built once at start-up, read-only afterwards, shared by every invocation on every connection.
struct Gate {
    std::vector<std::filesystem::path> allowed_roots;  // from normalize_allowed_paths
    std::shared_ptr<RateLimiter> limiter;              // the process-wide limiter; null: no limit
    std::shared_ptr<AuditLog> audit;                   // null: no row is written

    // Rate limit first, the paths only when it passed: the prompt's own tokens, then the arguments its
    // program will be given from it (Adapter::prompt_arguments), so that quoting cannot hand a program a
    // path the prompt seemed not to hold. Then the audit row (awaited, its result ignored). Nothing =
    // passed; else the reason: "rate limited (>{}/min for {})" or "path outside sandbox: {}". Never fails.
    boost::asio::awaitable<std::optional<std::string>> check(std::string caller_device, std::string adapter_id,
                                                             std::string prompt,
                                                             std::vector<std::string> program_arguments = {}) const;
};

}  // namespace tandrel
