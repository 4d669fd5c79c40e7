// What each configured adapter costs the daemon's start: the real daemon binary starts with 1, 20 and
// 200 HTTP adapters, and with as many WebSocket adapters, each against a loopback relay run by this
// program. Per run it prints the time from the start of the program to its "register" frame at the relay
// (the adapters are all built by then) and the daemon's resident set size then; each figure is the
// median of a few starts. Then, per kind, what each adapter beyond the first adds: (figure at 200 -
// figure at 1) / 199, beside the target for an HTTP adapter (1 ms and 64 kB) and the HTTP/WebSocket
// ratio. The services the adapters name are never called: an adapter costs its start alone.
//
//   startup_bench [path/to/tandrel] [starts per figure]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "support/daemon_child.hpp"
#include "support/process_probe.hpp"
#include "support/test_relay.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tandrel::test_support::quiet_daemon_launch;
using tandrel::test_support::TandrelProcess;
using tandrel::test_support::TestRelay;

constexpr int kCounts[] = {1, 20, 200};
constexpr double kTargetMsPerAdapter = 1.0;
constexpr double kTargetKbPerAdapter = 64.0;

struct Kind {
    const char* name;
    const char* table;   // the adapter kind in the configuration
    const char* scheme;  // of the service address
};
constexpr Kind kKinds[] = {{"HTTP", "http", "http"}, {"WebSocket", "ws", "ws"}};

fs::path write_config(const fs::path& dir, const std::string& relay_url, const Kind& kind, int count,
                      std::uint16_t service_port) {
    const fs::path path = dir / "tandrel.toml";
    std::ofstream out(path);
    out << "relay_url = \"" << relay_url << "\"\nauth_token = \"bench-token\"\ndevice_id = \"bench-device\"\n\n"
        << "[gate]\naudit_db = \"" << (dir / "audit.db").string() << "\"\n\n";
    for (int i = 0; i < count; ++i) {
        out << "[[adapter]]\nid = \"a" << i << "\"\nkind = \"" << kind.table << "\"\nurl = \"" << kind.scheme
            << "://127.0.0.1:" << service_port << "/v1\"\n\n";
    }
    return path;
}

struct Start {
    bool registered = false;
    double ms = 0;
    long rss_kib = -1;
};

Start start_once(const std::string& binary, const Kind& kind, int count) {
    velmora_test::TempDir dir;
    TestRelay relay;
    const auto config = write_config(dir.path(), relay.url(), kind, count, tandrel::test_support::unused_port());
    const auto started = Clock::now();
    TandrelProcess daemon(quiet_daemon_launch(binary, config, dir / "daemon.log"));
    Start result;
    auto conn = relay.accept(60s);
    if (!conn || !conn->wait_for_op("register", 60s)) return result;
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    result.rss_kib = tandrel::test_support::status_kib(daemon.pid(), "VmRSS");
    result.registered = true;
    conn->send_text(R"({"op":"registered","conn_id":1})");
    daemon.stop(5s);
    return result;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figure {
    double ms = 0;
    double rss_kib = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string binary = TANDREL_BIN;
    int starts = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!arg.empty() && std::all_of(arg.begin(), arg.end(), ::isdigit))
            starts = std::max(1, std::atoi(arg.c_str()));
        else binary = arg;
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) std::printf("load average before: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("%-10s %9s %14s %14s   (median of %d starts)\n", "adapters", "count", "to register", "RSS", starts);

    Figure per_adapter[2];
    Figure at_most[2];
    for (int k = 0; k < 2; ++k) {
        const Kind& kind = kKinds[k];
        Figure at[3];
        for (int c = 0; c < 3; ++c) {
            std::vector<double> ms, rss;
            for (int s = 0; s < starts; ++s) {
                const Start one = start_once(binary, kind, kCounts[c]);
                if (!one.registered) {
                    std::fprintf(stderr, "%s x%d: the daemon never registered\n", kind.name, kCounts[c]);
                    return 1;
                }
                ms.push_back(one.ms);
                rss.push_back(static_cast<double>(one.rss_kib));
            }
            at[c] = {median(ms), median(rss)};
            std::printf("%-10s %9d %11.1f ms %11.0f KiB\n", kind.name, kCounts[c], at[c].ms, at[c].rss_kib);
        }
        per_adapter[k] = {(at[2].ms - at[0].ms) / 199.0, (at[2].rss_kib - at[0].rss_kib) / 199.0};
        at_most[k] = at[2];
    }
    std::printf("\neach adapter beyond the first:\n");
    for (int k = 0; k < 2; ++k) {
        std::printf("  %-10s %8.3f ms %8.1f KiB\n", kKinds[k].name, per_adapter[k].ms, per_adapter[k].rss_kib);
    }
    std::printf("  HTTP target %6.3f ms %8.1f kB  -> %s\n", kTargetMsPerAdapter, kTargetKbPerAdapter,
                per_adapter[0].ms <= kTargetMsPerAdapter && per_adapter[0].rss_kib * 1.024 <= kTargetKbPerAdapter
                    ? "met"
                    : "missed");
    std::printf("  HTTP/WebSocket at 200 adapters: %.2fx the time, %.2fx the memory\n", at_most[0].ms / at_most[1].ms,
                at_most[0].rss_kib / at_most[1].rss_kib);
    if (getloadavg(load, 3) > 0) std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
