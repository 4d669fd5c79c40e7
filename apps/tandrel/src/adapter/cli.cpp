#include "adapter/cli.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "adapter/shell_words.hpp"
#include "log.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "sync/blocking_pool.hpp"
#include "util/text.hpp"

namespace tandrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 4> kTerminalKeywords = {"terminal", "--terminal", "interactive",
                                                               "--interactive"};
constexpr std::array<std::string_view, 4> kVerbs = {"run", "ask", "exec", "chat"};

constexpr platform::PtySize kInitialSize{30, 120};
constexpr std::size_t kFlushSize = 65535;  // pending bytes beyond this go out at once
constexpr auto kFlushDelay = std::chrono::milliseconds(100);
constexpr std::size_t kJoinedSize = kFlushSize + 32768;  // the most that one item carries
constexpr std::size_t kChunkSize = kJoinedSize;          // the most that one chunk gathers
// A chunk goes on reading while there is room for at least one more hand-over of the terminal (4 KiB).
constexpr std::size_t kHandOverRoom = 4096;
// Every chunk's buffer must be one the output pool keeps, or the reader would allocate per chunk again.
static_assert(kChunkSize <= OutputBufferPool::kLargestKept);

const std::vector<std::pair<std::string, std::string>>& colour_variables() {
    static const std::vector<std::pair<std::string, std::string>> variables = {
        {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Velmora"},
        {"CLICOLOR", "1"},          {"FORCE_COLOR", "1"},       {"CLICOLOR_FORCE", "1"},
    };
    return variables;
}

std::string_view trim_start(std::string_view text) {
    const std::string_view core = trim_unicode(text);
    if (core.empty()) return {};
    return text.substr(static_cast<std::size_t>(core.data() - text.data()));
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& set) {
    for (const auto candidate : set) {
        if (word == candidate) return true;
    }
    return false;
}

std::optional<CliLaunch> terminal_launch(std::string_view prompt) {
    const std::string_view t = trim_start(prompt);
    for (const auto keyword : kTerminalKeywords) {
        if (t == keyword) return CliLaunch{true, {}, std::nullopt};
        if (t.size() > keyword.size() && t.starts_with(keyword) && t[keyword.size()] == ' ') {
            const std::string_view rest = trim_start(t.substr(keyword.size() + 1));
            if (rest.empty()) return CliLaunch{true, {}, std::nullopt};
            return CliLaunch{true, {}, std::string(rest) + "\n"};
        }
    }
    return std::nullopt;
}

// Configured arguments that end in a print option take the prompt as one argument, unsplit.
bool takes_prompt_whole(const std::vector<std::string>& configured_args) {
    return !configured_args.empty() && (configured_args.back() == "--print" || configured_args.back() == "-p");
}

// The trimmed prompt's shell words when they go to the program one by one: at least two, the first a
// verb or an option; else nothing (the prompt goes as one argument).
std::optional<std::vector<std::string>> separate_words(std::string_view trimmed_prompt) {
    auto words = split_shell_words(trimmed_prompt);
    if (words && words->size() >= 2 && (is_one_of(words->front(), kVerbs) || words->front().starts_with("-")))
        return std::move(*words);
    return std::nullopt;
}

void append_prompt_arguments(std::vector<std::string>& args, const std::string& prompt) {
    const std::string_view p = trim_unicode(prompt);
    if (p.empty()) return;
    if (takes_prompt_whole(args)) {
        std::string_view rest = p;
        if (rest.starts_with("-p ")) rest.remove_prefix(3);
        else if (rest.starts_with("--print ")) rest.remove_prefix(8);
        args.emplace_back(trim_start(rest));
        return;
    }
    if (auto words = separate_words(p)) {
        args.insert(args.end(), words->begin(), words->end());
        return;
    }
    args.push_back(prompt);
}

void warn_pty_error(const std::string& text) {
    log::warn(log::kCli, "cli adapter pty error", {log::text("error", text)});
}

// Applies the caller's terminal events until the terminal channel ends or a write fails; then releases
// the receiver, the writer and the control end with itself.
void pty_input_thread(sync::Receiver<TerminalEvent> events, platform::PtyWriter writer, platform::PtyControl control) {
    for (;;) {
        auto event = events.blocking_recv();
        if (!event) return;
        if (const auto* input = std::get_if<TerminalInput>(&*event)) {
            if (!writer.write_all(input->data)) return;
            (void)writer.flush();
        } else {
            const auto& resize = std::get<TerminalResize>(*event);
            (void)control.resize({resize.rows, resize.cols});
        }
    }
}

// The read loop's sending side: chunks go out one by one while the channel has room (a chunk that finds
// the last one still waiting for the consumer joins it), and are merged while it is congested, so a slow
// consumer gets fewer, larger items.
class OutputCoalescer {
public:
    explicit OutputCoalescer(OutputSender& output)
        : output_(output), threshold_(output.capacity() * 3 / 4), pool_(std::make_shared<OutputBufferPool>()) {}

    // Copies the bytes read once, into an item of their own (a buffer the consumer gave back, when there
    // is one) or onto the pending bytes. False once a send has failed (the receiver is gone).
    bool push(std::string_view chunk) {
        if (output_.occupancy() < threshold_) {
            if (!pending_.empty() && !send_pending()) return false;
            if (join_last_item(chunk)) return true;
            std::string bytes = pool_->take();
            bytes.assign(chunk);
            return output_.blocking_send(OutputItem::stream_piece(std::move(bytes), pool_));
        }
        // What would make the pending bytes larger than an item may be goes out first.
        if (pending_.size() + chunk.size() > kJoinedSize && !send_pending()) return false;
        if (!deadline_) deadline_ = Clock::now() + kFlushDelay;
        // Room for the most it can hold, so that no byte is copied again as it grows.
        if (pending_.empty()) pending_.reserve(kJoinedSize);
        pending_ += chunk;
        if (pending_.size() <= kFlushSize && Clock::now() < *deadline_) return true;
        return send_pending();
    }

    void finish() {
        if (!pending_.empty()) (void)send_pending();
    }

private:
    // While the consumer is still busy with the item before, the last item sent waits in the channel:
    // the chunk joins it there, so that what the terminal yields meanwhile goes out in one frame and the
    // consumer is woken once for all of it. An item grows no larger than a merged one may.
    bool join_last_item(std::string_view chunk) {
        return output_.fold_into_last([&](OutputItem& last) {
            if (!last.joins || last.kind != OutputItem::Kind::Stdout || last.bytes.size() + chunk.size() > kJoinedSize)
                return false;
            last.bytes += chunk;
            return true;
        });
    }

    bool send_pending() {
        deadline_.reset();
        return output_.blocking_send(OutputItem::stream_piece(std::exchange(pending_, {})));
    }

    OutputSender& output_;
    std::size_t threshold_;
    std::shared_ptr<OutputBufferPool> pool_;
    std::string pending_;
    std::optional<Clock::time_point> deadline_;
};

// Waits for the terminal's next bytes, then goes on reading while it has more at hand, up to a chunk:
// a program that writes faster than the terminal hands over yields one chunk for many hand-overs (one
// wake-up of the consumer, one frame), and a chunk goes on as soon as the terminal is empty, so a key's
// echo waits for nothing. 0 = end of output. An end or an error met after the first read shows again at
// the next call, which then gives it.
std::expected<std::size_t, platform::PtyError> read_chunk(platform::PtyReader& reader, std::vector<char>& buffer) {
    auto first = reader.read(buffer.data(), buffer.size());
    if (!first || *first == 0) return first;
    std::size_t got = *first;
    while (buffer.size() - got >= kHandOverRoom) {
        auto more = reader.read_at_hand(buffer.data() + got, buffer.size() - got);
        if (!more || !*more || **more == 0) break;
        got += **more;
    }
    return got;
}

// Reads the terminal until its output ends. After a failed send the rest is read and dropped: a
// program left writing into a full terminal would block for ever and the wait for it never return.
void forward_terminal_output(platform::PtyReader& reader, OutputSender& output) {
    OutputCoalescer coalescer(output);
    std::vector<char> buffer(kChunkSize);
    bool receiver_gone = false;
    for (;;) {
        auto n = read_chunk(reader, buffer);
        if (!n) {
            log::warn(log::kCli, "pty read error", {log::text("error", n.error().text)});
            break;
        }
        if (*n == 0) break;
        if (receiver_gone) continue;
        receiver_gone = !coalescer.push(std::string_view(buffer.data(), *n));
    }
    if (!receiver_gone) coalescer.finish();
}

struct StartedPty {
    std::optional<platform::PtyControl> control;  // handed to the input thread, or released at once
    platform::PtyProgram program;
    platform::PtyReader reader;
    std::optional<platform::PtyWriter> writer;  // likewise
};

// Reports the program before the first input is written, which may wait for the program to read.
std::expected<StartedPty, TerminalSessionError> start_program(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const std::optional<std::string>& first_input,
                                                              ChildWatch* watch) {
    auto pair = platform::open_pty(kInitialSize);
    if (!pair) return std::unexpected(TerminalSessionError{pair.error().text});
    const std::string terminal = pair->program_end.device;
    auto environment = platform::with_variables(platform::current_environment(), colour_variables());
    auto child = platform::spawn_in_pty(std::move(pair->program_end), program, args, environment);
    if (!child) return std::unexpected(TerminalSessionError{child.error().text});
    auto reader = pair->control.reader(*child);
    if (!reader) return std::unexpected(TerminalSessionError{reader.error().text});
    auto writer = pair->control.writer();
    if (!writer) return std::unexpected(TerminalSessionError{writer.error().text});
    if (watch) watch->started(child->pid(), terminal);
    if (first_input) {
        auto written = writer->write_all(*first_input);
        if (written) written = writer->flush();
        if (!written) {
            // Released unwatched: the closed terminal hangs it up, and it is reaped in the background.
            if (watch) watch->exited();
            return std::unexpected(TerminalSessionError{written.error().text});
        }
    }
    return StartedPty{std::move(pair->control), std::move(*child), std::move(*reader), std::move(*writer)};
}

}  // namespace

