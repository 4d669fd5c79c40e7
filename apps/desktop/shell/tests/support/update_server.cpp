/*
 * Serves canned HTTP answers on the loopback interface, with one thread that accepts and one for
 * each connection. A request's path picks its answer, which may go out whole, be held without a
 * reply, or pause part way until release(), the time limit or the shutdown. mu_ guards the state
 * these threads share with the test, and changed_ wakes the waiting ones.
 */
#include "support/update_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace shell_test {

UpdateServer::UpdateServer(std::chrono::seconds release_limit) : release_limit_(release_limit) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    // The port was left at 0 for bind, so the system picks a free one, and getsockname tells
    // which.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: stopping_ wakes the paused threads, and the shutdowns wake those blocked in
// recv, send or accept. Once the acceptor is joined, threads_ can no longer grow and is gone
// through without the lock. Descriptors are closed last, so no thread is left using a number that
// has been given out again.
UpdateServer::~UpdateServer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
}

void UpdateServer::set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
}

// The release is lasting: later answers with a split body no longer pause.
void UpdateServer::release() {
    {
        std::lock_guard lock(mu_);
        released_ = true;
    }
    changed_.notify_all();
}

bool UpdateServer::released_by_time_limit() const {
    std::lock_guard lock(mu_);
    return by_time_limit_;
}

std::vector<std::string> UpdateServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void UpdateServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        // A connection accepted during the shutdown came too late for the destructor's pass over
        // connections_, so it is closed here.
        if (stopping_) {
            ::close(fd);
            return;
        }
        connections_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void UpdateServer::send_all(int fd, const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
        // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE
        // that would end the test program.
        const auto n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void UpdateServer::serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first_line = request.substr(0, request.find("\r\n"));
    // The 4 skips "GET ". For "GET /a?x=1 HTTP/1.1" the last space is at 10, so 6 characters are
    // taken, "/a?x=1", and the path becomes "/a".
    const auto target = first_line.size() > 4 ? first_line.substr(4, first_line.rfind(' ') - 4) : "";
    const auto path = target.substr(0, target.find('?'));
    Answer a{404, "", false, std::string::npos, false};
    {
        std::lock_guard lock(mu_);
        requests_.push_back(path);
        if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    std::unique_lock lock(mu_);
    if (a.held) {
        // Only the shutdown ends this wait; release() does not.
        changed_.wait(lock, [&] { return stopping_; });
        return;
    }
    lock.unlock();
    const auto head = "HTTP/1.1 " + std::to_string(a.status) +
                      " X\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Length: " +
                      std::to_string(a.body.size()) + "\r\n\r\n";
    // Content-Length names the whole body even when only a part follows: with 10 bytes and first
    // at 4, 4 go out now and 6 after the pause. With cut set those 6 are left out, and the client
    // sees the body end early.
    const auto first = std::min(a.first, a.body.size());
    send_all(fd, head + a.body.substr(0, first));
    if (first < a.body.size()) {
        lock.lock();
        if (!changed_.wait_for(lock, release_limit_, [&] { return released_ || stopping_; })) by_time_limit_ = true;
        lock.unlock();
        if (!a.cut) send_all(fd, a.body.substr(first));
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace shell_test
