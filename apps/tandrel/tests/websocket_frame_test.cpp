// The client's hand-written Text frames: a reader of RFC 6455 frames gets back the payload at every
// length form's edges, with FIN, opcode 1 and the mask bit set; the masking keys vary.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "net/websocket_frame.hpp"

namespace tandrel::net {
namespace {

struct ReadFrame {
    bool fin = false;
    unsigned opcode = 0;
    bool masked = false;
    std::string payload;
    std::size_t size = 0;  // of the whole frame
};

// Reads one client frame the way a server does.
ReadFrame read_frame(const std::string& bytes) {
    ReadFrame frame;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes.at(i)); };
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0F;
    frame.masked = (byte(1) & 0x80) != 0;
    std::uint64_t length = byte(1) & 0x7F;
    std::size_t at = 2;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra != 0) {
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at + i);
        at += extra;
    }
    const std::size_t key_at = at;
    at += 4;
    for (std::size_t i = 0; i < length; ++i)
        frame.payload.push_back(static_cast<char>(byte(at + i) ^ byte(key_at + (i & 3))));
    frame.size = at + length;
    return frame;
}

TEST(WebSocketFrame, ReadsBackAtEveryLengthFormsEdges) {
    const std::vector<std::size_t> sizes = {0, 1, 125, 126, 127, 65535, 65536, 70001};
    for (const std::size_t size : sizes) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
        std::string out = "before";
        append_masked_text_frame(out, payload, 0xA1B2C3D4u);
        ASSERT_EQ(out.substr(0, 6), "before");
        const ReadFrame frame = read_frame(out.substr(6));
        EXPECT_TRUE(frame.fin) << size;
        EXPECT_EQ(frame.opcode, 1u) << size;
        EXPECT_TRUE(frame.masked) << size;
        EXPECT_EQ(frame.payload, payload) << size;
        EXPECT_EQ(frame.size, out.size() - 6) << size;  // nothing after the frame
    }
}

TEST(WebSocketFrame, MaskingKeysVaryAcrossRefills) {
    MaskKeys keys;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 600; ++i) {
        const auto key = keys.next();
        ASSERT_TRUE(key.has_value());
        seen.insert(*key);
    }
    EXPECT_GT(seen.size(), 590u);  // 600 draws of 32 bits: a repeat is rare, a stuck source is not
}

}  // namespace
}  // namespace tandrel::net
