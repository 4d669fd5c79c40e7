/*
 * Speaks just enough WebSocket over a loopback socket to answer invocations after storing each
 * one's row in SQLite. start() opens the database, prepares the insert and finishes the HTTP
 * upgrade on the calling thread, then hands socket, database and statement to one background
 * thread. That thread runs serve(), which cuts received bytes into frames with next_frame, gathers
 * the invokes, writes their rows and builds the replies with append_frame. The destructor wakes
 * the thread and joins it before releasing what it uses.
 */
#include "floor_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "gate/audit.hpp"
#include "relay/inbound.hpp"
#include "relay/outbound.hpp"
#include "util/unix_time.hpp"

namespace tandrel::bench {
namespace {

constexpr std::uint8_t kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// send may accept only part of the bytes, so the view shrinks by what was taken until nothing
// remains. MSG_NOSIGNAL turns a closed peer into a failed return instead of a SIGPIPE that would
// end the process. Empty input succeeds without a call.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One client frame, masked as a client's must be.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload) {
    // 0x80 is the FIN bit: each message goes out as a single frame, so a text frame starts with
    // 0x81.
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t size = payload.size();
    // The shortest length form that fits is used, high byte first. A payload of 5 gives 0x85; one
    // of 300 gives 0xFE 0x01 0x2C, the marker 126 with the mask bit and then the two length bytes.
    if (size < 126) {
        out.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    constexpr char kMask[4] = {0x13, 0x57, 0x2A, 0x6C};
    out.append(kMask, 4);
    // `out` may already hold earlier frames, so masking starts where this payload begins; the key
    // index counts from there too.
    const std::size_t start = out.size();
    out.append(payload);
    for (std::size_t i = 0; i < size; ++i) out[start + i] = static_cast<char>(out[start + i] ^ kMask[i % 4]);
}

// The payload is a view into the buffer that was parsed, so it must be used before that buffer is
// changed.
struct Frame {
    std::uint8_t opcode;
    std::string_view payload;
};

// The next whole server frame at the front of `buffer` (server frames are unmasked); nothing while it is
// still incomplete. `used` is its length on the wire.
std::optional<Frame> next_frame(std::string_view buffer, std::size_t& used) {
    if (buffer.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
    std::size_t header = 2;
    std::uint64_t size = byte(1) & 0x7F;
    if (size == 126 || size == 127) {
        const std::size_t bytes = size == 126 ? 2 : 8;
        if (buffer.size() < 2 + bytes) return std::nullopt;
        // The marker is dropped and the real length built from the bytes after it: 0x01 0x2C gives
        // 1 * 256 + 44 = 300, with a header of 4 and so 304 bytes on the wire.
        size = 0;
        for (std::size_t i = 0; i < bytes; ++i) size = (size << 8) | byte(2 + i);
        header += bytes;
    }
    if (buffer.size() < header + size) return std::nullopt;
    used = header + size;
    return Frame{static_cast<std::uint8_t>(byte(0) & 0x0F), buffer.substr(header, size)};
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, and that wait would count as pipeline cost.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool upgrade(int fd, const std::string& path, std::uint16_t port) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                "Authorization: Bearer bench-token\r\n\r\n";
    if (!write_all(fd, request)) return false;
    std::string answer;
    char byte = 0;
    // Byte by byte, so that nothing after the answer's end is taken from the socket.
    while (!answer.ends_with("\r\n\r\n")) {
        if (::recv(fd, &byte, 1, 0) != 1) return false;
        answer.push_back(byte);
    }
    return answer.starts_with("HTTP/1.1 101");
}

bool execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A default string_view has a null data pointer, which SQLite would bind as NULL; the literal
// keeps it an empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text need
// not outlive the call.
void bind_text(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text64(s, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::unique_ptr<FloorClient> FloorClient::start(std::uint16_t port, const std::string& path,
                                                const std::filesystem::path& audit_file) {
    sqlite3* db = nullptr;
    const std::string schema(kAuditSchema);
    if (sqlite3_open(audit_file.c_str(), &db) != SQLITE_OK || !execute(db, "PRAGMA journal_mode=WAL") ||
        !execute(db, "PRAGMA synchronous=FULL") || !execute(db, schema.c_str())) {
        // sqlite3_open normally leaves a handle even when it fails, so the message is read from it
        // before it is closed.
        std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO invocations (ts, caller, adapter, prompt, outcome, reason) "
                           "VALUES (?, ?, ?, ?, 'allowed', NULL)",
                           -1, &insert, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return nullptr;
    }
    const int fd = connect_loopback(port);
    if (fd < 0 || !upgrade(fd, path, port)) {
        std::fprintf(stderr, "floor: cannot connect to the relay on port %u\n", port);
        if (fd >= 0) ::close(fd);
        // The statement goes before its database: sqlite3_close refuses to close a connection that
        // still has unfinalized statements.
        sqlite3_finalize(insert);
        sqlite3_close(db);
        return nullptr;
    }
    std::string hello;
    append_frame(hello, kText,
                 R"({"op":"register","device_id":"floor","join_rooms":["bench-room"],"adapters":["echo-builtin"]})");
    write_all(fd, hello);
    // The constructor is private, so make_unique cannot reach it. From here the client owns all
    // three handles and its destructor releases them.
    std::unique_ptr<FloorClient> client(new FloorClient(fd, db, insert));
    // Started only once the object is complete. The raw pointer stays good because moving the
    // unique_ptr does not move the object, and the destructor joins the thread first.
    client->thread_ = std::thread([raw = client.get()] { raw->serve(); });
    return client;
}

FloorClient::~FloorClient() {
    // Set before the shutdown, so that a thread still working through received data leaves after
    // its current pass. The join must precede the closes, since serve() uses the socket and the
    // database until it returns.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);  // ends the thread's read
    thread_.join();
    ::close(fd_);
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
}

// Reads what has arrived, commits one row per invoke in it in one transaction, then answers them all in
// one write.
void FloorClient::serve() {
    // Holds the unfinished tail of a frame between reads; one recv may bring several frames or
    // only part of one.
    std::string input;
    std::string output;
    std::string frame;
    std::vector<inbound::Invoke> invokes;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        input.append(chunk, static_cast<std::size_t>(n));
        std::size_t used = 0;
        std::size_t offset = 0;
        while (auto next = next_frame(std::string_view(input).substr(offset), used)) {
            offset += used;
            if (next->opcode == kClose) return;
            // A pong carries the ping's payload back. It is queued in `output` and so leaves ahead
            // of the answers from the same read.
            if (next->opcode == kPing) append_frame(output, kPong, next->payload);
            if (next->opcode != kText) continue;
            auto msg = deserialize_inbound_msg(next->payload);
            if (!msg) continue;
            if (auto* invoke = std::get_if<inbound::Invoke>(&*msg)) invokes.push_back(std::move(*invoke));
        }
        // Done after the loop because the frames' payloads point into `input`. Only whole frames
        // are removed: with 304 bytes used of 310, the last 6 wait for the next read.
        input.erase(0, offset);
        if (!invokes.empty()) {
            // Takes the write lock at the start rather than at the first insert. If one read
            // brings 32 invokes, this makes 32 rows, one commit and 64 reply frames.
            execute(db_, "BEGIN IMMEDIATE");
            for (const auto& invoke : invokes) {
                // A statement that has been stepped must be reset before its parameters can be
                // bound again.
                sqlite3_reset(insert_);
                sqlite3_bind_int64(insert_, 1, unix_millis_now());
                bind_text(insert_, 2, invoke.caller_device);
                bind_text(insert_, 3, invoke.adapter_id);
                bind_text(insert_, 4, invoke.prompt);
                sqlite3_step(insert_);
            }
            execute(db_, "COMMIT");
            // Replies are built only after COMMIT has returned, so the time the relay sees
            // includes the flush.
            for (const auto& invoke : invokes) {
                write_output_frame(frame, invoke.invocation_id, invoke.adapter_id, "stdout", invoke.prompt + "\n");
                append_frame(output, kText, frame);
                append_frame(output, kText, output_eof_text(invoke.invocation_id, invoke.adapter_id, "done"));
            }
            invokes.clear();
        }
        // Also reached with no invokes, when only pongs are waiting.
        if (!output.empty() && !write_all(fd_, output)) return;
        output.clear();
        if (stopping_) return;
    }
}

}  // namespace tandrel::bench
