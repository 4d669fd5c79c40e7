// Throughput and latency of the invocation pipeline, end to end: the real daemon binary, connected to a
// loopback relay run by this program, answers "invoke" messages for the echo-builtin adapter (trust
// "auto"). Two daemons run side by side, one with its audit database on a disk, one on tmpfs; each gets
// 1,000 invocations one at a time, then 1,000 with 32 in flight, the two daemons taking turns in rounds
// of 200. Prints per
// run invocations per second, p50/p99 latency from "invoke" sent to "output_eof" received and the audit
// rows written against the invocations answered, then the disk/tmpfs ratios and each daemon's peak RSS.
// Beside the disk run, neighbour processes keep writing synchronously to the same disk (as a looping
// `dd bs=1M count=16 oflag=dsync`), as on a shared machine where flushes are slow. In the same rounds the
// disk's own floor is timed: a bare 16 KiB write and flush of a file beside the audit file (what one
// commit of one row writes to the log), each after a pause of random length, as an invocation comes at
// any moment of the neighbour's own write and flush (back to back, the writes fall into step with the
// neighbour's and miss the wait behind its flush that a commit mostly pays). No invocation with a
// durable row can beat that floor.
//
//   pipeline_bench [--disk DIR] [--tmpfs DIR] [--neighbours N] [path/to/tandrel] [invocations]
//
// A number is the count of invocations per run, anything else the daemon binary.
// --disk: where the disk daemon's files go (default /var/tmp); --tmpfs: the same for the other (default
// /dev/shm); --neighbours: how many synchronous writers (default 1; 0 for none).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "support/daemon_child.hpp"
#include "support/process_probe.hpp"
#include "support/sync_write_neighbour.hpp"
#include "support/test_relay.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tandrel::test_support::in_memory_file_system;
using tandrel::test_support::quiet_daemon_launch;
using tandrel::test_support::SyncWriteNeighbour;
using tandrel::test_support::TandrelProcess;
using tandrel::test_support::TestRelay;
using tandrel::test_support::TestRelayConnection;
using tandrel::test_support::TestRelayOptions;

std::string toml_string(const std::string& text) { return nlohmann::json(text).dump(); }

fs::path write_config(const fs::path& dir, const std::string& relay_url) {
    const fs::path path = dir / "tandrel.toml";
    std::ofstream out(path);
    out << "relay_url = " << toml_string(relay_url) << "\n"
        << "auth_token = \"bench-token\"\n"
        << "device_id = \"bench-device\"\n"
        << "device_name = \"bench\"\n"
        << "join_rooms = [\"bench-room\"]\n\n"
        << "[[adapter]]\n"
        << "id = \"echo-builtin\"\n"
        << "kind = \"builtin\"\n"
        << "trust_scope = \"auto\"\n\n"
        << "[gate]\n"
        << "allowed_paths = [" << toml_string(dir.string())
        << "]\n"
        // Far above what the run sends, so that the limiter admits every invocation.
        << "rate_per_min = 1000000\n"
        << "audit_db = " << toml_string((dir / "audit.db").string()) << "\n";
    return path;
}

// The caller device names the batch, so that its audit rows can be counted apart.
std::string invoke_text(const std::string& id, const std::string& caller) {
    return nlohmann::json{
        {"op", "invoke"},          {"invocation_id", id},          {"caller_device", caller},
        {"room_id", "bench-room"}, {"adapter_id", "echo-builtin"}, {"prompt", "hello from the pipeline benchmark"}}
        .dump();
}

struct RunResult {
    bool complete = false;
    double seconds = 0;
    std::vector<double> latencies_ms;
};