CliLaunch plan_cli_launch(const std::vector<std::string>& configured_args, const std::string& prompt) {
    if (auto terminal = terminal_launch(prompt)) return std::move(*terminal);
    CliLaunch launch{false, configured_args, std::nullopt};
    append_prompt_arguments(launch.args, prompt);
    return launch;
}

std::vector<std::string> CliAdapter::prompt_arguments(const std::string& prompt) const {
    // A prompt handed over whole (or typed into the terminal) is the very text whose tokens the gate
    // judges; only split words can differ from them.
    if (terminal_launch(prompt) || takes_prompt_whole(args_)) return {};
    return separate_words(trim_unicode(prompt)).value_or(std::vector<std::string>{});
}

std::optional<std::string> resolve_command(const std::string& command) {
    std::error_code ec;
    if (command.starts_with("/")) {
        if (std::filesystem::exists(command, ec)) return command;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr || !is_valid_utf8(path)) return std::nullopt;
    const std::string_view folders(path);
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = folders.find(':', start);
        const auto folder = folders.substr(start, colon == std::string_view::npos ? colon : colon - start);
        const std::filesystem::path joined = std::filesystem::path(folder) / command;
        if (std::filesystem::exists(joined, ec)) return joined.string();
        if (colon == std::string_view::npos) return std::nullopt;
        start = colon + 1;
    }
}

