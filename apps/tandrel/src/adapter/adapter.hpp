// The one seam between the invocation pipeline and the work an invocation does.
//
// Output contract of every adapter: items go out one at a time in order, each send waits for room;
// a failed send (the receiver is gone) is ignored; exactly one End is sent, last, on every path but the
// CLI adapter's broken blocking job; problems the caller should see are Stderr notices ending in "\n"
// before End. Adapters are immutable and may run several invocations at once.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapter/child_watch.hpp"
#include "sync/blocking_pool.hpp"
#include "sync/channel.hpp"

namespace tandrel {

namespace asio = boost::asio;

struct TerminalInput {
    std::string data;
};
struct TerminalResize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
// Carried from the relay link to a running pseudo-terminal.
using TerminalEvent = std::variant<TerminalInput, TerminalResize>;
inline constexpr std::size_t kTerminalChannelCapacity = 256;

inline constexpr std::size_t kOutputChannelCapacity = 64;

// Byte buffers that the consumer of an output channel hands back to their producer once it is done with
// them, so that a producer on a thread of its own (the pty reader) reuses a few buffers rather than
// allocating one per chunk. Allocated there and freed on the runtime's threads, every channel-full of
// chunks went back to the kernel when it drained, and the next reads faulted the memory in again.
class OutputBufferPool {
public:
    // A spare, emptied, or else a new buffer.
    std::string take();
    // Kept while there are fewer spares than a channel holds items and the buffer is not oversized.
    void give_back(std::string bytes);

    static constexpr std::size_t kLargestKept = 131072;

private:
    std::mutex mutex_;
    std::vector<std::string> spares_;  // guarded by mutex_
};

struct OutputItem {
    enum class Kind { Stdout, Stderr, End };
    Kind kind = Kind::End;
    std::string bytes;
    std::shared_ptr<OutputBufferPool> pool;  // where `bytes` goes back once sent; none for most items
    // The bytes are a piece of a stream without boundaries of its own (a terminal's output, cut where each
    // read ended), so that pieces which queue up one after another may travel in one frame.
    bool joins = false;

    static OutputItem out(std::string bytes, std::shared_ptr<OutputBufferPool> pool = nullptr) {
        return {Kind::Stdout, std::move(bytes), std::move(pool)};
    }
    // A piece of a terminal's output, as above.
    static OutputItem stream_piece(std::string bytes, std::shared_ptr<OutputBufferPool> pool = nullptr) {
        return {Kind::Stdout, std::move(bytes), std::move(pool), true};
    }
    static OutputItem err(std::string bytes) { return {Kind::Stderr, std::move(bytes), nullptr}; }
    static OutputItem end() { return {Kind::End, {}, nullptr}; }
};
using OutputSender = sync::Sender<OutputItem>;
using OutputReceiver = sync::Receiver<OutputItem>;

// What adapters use of the running daemon beyond their own settings; built once at start-up.
struct AdapterServices {
    std::vector<std::filesystem::path> allowed_roots;  // the gate's roots, for fs-read and git-status
    sync::BlockingPool* blocking_pool = nullptr;       // for work that blocks
    std::shared_ptr<ChildWatches> child_watches;       // the running invocations' programs; may be none
};

struct InvokeRequest {
    std::string caller_device;
    std::string room_id;
    std::string prompt;  // exactly as received
    std::optional<sync::Receiver<TerminalEvent>> terminal_events;
    std::shared_ptr<const AdapterServices> services;
    // Where a run reports the program it starts, so that a cancel ends it with all it started; may be none.
    std::shared_ptr<ChildWatch> child;
};

struct HealthReport {
    std::string text;
    std::optional<std::chrono::milliseconds> duration;
    bool ok = true;
};

struct AdapterError {
    enum class Kind { NotFound, InvocationFailed };
    Kind kind = Kind::InvocationFailed;
    std::string text;  // "adapter {} not found" or "invocation failed: {}"

    static AdapterError not_found(const std::string& id) { return {Kind::NotFound, "adapter " + id + " not found"}; }
    static AdapterError failed(const std::string& reason) {
        return {Kind::InvocationFailed, "invocation failed: " + reason};
    }
};

using InvokeResult = std::expected<void, AdapterError>;

class Adapter {
public:
    explicit Adapter(std::string id) : id_(std::move(id)) {}
    virtual ~Adapter() = default;
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    const std::string& id() const { return id_; }
    virtual std::string_view kind() const = 0;
    virtual asio::awaitable<HealthReport> health() const = 0;
    virtual asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const = 0;
    // Whether a run reads the invocation's terminal events. Only a terminal's adapter does; for any other
    // the events' channel is closed before the run, so that input for it is refused at once.
    virtual bool reads_terminal() const { return false; }
    // Whether a run is a few quick steps that never block a thread (a built-in that answers from what it
    // holds) and emits fewer items than the output channel holds. Such a run goes on where the relay link
    // runs rather than on a worker of its own, and its items are forwarded once it has returned, which
    // spares handing each of its steps from one thread or task to another.
    virtual bool answers_at_once() const { return false; }
    // The arguments a run of `prompt` would hand its program, words taken from the prompt as the run
    // splits it (quotes removed), for the gate to judge. None for an adapter that starts no program with
    // the prompt's words.
    virtual std::vector<std::string> prompt_arguments(const std::string& prompt) const {
        (void)prompt;
        return {};
    }

private:
    std::string id_;
};

using AdapterPtr = std::shared_ptr<const Adapter>;

// A configured overall limit in seconds as a duration, cut to a billion seconds: far beyond any useful
// limit, and small enough that "now + limit" cannot overflow the clock.
std::chrono::seconds clamped_limit(std::uint64_t seconds);

// Sends one item and ignores a receiver that is gone, as the output contract asks.
asio::awaitable<void> emit(OutputSender& output, OutputItem item);

}  // namespace tandrel