// Sends `total` invocations keeping at most `in_flight` outstanding; each ends at its "output_eof".
// Invocation ids begin with `tag`; `caller` is their caller device.
RunResult run_batch(TestRelayConnection& conn, const std::string& tag, const std::string& caller, int total,
                    int in_flight) {
    RunResult result;
    std::map<std::string, Clock::time_point> sent_at;
    int sent = 0;
    const auto started = Clock::now();
    auto send_next = [&] {
        const std::string id = tag + "-" + std::to_string(sent++);
        sent_at[id] = Clock::now();
        conn.send_text(invoke_text(id, caller));
    };
    while (sent < total && sent < in_flight) send_next();
    while (result.latencies_ms.size() < static_cast<std::size_t>(total)) {
        auto msg = conn.next_json(std::chrono::seconds(30));
        if (!msg) return result;  // the daemon stopped answering
        if (msg->value("op", "") != "output_eof") continue;
        const auto it = sent_at.find(msg->value("invocation_id", ""));
        if (it == sent_at.end()) continue;
        result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
        sent_at.erase(it);
        if (sent < total) send_next();
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    result.complete = true;
    return result;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

// Audit rows per caller device, read once the daemon has closed the database.
std::map<std::string, long> audit_rows_by_caller(const fs::path& file) {
    std::map<std::string, long> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        const char* sql = "SELECT caller, count(*) FROM invocations GROUP BY caller";
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                rows[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = sqlite3_column_int64(s, 1);
            }
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Bare writes and flushes of a file of its own in the disk folder: 16 KiB at a time over a 4 MiB file
// written beforehand, so that, like the audit log after its first checkpoint, it is rewritten in place.
class FlushProbe {
public:
    explicit FlushProbe(const fs::path& folder) : file_(folder / "flush-probe") {
        fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        for (std::size_t offset = 0; offset < kFileSize; offset += kWrite) {
            if (::pwrite(fd_, block_.data(), kWrite, static_cast<off_t>(offset)) != static_cast<ssize_t>(kWrite)) {
                close();
                return;
            }
        }
        if (::fsync(fd_) != 0) close();
    }
    ~FlushProbe() {
        close();
        ::unlink(file_.c_str());
    }
    FlushProbe(const FlushProbe&) = delete;
    FlushProbe& operator=(const FlushProbe&) = delete;

    bool ready() const { return fd_ >= 0; }

    // Times `count` writes, each flushed before the next; false when one fails.
    bool run_round(int count) {
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us_(random_)));
            const auto started = Clock::now();
            if (::pwrite(fd_, block_.data(), kWrite, static_cast<off_t>(offset_)) != static_cast<ssize_t>(kWrite) ||
                ::fdatasync(fd_) != 0)
                return false;
            latencies_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            offset_ = (offset_ + kWrite) % kFileSize;
        }
        return true;
    }
    const std::vector<double>& latencies_ms() const { return latencies_ms_; }

private:
    static constexpr std::size_t kWrite = 16384;
    static constexpr std::size_t kFileSize = 4 << 20;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    fs::path file_;
    int fd_ = -1;
    std::vector<char> block_ = std::vector<char>(kWrite, 'x');
    std::size_t offset_ = 0;
    std::mt19937 random_{20261217};
    std::uniform_int_distribution<int> pause_us_{0, 2000};  // longer than one write and flush of the neighbour
    std::vector<double> latencies_ms_;
};

struct Figures {
    double per_second = 0;
    double p50 = 0, p99 = 0;
    long rows = 0;
};

// One daemon with its relay and its folder, which holds the configuration, the log and the audit database.
class Place {
public:
    Place(std::string name, const fs::path& parent) : name_(std::move(name)), dir_(parent, "tandrel-bench") {
        TestRelayOptions options;
        options.auto_register = true;
        options.answer_pings = true;
        relay_ = std::make_unique<TestRelay>(options);
    }
    ~Place() {
        stop_daemon();
        if (relay_) relay_->stop();
    }

    const std::string& name() const { return name_; }
    const fs::path& dir() const { return dir_.path(); }
    fs::path log_file() const { return dir_ / "daemon.log"; }
    bool in_memory() const { return in_memory_file_system(dir_.path()); }
    void keep_files() { dir_.keep(); }

    bool start(const std::string& binary) {
        if (!relay_) return false;
        daemon_ = std::make_unique<TandrelProcess>(
            quiet_daemon_launch(binary, write_config(dir_.path(), relay_->url()), log_file()));
        if (!daemon_->started()) return false;
        conn_ = relay_->accept(std::chrono::seconds(30));
        if (!conn_ || !conn_->wait_for_op("register", std::chrono::seconds(10))) return false;
        // A short warm-up, so that the first measured invocation does not pay for lazy set-up.
        return run_batch(*conn_, "warmup", "warmup", 20, 4).complete;
    }

