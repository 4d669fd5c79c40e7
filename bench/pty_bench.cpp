// Throughput and CPU cost of a program's terminal output. First the limit: the program's output read
// straight from a bare pseudo-terminal into nothing. Then the same program as a "cli" adapter of the real
// daemon, its output delivered as "output" frames to a loopback relay that checks every frame's text and
// every byte of its data against what the program wrote (as Base64 text, a check light enough to keep up
// beside the daemon rather than set the pace or take the machine from it). A second daemon binary (an older
// build, say) can run beside the first in the same run, trials interleaved, so that both meet the same load.
//
// Two workloads: zeros (head -c N /dev/zero) and text (lines of log-like text with colours and UTF-8,
// written by this program itself; the terminal turns each line feed into CR LF, for both readers alike).
// Each figure is measured `runs` times. The best rate counts, as the least disturbed by other load; beside
// it stands the median ratio of the trials paired with the bare read of their round. CPU time per GiB is
// the median of the runs: for a daemon its own threads (the process's CPU clock, the figures its rusage
// sums up, without the programs it runs), for the bare read the reading thread. Last stands the share of
// each trial's time (the median) that the program writing the output spent on a CPU: near all of it, and
// the program itself set the pace; less, and it waited for the reader's side of the terminal. Beside
// them, per MiB, the system calls of the reading side and the wake-ups it caused (the bare reader's
// thread; every thread of the daemon), counted by the kernel's tracepoints where they can be read.
//
//   pty_bench [--baseline path/to/other/tandrel] [--workload zeros|text|both]
//             [path/to/tandrel] [bytes] [runs]        (defaults: both, 268435456 bytes = 256 MiB, 3 runs)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "support/daemon_child.hpp"
#include "support/process_probe.hpp"
#include "support/reference_base64.hpp"
#include "support/test_relay.hpp"
#include "thread_counters.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tandrel;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

// ---------------------------------------------------------------------------------------------------------
// Workloads.

// One period of the text workload as the program writes it.
std::string text_block() {
    std::string block;
    for (int i = 0; block.size() < 4000; ++i) {
        block += "[" + std::to_string(1000 + i) + "/4096] \x1b[32mok\x1b[0m  src/module_" + std::to_string(i % 17) +
                 ".cpp: compiled in " + std::to_string(i * 7 % 900) + " ms; 日志行 " + std::to_string(i) +
                 " — the quick brown fox jumps over the lazy dog\n";
    }
    return block;
}

// What the terminal makes of it: output processing turns LF into CR LF.
std::string through_terminal(std::string_view written) {
    std::string out;
    for (const char c : written) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The text workload's program: `bytes` of the block repeated, the last one cut short.
int produce_text(std::uint64_t bytes) {
    const std::string block = text_block();
    std::string buffer;
    while (buffer.size() < 65536) buffer += block;
    buffer.resize(buffer.size() / block.size() * block.size());
    while (bytes > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buffer.size()));
        std::size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(1, buffer.data() + done, n - done);
            if (w < 0) return 1;
            done += static_cast<std::size_t>(w);
        }
        bytes -= n;
    }
    return 0;
}

struct Workload {
    std::string name;  // also the adapter id
    std::string command;
    std::vector<std::string> args;
    std::string period;          // what the reader sees, repeated from offset 0
    std::uint64_t expected = 0;  // bytes the reader sees in all
};

Workload zeros_workload(std::uint64_t bytes) {
    return {"zeros", "head", {"-c", std::to_string(bytes), "/dev/zero"}, std::string(1, '\0'), bytes};
}

Workload text_workload(const std::string& self, std::uint64_t bytes) {
    const std::string block = text_block();
    const std::string seen = through_terminal(block);
    const std::uint64_t whole = bytes / block.size();
    const std::uint64_t expected = whole * seen.size() + through_terminal(block.substr(0, bytes % block.size())).size();
    return {"text", self, {"--produce-text", std::to_string(bytes)}, seen, expected};
}

// ---------------------------------------------------------------------------------------------------------
// Measurements.

