// CPU cost of a streamed reply whose event never ends, as a hostile or broken service may send it: one
// server-sent event opened and added to in 16 KiB pieces until the body ends. The cost must grow with
// the bytes, not with their square. For each size, side by side:
//   - the real HTTP adapter in streaming mode against a loopback service sending the pieces a millisecond
//     apart: the process's CPU time (the adapter, and the service's thread writing the pieces);
//   - the splitter fed the same pieces, and a caller that splits the whole unfinished tail again at every
//     piece (as the adapter once did): each one's CPU time on this thread (the least of three runs), and
//     their ratio.
// "/ smallest" is each figure's CPU time per MB against the smallest size's: near 1 when the cost is
// linear, near the size ratio when it is quadratic.
//
// Two workloads: one long line ("data: xxx…") and many short lines ("data: x\n" over and over, one
// event that no blank line ends).
//
//   stream_bench [MB...]        (default: 1 2 4)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapter/http.hpp"
#include "adapter/stream_format.hpp"
#include "net/http_client.hpp"
#include "support/adapter_run.hpp"
#include "support/http_script_server.hpp"

namespace {

using namespace tandrel;
using namespace std::chrono_literals;
using test_support::HttpScript;
using test_support::HttpStep;

constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr double kMB = 1024.0 * 1024.0;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Workload {
    const char* name;
    std::string opening;  // the event's start
    std::string filler;   // repeated until the size is reached
};

// `bytes` of one unfinished event.
std::string unfinished_event(const Workload& workload, std::size_t bytes) {
    std::string body = workload.opening;
    while (body.size() < bytes) body += workload.filler;
    body.resize(bytes);
    return body;
}

std::vector<std::string_view> pieces_of(std::string_view body) {
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < body.size(); at += kChunkBytes) pieces.push_back(body.substr(at, kChunkBytes));
    return pieces;
}

// The chunked answer: the event's pieces a millisecond apart, then the end of the body.
HttpScript chunked_script(std::string_view body) {
    HttpScript script{HttpStep::send(test_support::chunked_head())};
    for (std::string_view piece : pieces_of(body)) {
        script.push_back(HttpStep::send(test_support::chunk(piece)));
        script.push_back(HttpStep::delay(1ms));
    }
    script.push_back(HttpStep::send(std::string(test_support::kLastChunk)));
    return script;
}

// Thread CPU seconds of the splitter fed piece by piece; negative when something was cut off.
double split_piecewise(std::string_view body) {
    const double before = thread_cpu_seconds();
    StreamSplitter splitter(StreamFormat::OpenAiSse);
    std::size_t payloads = 0;
    for (std::string_view piece : pieces_of(body)) payloads += splitter.feed(piece).payloads.size();
    const double cpu = thread_cpu_seconds() - before;
    return payloads == 0 && splitter.rest().size() == body.size() ? cpu : -1;
}

// The same with the whole unfinished tail split again at every piece.
double split_tail_again(std::string_view body) {
    const double before = thread_cpu_seconds();
    std::string buffer;
    std::size_t payloads = 0;
    for (std::string_view piece : pieces_of(body)) {
        buffer += piece;
        StreamSplit split = split_stream_chunks(buffer, StreamFormat::OpenAiSse);
        buffer = std::move(split.rest);
        payloads += split.payloads.size();
    }
    const double cpu = thread_cpu_seconds() - before;
    return payloads == 0 && buffer.size() == body.size() ? cpu : -1;
}

// The least of three runs, as the least disturbed by other load; negative when one failed.
double least_of_three(double (*measure)(std::string_view), std::string_view body) {
    double least = measure(body);
    for (int i = 0; i < 2 && least >= 0; ++i) {
        const double again = measure(body);
        least = again < 0 ? again : std::min(least, again);
    }
    return least;
}

// CPU seconds of one streamed run, or a negative figure when it did not end as a stream ends.
double run_adapter_once(std::string_view body) {
    const HttpScript script = chunked_script(body);
    test_support::ScriptedHttpServer service([&script](const test_support::RecordedRequest&) { return script; });
    HttpAdapterSettings settings;
    settings.id = "bench";
    settings.url = service.url("/stream");
    settings.body_template = R"({"prompt":{prompt}})";
    settings.response_path = "response";
    settings.streaming =
        HttpStreamSettings{StreamFormat::OpenAiSse, std::string(default_stream_path(StreamFormat::OpenAiSse))};
    net::HttpClientOptions options;
    options.total_timeout = 600s;
    auto client = net::HttpClient::create(options);
    if (!client) return -1;
    const HttpAdapter adapter(settings, *client);
    const double before = process_cpu_seconds();
    const auto run = test_support::run_adapter(adapter, "p");
    const double cpu = process_cpu_seconds() - before;
    // Nothing completes, so the run writes only its closing line feed.
    if (!run.result || run.out() != "\n") return -1;
    return cpu;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<double> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atof(argv[i]));
    if (sizes.empty()) sizes = {1, 2, 4};
    const std::vector<Workload> workloads = {
        {"one line", "data: ", "x"},
        {"lines", "", "data: x\n"},
    };
    std::printf("stream benchmark: one unfinished server-sent event in %zu-byte pieces\n", kChunkBytes);
    std::printf("%-9s %5s | %-22s | %-22s | %-22s | %s\n", "", "", "HTTP adapter", "splitter", "tail split again",
                "again / splitter");
    std::printf("%-9s %5s | %10s %11s | %10s %11s | %10s %11s |\n", "workload", "MB", "CPU s", "/ smallest", "CPU s",
                "/ smallest", "CPU s", "/ smallest");
    for (const auto& workload : workloads) {
        double first[3] = {0, 0, 0};
        for (const double mb : sizes) {
            const std::string body = unfinished_event(workload, static_cast<std::size_t>(mb * kMB));
            const double cpu[3] = {run_adapter_once(body), least_of_three(split_piecewise, body),
                                   least_of_three(split_tail_again, body)};
            if (cpu[0] < 0 || cpu[1] < 0 || cpu[2] < 0) {
                std::printf("%-9s %5.1f  FAILED: something was cut off the unfinished event\n", workload.name, mb);
                return 1;
            }
            double scaled[3];
            for (int i = 0; i < 3; ++i) {
                if (first[i] == 0) first[i] = std::max(cpu[i], 1e-9) / mb;
                scaled[i] = cpu[i] / mb / first[i];
            }
            std::printf("%-9s %5.1f | %10.3f %11.2f | %10.4f %11.2f | %10.4f %11.2f | %10.1f\n", workload.name, mb,
                        cpu[0], scaled[0], cpu[1], scaled[1], cpu[2], scaled[2], cpu[2] / std::max(cpu[1], 1e-9));
        }
    }
    return 0;
}
