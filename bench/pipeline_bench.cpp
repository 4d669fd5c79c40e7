// Throughput and latency of the invocation pipeline, end to end: the real daemon binary, connected to a
// loopback relay run by this program, answers "invoke" messages for the echo-builtin adapter (trust
// "auto"). Sends 1,000 invocations one at a time, then 1,000 with 32 in flight, and prints invocations
// per second, p50/p99 latency from "invoke" sent to "output_eof" received, and the daemon's peak RSS.
//
//   pipeline_bench [path/to/tandrel] [invocations]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon_child.hpp"
#include "support/test_relay.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tandrel::testing::quiet_daemon_launch;
using tandrel::testing::TandrelProcess;
using tandrel::testing::TestRelay;
using tandrel::testing::TestRelayConnection;
using tandrel::testing::TestRelayOptions;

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
        << "allowed_paths = [" << toml_string(dir.string()) << "]\n"
        // Far above what the run sends, so that the limiter admits every invocation.
        << "rate_per_min = 1000000\n"
        << "audit_db = " << toml_string((dir / "audit.db").string()) << "\n";
    return path;
}

// Peak resident set size in KiB, from /proc/<pid>/status.
long peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::string invoke_text(const std::string& id) {
    return nlohmann::json{{"op", "invoke"},
                          {"invocation_id", id},
                          {"caller_device", "bench-user"},
                          {"room_id", "bench-room"},
                          {"adapter_id", "echo-builtin"},
                          {"prompt", "hello from the pipeline benchmark"}}
        .dump();
}

struct RunResult {
    bool complete = false;
    double seconds = 0;
    std::vector<double> latencies_ms;
};

// Sends `total` invocations keeping at most `in_flight` outstanding; each ends at its "output_eof".
RunResult run_batch(TestRelayConnection& conn, const std::string& tag, int total, int in_flight) {
    RunResult result;
    std::map<std::string, Clock::time_point> sent_at;
    int sent = 0;
    const auto started = Clock::now();
    auto send_next = [&] {
        const std::string id = tag + "-" + std::to_string(sent++);
        sent_at[id] = Clock::now();
        conn.send_text(invoke_text(id));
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

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : TANDREL_BIN;
    const int total = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;

    // The audit database lives here too: TMPDIR chooses the file system whose sync cost is measured.
    std::string pattern = (fs::temp_directory_path() / "tandrel-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;

    TestRelayOptions options;
    options.auto_register = true;
    options.answer_pings = true;
    TestRelay relay(options);
    const fs::path config = write_config(dir, relay.url());
    TandrelProcess daemon(quiet_daemon_launch(binary, config, dir / "daemon.log"));
    if (!daemon.started()) {
        std::fprintf(stderr, "cannot start %s\n", binary.c_str());
        return 1;
    }

    int exit_code = 0;
    auto conn = relay.accept(std::chrono::seconds(30));
    if (!conn || !conn->wait_for_op("register", std::chrono::seconds(10))) {
        std::fprintf(stderr, "the daemon did not register with the relay (log: %s)\n", (dir / "daemon.log").c_str());
        exit_code = 1;
    } else {
        // A short warm-up, so that the first measured invocation does not pay for lazy set-up.
        run_batch(*conn, "warmup", 20, 4);
        std::printf("pipeline benchmark: %d invocations of echo-builtin (trust auto) per run\n", total);
        for (const int in_flight : {1, 32}) {
            const RunResult r = run_batch(*conn, "c" + std::to_string(in_flight), total, in_flight);
            if (!r.complete) {
                std::fprintf(stderr, "in flight %d: only %zu of %d invocations ended (log: %s)\n", in_flight,
                             r.latencies_ms.size(), total, (dir / "daemon.log").c_str());
                exit_code = 1;
                break;
            }
            std::printf("in flight %2d: %8.0f invocations/s   p50 %7.3f ms   p99 %7.3f ms\n", in_flight,
                        total / r.seconds, percentile(r.latencies_ms, 0.50), percentile(r.latencies_ms, 0.99));
        }
        std::printf("daemon peak RSS (VmHWM): %ld KiB\n", peak_rss_kib(daemon.pid()));
    }

    daemon.stop(std::chrono::seconds(5));
    relay.stop();
    std::error_code ignored;
    if (exit_code == 0) fs::remove_all(dir, ignored);
    return exit_code;
}
