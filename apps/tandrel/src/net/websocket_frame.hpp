// A client's Text frame written by hand, for the small frames that the WebSocket client gathers with
// the bytes around them instead of handing each to the WebSocket layer: one whole final frame, masked
// with a key from a cryptographically secure source, as a client's frames must be.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::net {

// Appends the frame of one whole Text message: FIN and opcode 1, the mask bit, the length in the
// shortest of its three forms, the key and the payload masked with it.
void append_masked_text_frame(std::string& out, std::string_view payload, std::uint32_t key);
// What the frame adds to its payload at the most: two bytes, eight of length and four of key.
inline constexpr std::size_t kMaskedFrameHeadBytes = 14;

// Masking keys drawn from the system's secure random source, many at a time.
class MaskKeys {
public:
    // The next key, or nothing when the random source fails.
    std::optional<std::uint32_t> next();

private:
    std::array<std::uint32_t, 256> keys_{};
    std::size_t used_ = keys_.size();
};

}  // namespace tandrel::net
