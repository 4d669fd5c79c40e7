// The floor of the invocation pipeline: what answering an "invoke" costs at the least. One thread
// connects to the relay as the daemon does, registers, and answers each "invoke" with the two frames the
// echo built-in sends ("output" with the prompt and a newline on "stdout", then "output_eof" "done"),
// after inserting one audit row per invocation into a SQLite file in write-ahead-log mode with
// synchronous=FULL, the rows of the invocations read together committed in one transaction, so that
// they share one flush. No gate, no adapter, no threads to hand work to: the daemon's cost is the
// difference.
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

namespace tandrel::bench {

class FloorClient {
public:
    // Connects to ws://127.0.0.1:`port``path`, sends "register" and answers until destroyed; the audit file
    // is created with the daemon's schema. Null when the file or the connection cannot be set up (the reason
    // on stderr).
    static std::unique_ptr<FloorClient> start(std::uint16_t port, const std::string& path,
                                              const std::filesystem::path& audit_file);
    ~FloorClient();
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;

private:
    FloorClient(int fd, sqlite3* db, sqlite3_stmt* insert) : fd_(fd), db_(db), insert_(insert) {}
    void serve();

    int fd_;
    sqlite3* db_;
    sqlite3_stmt* insert_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tandrel::bench
