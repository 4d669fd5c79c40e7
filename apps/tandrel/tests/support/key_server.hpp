// A small HTTP/1.1 server on 127.0.0.1 standing in for the account server's key listing. Written on
// plain Asio sockets, not on the client's HTTP library, so that it does not share the client's faults.
// Each connection serves one request and is closed.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::test_support {

struct KeyServerReply {
    std::string status = "200 OK";     // code and reason phrase
    std::vector<std::string> headers;  // extra "Name: value" lines
    std::string body;
    bool content_length = true;          // false: the body ends when the connection closes
    std::optional<std::string> raw;      // sent instead of a well-formed answer
    std::chrono::milliseconds delay{0};  // before anything is sent

    static KeyServerReply answer(std::string status, std::string body = {}) {
        KeyServerReply r;
        r.status = std::move(status);
        r.body = std::move(body);
        return r;
    }
    static KeyServerReply ok(std::string body) { return answer("200 OK", std::move(body)); }
    static KeyServerReply garbage(std::string bytes) {
        KeyServerReply r;
        r.raw = std::move(bytes);
        return r;
    }
    KeyServerReply without_length() && {
        content_length = false;
        return std::move(*this);
    }
    KeyServerReply with_header(std::string line) && {
        headers.push_back(std::move(line));
        return std::move(*this);
    }
    KeyServerReply after(std::chrono::milliseconds wait) && {
        delay = wait;
        return std::move(*this);
    }
};

class KeyServer {
public:
    using Handler = std::function<KeyServerReply(const std::string& target)>;
    explicit KeyServer(Handler handler);
    ~KeyServer();
    KeyServer(const KeyServer&) = delete;
    KeyServer& operator=(const KeyServer&) = delete;

    std::uint16_t port() const;
    std::string base() const;                  // "http://127.0.0.1:<port>"
    std::vector<std::string> targets() const;  // request targets, in arrival order
    int connections() const;

    // The JSON answer listing these keys.
    static std::string keys_body(const std::vector<std::string>& keys);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tandrel::test_support
