// A loopback update server for the window's tests, on plain sockets, one thread per
// connection. Each path has an answer: sent whole; held back, the request taken and
// never answered; or sent in two parts, the headers (with the whole length) and the
// body's first part at once, and the rest, or for a cut answer nothing more (the
// connection closes), once the test releases it or a time limit has passed.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell_test {

class UpdateServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        bool held = false;                      // never answered
        std::size_t first = std::string::npos;  // bytes of the body sent before the release
        bool cut = false;                       // after the release the connection just closes
    };

    explicit UpdateServer(std::chrono::seconds release_limit = std::chrono::seconds(10));
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set(const std::string& path, Answer answer);
    // Lets the second parts go out.
    void release();
    // Whether a second part went out because the time limit passed, not on release().
    bool released_by_time_limit() const;
    // The paths asked for so far, in order.
    std::vector<std::string> requests() const;

private:
    void accept_loop();
    void serve(int fd);
    void send_all(int fd, const std::string& bytes);

    int listener_ = -1;
    int port_ = 0;
    std::chrono::seconds release_limit_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool released_ = false;
    bool by_time_limit_ = false;
    bool stopping_ = false;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace shell_test
