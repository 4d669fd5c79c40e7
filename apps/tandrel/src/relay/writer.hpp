// The sending half of one relay connection, shared by the connection, its heartbeat and its invocations.
//
// - Each send is one whole Text frame; frames go out one at a time, first come first served, and the
//   frames of one sender keep their order.
// - A sender's wait honours cancellation; a frame that was handed over still goes out whole, so an
//   abandoned sender never leaves half a frame on the wire.
// - A frame that takes longer than the send limit is a failed send, and the socket is closed so that
//   the connection's read side notices.
// - The writer keeps its socket until the last handle is gone; a handle never moves to a later connection.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sync/oneshot.hpp"

namespace tandrel {

namespace asio = boost::asio;

// A frame that did not go out: the WebSocket client's text, "send timed out" or "connection closed".
struct RelaySendError {
    std::string text;
};
using RelaySendResult = std::expected<void, RelaySendError>;

// Where frames go: the WebSocket (or a test's stand-in). Called on its executor, one frame at a time: by
// the writer's task, or by a sender that writes its frame in place.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Writes one Text message and flushes; the error is the WebSocket client's text.
    virtual asio::awaitable<RelaySendResult> write_text(std::string_view text) = 0;
    // Writes one frame at once, with nothing to wait for, when the socket can take it so (a small frame);
    // false leaves it unwritten, for write_text.
    virtual bool write_text_now(std::string_view text) = 0;
    // Closes the socket at once (after a send ran out of time).
    virtual void abort() = 0;
    // The executor every operation on the socket runs on.
    virtual asio::any_io_executor executor() = 0;
};

class RelayWriter {
public:
    struct Shared;
    explicit RelayWriter(std::shared_ptr<Shared> shared);
    ~RelayWriter();
    RelayWriter(const RelayWriter&) = delete;
    RelayWriter& operator=(const RelayWriter&) = delete;

    // Sends `text` as one Text frame; success, or the send's error.
    asio::awaitable<RelaySendResult> send(std::string text);
    // The same for `frame`, which comes back emptied with its room kept for the sender's next frame
    // (just emptied when the connection is gone).
    asio::awaitable<RelaySendResult> send_reusing(std::string& frame);

    // Where the socket's work runs: a sender that runs here too hands its frames over without a
    // thread switch.
    asio::any_io_executor executor() const;

private:
    std::shared_ptr<Shared> shared_;
};
using RelayWriterPtr = std::shared_ptr<RelayWriter>;

// Starts the writer's task on the sink's executor.
RelayWriterPtr start_relay_writer(std::shared_ptr<FrameSink> sink, std::chrono::milliseconds send_limit);

// {"op":"ping"} at once and then on a fixed grid of `period` (late ticks are caught up one by one);
// ends silently at the first failed send.
asio::awaitable<void> heartbeat_task(RelayWriterPtr writer, std::chrono::milliseconds period);

// One "output" frame with the chunk in base64; the send's error unchanged. A sender of many chunks
// passes its `frame` buffer from call to call, so that frames are written where the last one was.
asio::awaitable<RelaySendResult> send_output(RelayWriter& writer, std::string_view invocation_id,
                                             std::string_view adapter_id, std::string_view stream,
                                             std::string_view data, std::string& frame);
asio::awaitable<RelaySendResult> send_output(RelayWriter& writer, std::string_view invocation_id,
                                             std::string_view adapter_id, std::string_view stream,
                                             std::string_view data);

}  // namespace tandrel
