// Wall-clock times as the wire and the audit database carry them: Unix milliseconds.
#pragma once
#include <chrono>
#include <cstdint>

namespace tandrel {

// Whole milliseconds since 1970-01-01T00:00:00Z, truncated; 0 for a clock set before 1970.
inline std::int64_t unix_millis(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}
inline std::int64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

}  // namespace tandrel
