// Throughput of a program's terminal output. First the limit: the program's output read straight from
// a bare pseudo-terminal into nothing. Then the same program as a "cli" adapter of the real daemon,
// its output delivered as "output" frames to a loopback relay that decodes every one (JSON and base64,
// on a few threads). Prints MiB/s of
// program output for each and the ratio.
//
// Each figure is measured `runs` times; the best run counts, as the least disturbed by other load.
//
//   pty_bench [path/to/tandrel] [bytes] [runs]      (defaults: 268435456 bytes = 256 MiB, 3 runs)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "support/daemon_child.hpp"
#include "support/test_relay.hpp"
#include "util/base64.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tandrel;

struct Figure {
    bool ok = false;
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;  // output frames, through the daemon only
    double seconds = 0;
    double mib_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0; }
};

std::vector<std::string> producer(std::uint64_t bytes) { return {"-c", std::to_string(bytes), "/dev/zero"}; }

// The limit: the program's output read in 32 KiB pieces, as the daemon reads it, and dropped.
Figure bare_pty(std::uint64_t bytes) {
    Figure figure;
    const auto started = Clock::now();
    auto pair = platform::open_pty({30, 120});
    if (!pair) return figure;
    auto program = platform::spawn_in_pty(std::move(pair->program_end), "head", producer(bytes),
                                          platform::current_environment());
    if (!program) return figure;
    auto reader = pair->control.reader(*program);
    if (!reader) return figure;
    std::vector<char> buffer(32768);
    for (;;) {
        auto n = reader->read(buffer.data(), buffer.size());
        if (!n || *n == 0) break;
        figure.bytes += *n;
    }
    (void)program->wait();
    figure.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    figure.ok = figure.bytes == bytes;
    return figure;
}

std::string toml_string(const std::string& text) { return nlohmann::json(text).dump(); }

fs::path write_config(const fs::path& dir, const std::string& relay_url, std::uint64_t bytes) {
    const fs::path path = dir / "tandrel.toml";
    std::ofstream out(path);
    out << "relay_url = " << toml_string(relay_url) << "\n"
        << "auth_token = \"bench-token\"\n"
        << "device_id = \"bench-device\"\n"
        << "join_rooms = [\"bench-room\"]\n\n"
        << "[[adapter]]\n"
        << "id = \"zeros\"\n"
        << "kind = \"cli\"\n"
        << "command = \"head\"\n"
        << "args = " << nlohmann::json(producer(bytes)).dump() << "\n"
        << "trust_scope = \"auto\"\n\n"
        << "[gate]\n"
        << "allowed_paths = [" << toml_string(dir.string()) << "]\n"
        << "audit_db = " << toml_string((dir / "audit.db").string()) << "\n";
    return path;
}

// Decodes output frames on a few threads (JSON, then base64), so that the relay's side of the
// measurement keeps up with the daemon rather than setting the pace.
class FrameDecoders {
public:
    explicit FrameDecoders(int threads) {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~FrameDecoders() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        for (auto& worker : workers_) worker.join();
    }
    void push(std::string text) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(text));
        }
        ready_.notify_one();
    }
    // Waits until every pushed frame has been decoded; gives the decoded bytes and frames, or nothing
    // when a frame was not a well-formed output frame.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> finish() {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
        if (bad_) return std::nullopt;
        return std::pair{bytes_, frames_};
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            std::string text = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lock.unlock();
            std::optional<std::string> data;
            auto frame = nlohmann::json::parse(text, nullptr, false);
            if (!frame.is_discarded() && frame.value("op", "") == "output" && frame["data"].is_string()) {
                data = base64_decode_strict(frame["data"].get<std::string>());
            }
            lock.lock();
            --busy_;
            if (data) {
                bytes_ += data->size();
                ++frames_;
            } else {
                bad_ = true;
            }
            if (queue_.empty() && busy_ == 0) drained_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_, drained_;
    std::deque<std::string> queue_;
    std::vector<std::thread> workers_;
    int busy_ = 0;
    bool closing_ = false, bad_ = false;
    std::uint64_t bytes_ = 0, frames_ = 0;
};