    // One round of `count` invocations with `in_flight` outstanding, added to that level's figures.
    bool run_round(int round, int count, int in_flight) {
        const std::string caller = caller_of(in_flight);
        const RunResult r = run_batch(*conn_, caller + "-r" + std::to_string(round), caller, count, in_flight);
        RunResult& sum = results_[in_flight];
        sum.seconds += r.seconds;
        sum.latencies_ms.insert(sum.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
        return r.complete;
    }
    Figures figures(int in_flight) const {
        const RunResult& r = results_.at(in_flight);
        const auto rows = rows_.find(caller_of(in_flight));
        return Figures{static_cast<double>(r.latencies_ms.size()) / r.seconds, percentile(r.latencies_ms, 0.50),
                       percentile(r.latencies_ms, 0.99), rows == rows_.end() ? 0 : rows->second};
    }

    long peak_rss() const { return daemon_ ? tandrel::test_support::status_kib(daemon_->pid(), "VmHWM") : -1; }

    // Stops the daemon, which closes the database, and counts its rows per level.
    void stop_and_count_rows() {
        stop_daemon();
        rows_ = audit_rows_by_caller(dir_ / "audit.db");
    }

private:
    void stop_daemon() {
        if (daemon_) daemon_->stop(std::chrono::seconds(5));
    }

    std::string name_;
    velmora_test::TempDir dir_;
    std::unique_ptr<TestRelay> relay_;
    std::unique_ptr<TandrelProcess> daemon_;
    std::shared_ptr<TestRelayConnection> conn_;
    std::map<int, RunResult> results_;  // per number in flight
    std::map<std::string, long> rows_;  // audit rows per caller device

    static std::string caller_of(int in_flight) { return "c" + std::to_string(in_flight); }
};

struct Options {
    std::string binary = TANDREL_BIN;
    int total = 1000;
    fs::path disk = "/var/tmp";
    fs::path tmpfs = "/dev/shm";
    int neighbours = 1;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--disk" && has_value) options.disk = argv[++i];
        else if (arg == "--tmpfs" && has_value) options.tmpfs = argv[++i];
        else if (arg == "--neighbours" && has_value) options.neighbours = std::max(0, std::atoi(argv[++i]));
        else if (arg.starts_with("--")) return std::nullopt;
        else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
            options.total = std::max(1, std::atoi(arg.c_str()));
        } else options.binary = arg;
    }
    return options;
}