struct Figure {
    bool ok = false;
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;  // output frames, through a daemon only
    double seconds = 0;
    double cpu_seconds = -1;          // the daemon's, through a daemon only
    double program_cpu_seconds = -1;  // the writing program's
    // System calls made and wake-ups caused by the reading side (the bare reader's thread, or every thread
    // of the daemon); -1 when the kernel's tracepoints cannot be read.
    double syscalls = -1;
    double wakeups = -1;
    std::string fault;
    double mib_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / kMiB / seconds : 0; }
    double cpu_per_gib() const { return bytes > 0 ? cpu_seconds / (static_cast<double>(bytes) / kGiB) : 0; }
    double per_mib(double count) const { return bytes > 0 ? count / (static_cast<double>(bytes) / kMiB) : 0; }
};

double seconds_of(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// CPU time of the calling thread so far, in seconds.
double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return seconds_of(now);
}

// CPU time of a process's children that it has waited for (cutime and cstime, the 16th and 17th fields
// of its stat), in seconds; -1 when it cannot be read.
double waited_children_cpu_seconds(int pid) {
    const auto fields = test_support::stat_fields(pid);
    if (fields.size() < 15) return -1;
    const long long ticks = std::atoll(fields[13].c_str()) + std::atoll(fields[14].c_str());
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The limit: the program's output read in 32 KiB pieces, as the daemon reads it, and dropped. Its CPU
// time is the reading thread's: what reading the terminal costs, the floor of any reader.
Figure bare_pty(const Workload& workload) {
    Figure figure;
    bench::ThreadCounters counters;
    const bool counted = counters.ok() && counters.add_thread(static_cast<pid_t>(::gettid()));
    const double cpu_before = thread_cpu_seconds();
    const double program_cpu_before = waited_children_cpu_seconds(::getpid());
    const auto started = Clock::now();
    auto pair = platform::open_pty({30, 120});
    if (!pair) return figure;
    auto program = platform::spawn_in_pty(std::move(pair->program_end), workload.command, workload.args,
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
    figure.cpu_seconds = thread_cpu_seconds() - cpu_before;
    figure.program_cpu_seconds = waited_children_cpu_seconds(::getpid()) - program_cpu_before;
    if (counted) {
        const auto counts = counters.read();
        figure.syscalls = static_cast<double>(counts.syscalls);
        figure.wakeups = static_cast<double>(counts.wakeups);
    }
    figure.ok = figure.bytes == workload.expected;
    if (!figure.ok) figure.fault = "byte count differs";
    return figure;
}

// CPU time of another process so far (all its threads, not its children), in seconds.
double process_cpu_seconds(int pid) {
    clockid_t clock;
    timespec now{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return -1;
    return seconds_of(now);
}

std::string toml_string(const std::string& text) { return nlohmann::json(text).dump(); }

fs::path write_config(const fs::path& dir, const std::string& relay_url, const std::vector<Workload>& workloads) {
    const fs::path path = dir / "tandrel.toml";
    std::ofstream out(path);
    out << "relay_url = " << toml_string(relay_url) << "\n"
        << "auth_token = \"bench-token\"\n"
        << "device_id = \"bench-device\"\n"
        << "join_rooms = [\"bench-room\"]\n\n";
    for (const auto& workload : workloads) {
        out << "[[adapter]]\n"
            << "id = " << toml_string(workload.name) << "\n"
            << "kind = \"cli\"\n"
            << "command = " << toml_string(workload.command) << "\n"
            << "args = " << nlohmann::json(workload.args).dump() << "\n"
            << "trust_scope = \"auto\"\n\n";
    }
    out << "[gate]\n"
        << "allowed_paths = [" << toml_string(dir.string()) << "]\n"
        << "audit_db = " << toml_string((dir / "audit.db").string()) << "\n";
    return path;
}

// Checks output frames as they arrive, on the relay's own thread: the exact text around the data, then
// the data against the Base64 of the workload at the frame's offset in the stream. (Handing each frame to
// the benchmark's thread would cost the machine a wake-up per frame beside the chain it measures.)
// Base64 with padding is canonical, so equal texts mean equal bytes, and no frame is decoded: the period's
// encodings from each of its first three bytes are made once, and a frame's text is compared with a
// stretch of one of them (its last group, of one or two bytes, is encoded on the spot).
class FrameChecker {
public:
    FrameChecker(const Workload& workload, std::string prefix)
        : prefix_(std::move(prefix)), period_size_(workload.period.size()) {
        while (repeated_.size() < period_size_ + kWindow + 3) repeated_ += workload.period;
        // Their padded ends lie past every stretch compared.
        for (std::size_t k = 0; k < encoded_.size(); ++k)
            encoded_[k] = test_support::reference_base64(std::string_view(repeated_).substr(k));
    }
    // True when `text` is an output frame of this invocation; it is then checked.
    bool check(std::string_view text) {
        if (!text.starts_with(prefix_)) return false;
        if (!fault_.empty()) return true;
        fault_ = fault_of(text);
        if (fault_.empty()) {
            offset_ += decoded_size(data_of(text));
            ++frames_;
        }
        return true;
    }
    // The bytes and frames checked, or the first fault.
    Figure finish() const {
        Figure figure;
        figure.bytes = offset_;
        figure.frames = frames_;
        figure.fault = fault_;
        return figure;
    }

private:
    static constexpr std::size_t kWindow = 1u << 20;  // bytes compared per stretch

    // The frame's data: what lies between the prefix and the closing "}.
    std::string_view data_of(std::string_view text) const {
        return text.substr(prefix_.size(), text.size() - std::min(text.size(), prefix_.size() + 2));
    }
    static std::size_t decoded_size(std::string_view data) {
        return data.size() / 4 * 3 - (data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0);
    }

    std::string fault_of(std::string_view text) const {
        if (text.size() < prefix_.size() + 2 || !text.ends_with("\"}")) return "frame does not end with \"}";
        const std::string_view data = data_of(text);
        if (data.size() % 4 != 0) return "data is not padded Base64";
        const std::size_t size = decoded_size(data);
        std::size_t done = 0;  // bytes of the frame compared so far, always whole groups of three
        while (size - done >= 3) {
            const std::size_t at = static_cast<std::size_t>((offset_ + done) % period_size_);
            const std::size_t groups = std::min((size - done) / 3, kWindow / 3);
            const std::string_view encoded = encoded_[at % 3];  // its groups begin where `at` does
            const std::string_view expected = encoded.substr(at / 3 * 4, groups * 4);
            const std::string_view seen = data.substr(done / 3 * 4, groups * 4);
            if (seen != expected) {
                const auto first = std::mismatch(seen.begin(), seen.end(), expected.begin()).first - seen.begin();
                return differs_near(done + static_cast<std::size_t>(first) / 4 * 3);
            }
            done += groups * 3;
        }
        if (done < size) {
            const std::size_t at = static_cast<std::size_t>((offset_ + done) % period_size_);
            const std::string last =
                test_support::reference_base64(std::string_view(repeated_).substr(at, size - done));
            if (data.substr(done / 3 * 4) != last) return differs_near(done);
        }
        return {};
    }
    std::string differs_near(std::size_t done) const {
        return "bytes differ near offset " + std::to_string(offset_ + done);
    }

    const std::string prefix_;
    const std::size_t period_size_;
    std::string repeated_;                // the period repeated, a stretch longer than any compared
    std::array<std::string, 3> encoded_;  // Base64 of the repeated period from its byte 0, 1 and 2
    std::uint64_t offset_ = 0;
    std::uint64_t frames_ = 0;
    std::string fault_;
};

struct Daemon {
    std::string label;
    std::string binary;
    std::unique_ptr<velmora_test::TempDir> dir;  // kept when the run fails, for the daemon's log
    std::unique_ptr<test_support::TandrelProcess> process;
    std::shared_ptr<test_support::TestRelayConnection> conn;
};

void stop_daemon(Daemon& daemon) { daemon.process->stop(std::chrono::seconds(10)); }

// One invocation of the workload's adapter; checks the stdout bytes until its "output_eof".
Figure through_daemon(Daemon& daemon, const Workload& workload, const std::string& id) {
    const std::string prefix = R"({"op":"output","invocation_id":")" + id + R"(","adapter_id":")" + workload.name +
                               R"(","stream":"stdout","data":")";
    FrameChecker checker(workload, prefix);
    // Every thread the daemon has now; the blocking pool's thread is there after the warm-up trial.
    bench::ThreadCounters counters;
    if (counters.ok()) counters.add_process(daemon.process->pid());
    const double cpu_before = process_cpu_seconds(daemon.process->pid());
    const double program_cpu_before = waited_children_cpu_seconds(daemon.process->pid());
    // The relay's thread checks the output frames; the rest comes through to this loop, "output_eof" last.
    daemon.conn->take_texts([&checker](std::string_view text) { return checker.check(text); });
    const auto started = Clock::now();
    daemon.conn->send_text(nlohmann::json{
        {"op", "invoke"},
        {"invocation_id", id},
        {"caller_device", "bench-user"},
        {"room_id", "bench-room"},
        {"adapter_id", workload.name},
        {"prompt", ""}}.dump());
    bool ended = false;
    std::string stray;
    while (!ended) {
        auto text = daemon.conn->next_text(std::chrono::seconds(60));
        if (!text) break;
        auto message = nlohmann::json::parse(*text, nullptr, false);
        if (!message.is_discarded() && message.value("op", "") == "output_eof") ended = true;
        else if (stray.empty()) stray = text->substr(0, 200);
    }
    daemon.conn->take_texts({});  // the relay's thread is done with the checker
    Figure figure = checker.finish();
    if (counters.ok()) {
        const auto counts = counters.read();
        figure.syscalls = static_cast<double>(counts.syscalls);
        figure.wakeups = static_cast<double>(counts.wakeups);
    }
    figure.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu_after = process_cpu_seconds(daemon.process->pid());
    if (cpu_before >= 0 && cpu_after >= 0) figure.cpu_seconds = cpu_after - cpu_before;
    // The daemon has waited for its program before it sends "output_eof".
    const double program_cpu_after = waited_children_cpu_seconds(daemon.process->pid());
    if (program_cpu_before >= 0 && program_cpu_after >= 0)
        figure.program_cpu_seconds = program_cpu_after - program_cpu_before;
    if (!ended && figure.fault.empty()) figure.fault = "no output_eof within 60 s";
    if (!stray.empty() && figure.fault.empty()) figure.fault = "unexpected frame: " + stray;
    if (figure.fault.empty() && figure.bytes != workload.expected) figure.fault = "byte count differs";
    figure.ok = figure.fault.empty();
    return figure;
}

std::optional<Daemon> launch(test_support::TestRelay& relay, std::string label, std::string binary,
                             const std::vector<Workload>& workloads) {
    Daemon daemon{std::move(label), std::move(binary),
                  std::make_unique<velmora_test::TempDir>(fs::temp_directory_path(), "tandrel-pty-bench"), nullptr,
                  nullptr};
    const fs::path log = *daemon.dir / "daemon.log";
    daemon.process = std::make_unique<test_support::TandrelProcess>(test_support::quiet_daemon_launch(
        daemon.binary, write_config(daemon.dir->path(), relay.url(), workloads), log));
    if (!daemon.process->started()) {
        daemon.dir->keep();
        return std::nullopt;
    }
    auto conn = relay.accept(std::chrono::seconds(30));
    if (!conn || !conn->wait_for_op("register", std::chrono::seconds(10))) {
        std::fprintf(stderr, "%s did not register (log: %s)\n", daemon.binary.c_str(), log.c_str());
        stop_daemon(daemon);
        daemon.dir->keep();
        return std::nullopt;
    }
    conn->send_text(R"({"op":"registered","conn_id":1})");
    daemon.conn = std::move(conn);
    return daemon;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The median of each trial's rate over the bare read's in the same round: a load that comes and goes
// touches both sides of a pair alike.
double paired_ratio(const std::vector<Figure>& figures, const std::vector<Figure>& bare) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < figures.size() && i < bare.size(); ++i)
        if (figures[i].ok && bare[i].mib_per_s() > 0) ratios.push_back(figures[i].mib_per_s() / bare[i].mib_per_s());
    return median(std::move(ratios));
}

Figure best_of(const std::vector<Figure>& figures) {
    Figure best;
    for (const auto& f : figures)
        if (f.ok && (!best.ok || f.mib_per_s() > best.mib_per_s())) best = f;
    if (!best.ok && !figures.empty()) best = figures.front();
    std::vector<double> cpu;
    for (const auto& f : figures)
        if (f.ok && f.cpu_seconds >= 0) cpu.push_back(f.cpu_per_gib());
    // So that cpu_per_gib() gives the median.
    if (!cpu.empty()) best.cpu_seconds = median(std::move(cpu)) * static_cast<double>(best.bytes) / kGiB;
    // Likewise the counts: per_mib() of the best gives the median per MiB of the runs.
    std::vector<double> syscalls, wakeups;
    for (const auto& f : figures) {
        if (!f.ok || f.syscalls < 0) continue;
        syscalls.push_back(f.per_mib(f.syscalls));
        wakeups.push_back(f.per_mib(f.wakeups));
    }
    const double mib = static_cast<double>(best.bytes) / kMiB;
    best.syscalls = syscalls.empty() ? -1 : median(std::move(syscalls)) * mib;
    best.wakeups = wakeups.empty() ? -1 : median(std::move(wakeups)) * mib;
    return best;
}

// The median share of a trial's time that the writing program spent on a CPU.
double program_busy(const std::vector<Figure>& figures) {
    std::vector<double> shares;
    for (const auto& f : figures)
        if (f.ok && f.program_cpu_seconds >= 0 && f.seconds > 0) shares.push_back(f.program_cpu_seconds / f.seconds);
    return median(std::move(shares));
}

void print_run(const std::string& what, const Figure& figure) {
    std::printf("  %-28s %8.1f MiB/s  %llu bytes in %.2f s", what.c_str(), figure.mib_per_s(),
                static_cast<unsigned long long>(figure.bytes), figure.seconds);
    if (figure.frames > 0)
        std::printf(", %llu frames (%.0f bytes each)", static_cast<unsigned long long>(figure.frames),
                    static_cast<double>(figure.bytes) / static_cast<double>(figure.frames));
    if (figure.cpu_seconds >= 0)
        std::printf(", %s CPU %.2f s", figure.frames > 0 ? "daemon" : "reader", figure.cpu_seconds);
    if (figure.program_cpu_seconds >= 0) std::printf(", program CPU %.2f s", figure.program_cpu_seconds);
    if (figure.syscalls >= 0)
        std::printf(", %.0f syscalls and %.0f wake-ups per MiB", figure.per_mib(figure.syscalls),
                    figure.per_mib(figure.wakeups));
    if (!figure.ok) std::printf("  FAILED: %s", figure.fault.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

struct Options {
    std::string binary = TANDREL_BIN;
    std::optional<std::string> baseline;
    std::string workload = "both";
    std::uint64_t bytes = 268435456ull;
    int runs = 3;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--baseline" || arg == "--workload") && i + 1 < argc) {
            (arg == "--baseline" ? options.baseline.emplace() : options.workload) = argv[++i];
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else if (positional == 0) {
            options.binary = arg, ++positional;
        } else if (positional == 1) {
            options.bytes = std::strtoull(arg.c_str(), nullptr, 10), ++positional;
        } else if (positional == 2) {
            options.runs = std::max(1, std::atoi(arg.c_str())), ++positional;
        } else {
            return std::nullopt;
        }
    }
    if (options.workload != "zeros" && options.workload != "text" && options.workload != "both") return std::nullopt;
    for (const auto& binary : {std::optional<std::string>(options.binary), options.baseline}) {
        if (binary && !fs::is_regular_file(*binary)) {
            std::fprintf(stderr, "no daemon binary at %s\n", binary->c_str());
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--produce-text")
        return produce_text(std::strtoull(argv[2], nullptr, 10));
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--baseline TANDREL] [--workload zeros|text|both] [TANDREL] [BYTES] [RUNS]\n",
                     argv[0]);
        return 2;
    }
    std::error_code ec;
    const std::string self = fs::canonical("/proc/self/exe", ec).string();
    std::vector<Workload> workloads;
    if (options->workload != "text") workloads.push_back(zeros_workload(options->bytes));
    if (options->workload != "zeros") workloads.push_back(text_workload(self, options->bytes));

    // Registered by hand: the relay's automatic registration parses every frame on its one thread, and
    // would set the pace of the whole measurement. Frames are not kept beyond their check.
    test_support::TestRelayOptions relay_options;
    relay_options.answer_pings = true;
    relay_options.keep_texts = false;
    test_support::TestRelay relay(relay_options);
    std::vector<Daemon> daemons;
    if (auto daemon = launch(relay, "daemon", options->binary, workloads)) daemons.push_back(std::move(*daemon));
    if (options->baseline) {
        if (auto daemon = launch(relay, "baseline daemon", *options->baseline, workloads))
            daemons.push_back(std::move(*daemon));
    }
    if (daemons.size() != (options->baseline ? 2u : 1u)) {
        for (auto& daemon : daemons) {
            stop_daemon(daemon);
            daemon.dir->keep();
        }
        return 1;
    }

    std::printf("pty benchmark: %llu bytes per workload, %d runs, trials interleaved\n",
                static_cast<unsigned long long>(options->bytes), options->runs);
    for (const auto& daemon : daemons) std::printf("  %-16s %s\n", daemon.label.c_str(), daemon.binary.c_str());
    // results[workload][0] is the bare read, then one per daemon.
    std::vector<std::vector<std::vector<Figure>>> results(workloads.size(),
                                                          std::vector<std::vector<Figure>>(1 + daemons.size()));
    int invocation = 0;
    // One trial per daemon that counts for nothing, so that its blocking pool has a thread when the
    // counting starts.
    for (auto& daemon : daemons)
        (void)through_daemon(daemon, workloads.front(), "bench-" + std::to_string(invocation++));
    for (int run = 0; run < options->runs; ++run) {
        for (std::size_t w = 0; w < workloads.size(); ++w) {
            const std::string name = workloads[w].name + " " + std::to_string(run + 1) + ": ";
            results[w][0].push_back(bare_pty(workloads[w]));
            print_run(name + "bare pty read", results[w][0].back());
            for (std::size_t d = 0; d < daemons.size(); ++d) {
                results[w][1 + d].push_back(
                    through_daemon(daemons[d], workloads[w], "bench-" + std::to_string(invocation++)));
                print_run(name + daemons[d].label, results[w][1 + d].back());
            }
        }
    }

    bool all_ok = true;
    std::printf("\n%-8s %-16s %10s %8s %8s %14s %8s %14s %14s %13s %8s %13s %8s\n", "workload", "reader", "MiB/s",
                "/ bare", "paired", "bytes checked", "exact", "CPU s per GiB", "program busy", "syscalls/MiB", "/ bare",
                "wake-ups/MiB", "/ bare");
    for (std::size_t w = 0; w < workloads.size(); ++w) {
        const Figure bare = best_of(results[w][0]);
        std::printf("%-8s %-16s %10.1f %8s %8s %14llu %8s %14.2f %13.0f%% %13.1f %8s %13.1f %8s\n",
                    workloads[w].name.c_str(), "bare pty read", bare.mib_per_s(), "1.00", "1.00",
                    static_cast<unsigned long long>(bare.bytes), "count", bare.cpu_per_gib(),
                    100 * program_busy(results[w][0]), bare.per_mib(bare.syscalls), "1.00", bare.per_mib(bare.wakeups),
                    "1.00");
        all_ok = all_ok && bare.ok;
        std::vector<double> cpu;
        for (std::size_t d = 0; d < daemons.size(); ++d) {
            const Figure figure = best_of(results[w][1 + d]);
            all_ok = all_ok && figure.ok;
            cpu.push_back(figure.cpu_per_gib());
            const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
            std::printf("%-8s %-16s %10.1f %8.2f %8.2f %14llu %8s %14.2f %13.0f%% %13.1f %8.2f %13.1f %8.2f\n",
                        workloads[w].name.c_str(), daemons[d].label.c_str(), figure.mib_per_s(),
                        ratio(figure.mib_per_s(), bare.mib_per_s()), paired_ratio(results[w][1 + d], results[w][0]),
                        static_cast<unsigned long long>(figure.bytes), figure.ok ? "yes" : "NO", figure.cpu_per_gib(),
                        100 * program_busy(results[w][1 + d]), figure.per_mib(figure.syscalls),
                        ratio(figure.per_mib(figure.syscalls), bare.per_mib(bare.syscalls)),
                        figure.per_mib(figure.wakeups),
                        ratio(figure.per_mib(figure.wakeups), bare.per_mib(bare.wakeups)));
        }
        if (cpu.size() == 2 && cpu[1] > 0)
            std::printf("%-8s daemon CPU per GiB / baseline's: %.2f\n", workloads[w].name.c_str(), cpu[0] / cpu[1]);
    }
    std::printf(
        "target: a daemon's system calls per MiB at most 1.30x the bare read's (wake-ups count what its\n"
        "threads made runnable: the writing program, as for the bare read, and each other)\n");
    for (auto& daemon : daemons) stop_daemon(daemon);
    relay.stop();
    if (!all_ok)
        for (auto& daemon : daemons) daemon.dir->keep();
    return all_ok ? 0 : 1;
}