// One invocation of the cli adapter; counts the decoded stdout bytes until its "output_eof".
Figure through_daemon(testing::TestRelayConnection& conn, std::uint64_t bytes, const std::string& id) {
    Figure figure;
    FrameDecoders decoders(3);
    const auto started = Clock::now();
    conn.send_text(nlohmann::json{{"op", "invoke"}, {"invocation_id", id}, {"caller_device", "bench-user"},
                                  {"room_id", "bench-room"}, {"adapter_id", "zeros"}, {"prompt", ""}}
                       .dump());
    for (;;) {
        auto text = conn.next_text(std::chrono::seconds(60));
        if (!text) return figure;
        // Output frames begin with their op; anything else (the end, a ping's answer) is looked at here.
        if (text->starts_with(R"({"op":"output",)")) {
            decoders.push(std::move(*text));
            continue;
        }
        auto message = nlohmann::json::parse(*text, nullptr, false);
        if (!message.is_discarded() && message.value("op", "") == "output_eof") break;
    }
    auto decoded = decoders.finish();
    figure.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!decoded) return figure;
    figure.bytes = decoded->first;
    figure.frames = decoded->second;
    figure.ok = figure.bytes == bytes;
    return figure;
}

Figure best_of(const std::vector<Figure>& figures) {
    Figure best;
    for (const auto& f : figures)
        if (f.ok && (!best.ok || f.mib_per_s() > best.mib_per_s())) best = f;
    return best.ok ? best : (figures.empty() ? Figure{} : figures.front());
}

void print(const char* what, const Figure& figure) {
    std::printf("%-40s %10.1f MiB/s  (%llu bytes in %.2f s", what, figure.mib_per_s(),
                static_cast<unsigned long long>(figure.bytes), figure.seconds);
    if (figure.frames > 0) {
        std::printf(", %llu frames of %.0f bytes on average", static_cast<unsigned long long>(figure.frames),
                    static_cast<double>(figure.bytes) / static_cast<double>(figure.frames));
    }
    std::printf(")%s\n", figure.ok ? "" : "  INCOMPLETE");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : TANDREL_BIN;
    const std::uint64_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 268435456ull;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

    std::printf("pty benchmark: head -c %llu /dev/zero, best of %d runs\n", static_cast<unsigned long long>(bytes), runs);
    std::vector<Figure> bare_runs;
    for (int i = 0; i < runs; ++i) {
        bare_runs.push_back(bare_pty(bytes));
        print("  bare pseudo-terminal read, dropped", bare_runs.back());
    }
    const Figure bare = best_of(bare_runs);

    std::string pattern = (fs::temp_directory_path() / "tandrel-pty-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    // Registered by hand: the relay's automatic registration parses every frame on its one thread, and
    // would set the pace of the whole measurement.
    testing::TestRelay relay({.answer_pings = true});
    testing::TandrelProcess daemon(
        testing::quiet_daemon_launch(binary, write_config(dir, relay.url(), bytes), dir / "daemon.log"));
    if (!daemon.started()) {
        std::fprintf(stderr, "cannot start %s\n", binary.c_str());
        return 1;
    }
    int exit_code = 0;
    auto conn = relay.accept(std::chrono::seconds(30));
    if (conn && conn->wait_for_op("register", std::chrono::seconds(10))) {
        conn->send_text(R"({"op":"registered","conn_id":1})");
    } else {
        conn.reset();
    }
    if (!conn) {
        std::fprintf(stderr, "the daemon did not register (log: %s)\n", (dir / "daemon.log").c_str());
        exit_code = 1;
    } else {
        std::vector<Figure> relayed_runs;
        for (int i = 0; i < runs; ++i) {
            relayed_runs.push_back(through_daemon(*conn, bytes, "bench-" + std::to_string(i)));
            print("  daemon -> relay, output frames decoded", relayed_runs.back());
        }
        const Figure relayed = best_of(relayed_runs);
        print("bare pseudo-terminal (best)", bare);
        print("through the daemon and relay (best)", relayed);
        if (bare.mib_per_s() > 0) std::printf("delivered / bare: %.2f\n", relayed.mib_per_s() / bare.mib_per_s());
        if (!relayed.ok) exit_code = 1;
    }
    daemon.stop(std::chrono::seconds(10));
    relay.stop();
    std::error_code ignored;
    if (exit_code == 0) fs::remove_all(dir, ignored);
    return exit_code;
}