std::expected<void, TerminalSessionError> run_pty_session(std::string program, std::vector<std::string> args,
                                                          std::optional<std::string> first_input, OutputSender output,
                                                          std::optional<sync::Receiver<TerminalEvent>> terminal_events,
                                                          std::shared_ptr<ChildWatch> child) {
    // `output` is kept for End alone; the read loop has its own sending end.
    OutputSender loop_output = output;
    {
        auto started = start_program(program, args, first_input, child.get());
        if (!started) {
            warn_pty_error(started.error().text);
        } else {
            if (terminal_events) {
                try {
                    std::thread(pty_input_thread, std::move(*terminal_events), std::move(*started->writer),
                                std::move(*started->control))
                        .detach();
                } catch (const std::system_error& error) {
                    return std::unexpected(TerminalSessionError{std::string("input thread: ") + error.what()});
                }
            } else {
                // Nobody will type: release the writer and the control end now.
                started->writer.reset();
                started->control.reset();
            }
            forward_terminal_output(started->reader, loop_output);
            (void)started->program.wait_exit();
            if (child) child->exited();
            (void)started->program.wait();
        }
    }  // the reader and the program handle are released before End
    (void)output.blocking_send(OutputItem::end());
    return {};
}

CliAdapter::CliAdapter(CliAdapterSettings settings)
    : Adapter(std::move(settings.id)), command_(std::move(settings.command)), args_(std::move(settings.args)) {}

asio::awaitable<HealthReport> CliAdapter::health() const {
    // A handful of file-system checks; the adapter has no pool of its own to hand them to.
    const std::optional<std::string> found = resolve_command(command_);
    if (found) co_return HealthReport{"command found at " + *found, std::nullopt, true};
    co_return HealthReport{"command not found: " + command_, std::nullopt, false};
}

asio::awaitable<InvokeResult> CliAdapter::invoke(InvokeRequest request, OutputSender output) const {
    CliLaunch launch = plan_cli_launch(args_, request.prompt);
    sync::BlockingPool* pool = request.services ? request.services->blocking_pool : nullptr;
    if (pool == nullptr) co_return std::unexpected(AdapterError::failed("join: no blocking pool"));
    auto job = [program = command_, launch = std::move(launch), job_output = output,
                terminal = std::move(request.terminal_events),
                child = std::move(request.child)]() mutable -> std::expected<void, TerminalSessionError> {
        try {
            return run_pty_session(std::move(program), std::move(launch.args), std::move(launch.first_input),
                                   std::move(job_output), std::move(terminal), std::move(child));
        } catch (const std::exception& error) {
            return std::unexpected(TerminalSessionError{error.what()});
        }
    };
    auto finished = co_await sync::run_blocking(*pool, std::move(job));
    if (!finished) co_return std::unexpected(AdapterError::failed("join: " + finished.error().text));
    co_return InvokeResult{};
}

}  // namespace tandrel
