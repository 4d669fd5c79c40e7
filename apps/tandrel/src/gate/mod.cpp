/*
 * Settles on the first refusal among rate limit, prompt paths and argument paths, and writes the
 * audit row last so that it records the final decision.
 */
#include "gate/mod.hpp"

#include "gate/audit.hpp"
#include "gate/rate_limit.hpp"
#include "gate/sandbox.hpp"

namespace tandrel {

boost::asio::awaitable<std::optional<std::string>> Gate::check(std::string caller_device, std::string adapter_id,
                                                               std::string prompt,
                                                               std::vector<std::string> program_arguments) const {
    std::optional<std::string> reason;
    if (limiter) {
        auto passed = co_await limiter->check(caller_device);
        if (!passed) reason = std::move(passed.error().text);
    }
    // A caller over its limit skips the path checks but still reaches the audit below.
    if (!reason) {
        auto outside = check_prompt_paths(allowed_roots, prompt);
        if (!outside) outside = check_argument_paths(allowed_roots, program_arguments);
        if (outside) reason = SandboxError::outside(*outside).text;
    }
    // The strings are moved into the row, so nothing after this block may read them; reason is
    // copied because it is still returned.
    if (audit) {
        // A named row, not a temporary inside the co_await (g++ 12 and coroutines, CONTRIBUTING.md).
        AuditRow row{std::move(caller_device), std::move(adapter_id), std::move(prompt), reason};
        // The decision stands whatever the insert gives.
        (void)co_await audit_record(audit, std::move(row));
    }
    co_return reason;
}

}  // namespace tandrel