void print_figures(const std::string& place, int in_flight, const Figures& f, int total) {
    std::printf("  %-5s in flight %2d: %8.0f invocations/s   p50 %8.3f ms   p99 %8.3f ms   audit rows %ld of %d\n",
                place.c_str(), in_flight, f.per_second, f.p50, f.p99, f.rows, total);
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: pipeline_bench [--disk DIR] [--tmpfs DIR] [--neighbours N] [tandrel] [invocations]\n");
        return 2;
    }
    const int total = options->total;
    Place disk("disk", options->disk), tmpfs("tmpfs", options->tmpfs);
    for (const Place* place : {&disk, &tmpfs}) {
        if (place->dir().empty()) {
            std::fprintf(stderr, "cannot make a folder for the %s run\n", place->name().c_str());
            return 1;
        }
    }
    if (disk.in_memory()) std::fprintf(stderr, "note: %s is not on a disk\n", options->disk.c_str());
    if (!tmpfs.in_memory()) std::fprintf(stderr, "note: %s is not tmpfs\n", options->tmpfs.c_str());
    SyncWriteNeighbour neighbour(disk.dir(), options->neighbours);
    FlushProbe flushes(disk.dir());
    if (!flushes.ready()) {
        std::fprintf(stderr, "cannot write a file in %s\n", disk.dir().c_str());
        return 1;
    }

    for (Place* place : {&disk, &tmpfs}) {
        if (!place->start(options->binary)) {
            std::fprintf(stderr, "the %s daemon did not start and register (log: %s)\n", place->name().c_str(),
                         place->log_file().c_str());
            place->keep_files();
            return 1;
        }
    }

    std::printf("pipeline benchmark: %d invocations of echo-builtin (trust auto) per run\n", total);
    std::printf("audit file on disk in %s, on tmpfs in %s; %zu synchronous-write neighbour(s) on the disk\n",
                disk.dir().c_str(), tmpfs.dir().c_str(), neighbour.running());
    std::printf("load average before: %s\n", load_average().c_str());
    constexpr int kInFlight[] = {1, 32};
    // The two daemons take turns in short rounds, so that both see the same machine even as its load moves.
    constexpr int kRounds = 5;
    for (const int in_flight : kInFlight) {
        for (int round = 0; round < kRounds; ++round) {
            const int count = total / kRounds + (round < total % kRounds ? 1 : 0);
            for (Place* place : {&disk, &tmpfs}) {
                if (place->run_round(round, count, in_flight)) continue;
                std::fprintf(stderr, "%s, in flight %d: not every invocation ended (log: %s)\n", place->name().c_str(),
                             in_flight, place->log_file().c_str());
                place->keep_files();
                return 1;
            }
            if (in_flight == 1 && !flushes.run_round(count)) {
                std::fprintf(stderr, "a bare write and flush in %s failed\n", disk.dir().c_str());
                return 1;
            }
        }
    }
    std::printf("load average after:  %s\n", load_average().c_str());
    const long disk_rss = disk.peak_rss(), tmpfs_rss = tmpfs.peak_rss();
    std::map<std::pair<std::string, int>, Figures> figures;
    for (Place* place : {&disk, &tmpfs}) {
        place->stop_and_count_rows();
        for (const int in_flight : kInFlight) figures[{place->name(), in_flight}] = place->figures(in_flight);
    }

    for (const int in_flight : kInFlight) {
        for (const Place* place : {&disk, &tmpfs}) {
            print_figures(place->name(), in_flight, figures[{place->name(), in_flight}], total);
        }
    }
    std::printf("disk/tmpfs:\n");
    for (const int in_flight : kInFlight) {
        const Figures& d = figures[{"disk", in_flight}];
        const Figures& t = figures[{"tmpfs", in_flight}];
        std::printf("  in flight %2d: invocations/s %.2f (%.0f/%.0f)   p50 %.2fx (%.3f/%.3f ms)   p99 %.2fx\n",
                    in_flight, d.per_second / t.per_second, d.per_second, t.per_second, d.p50 / t.p50, d.p50, t.p50,
                    d.p99 / t.p99);
    }
    const double flush_p50 = percentile(flushes.latencies_ms(), 0.50);
    const double tmpfs_p50 = figures[{"tmpfs", 1}].p50;
    std::printf(
        "bare 16 KiB write and flush on the disk at random moments, in the same rounds: "
        "p50 %.3f ms   p99 %.3f ms\n",
        flush_p50, percentile(flushes.latencies_ms(), 0.99));
    std::printf(
        "  in flight 1, a durable row costs the tmpfs p50 and one flush: the p50 ratio can hardly go below "
        "%.2fx ((%.3f + %.3f)/%.3f ms)\n",
        tmpfs_p50 > 0 ? (tmpfs_p50 + flush_p50) / tmpfs_p50 : 0, tmpfs_p50, flush_p50, tmpfs_p50);
    std::printf("targets: in flight 32 invocations/s ratio >= 0.5; in flight 1 p50 ratio <= 3\n");
    std::printf("daemon peak RSS (VmHWM): disk %ld KiB, tmpfs %ld KiB\n", disk_rss, tmpfs_rss);

    int exit_code = 0;
    for (const auto& [key, f] : figures) {
        if (f.rows != total) {
            std::fprintf(stderr, "%s, in flight %d: %ld audit rows for %d invocations\n", key.first.c_str(), key.second,
                         f.rows, total);
            exit_code = 1;
        }
    }
    return exit_code;
}
