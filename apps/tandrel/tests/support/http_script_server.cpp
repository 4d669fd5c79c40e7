/*
 * Listens on the loopback address with one acceptor thread and gives each connection a worker
 * thread: an optional TLS handshake, one request read whole and recorded, then the handler's
 * script played back step by step before the descriptor is closed. The threads and the public
 * getters share one State, whose mutex guards the recorded requests, the counters, the open
 * descriptors and the worker list. The atomic stopping flag ends the polling loops without that
 * mutex. Shutdown relies on an order: the acceptor ends first, then blocked workers are woken,
 * then they are joined.
 */
#include "support/http_script_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tandrel::test_support {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for a negative char, which bytes
               // above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) values.push_back(v);
    return values;
}

std::string http_response(int status, std::string_view reason, std::string_view body,
                          const std::vector<std::string>& header_lines) {
    // Entries of header_lines come without a line ending, which is added here.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& line : header_lines) out += line + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

std::string chunked_head(int status, std::string_view reason, const std::vector<std::string>& header_lines) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& line : header_lines) out += line + "\r\n";
    // Ends the head only. The script must follow with chunk() pieces and kLastChunk for the client
    // to see a complete body.
    out += "Transfer-Encoding: chunked\r\n\r\n";
    return out;
}

std::string echo_tool_chat_body(const RecordedRequest& request) {
    // A plain text search, so it recognises only the compact spelling with no space after the
    // colon.
    if (request.body.find("\"role\":\"tool\"") != std::string::npos)
        return R"({"choices":[{"message":{"role":"assistant","content":"tool said hi"}}]})";
    return R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"t1",)"
           R"("type":"function","function":{"name":"echo_builtin","arguments":"{\"text\":\"hi\"}"}}]}}]})";
}

std::string chunk(std::string_view data) {
    char size[32];
    // The size line is hexadecimal: 26 bytes of data give "1a". Empty data gives the same bytes as
    // kLastChunk and so ends the body.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

struct ScriptedHttpServer::State {
    Handler handler;
    SSL_CTX* tls = nullptr;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    // Descriptors accepted and not yet closed by finish(); the destructor shuts down exactly
    // these.
    std::set<int> open_fds;
    std::vector<std::thread> workers;
    int connections = 0;
    int tls_failures = 0;
    std::thread acceptor;

    ~State() {
        if (tls) SSL_CTX_free(tls);
    }

    // Waits until fd is readable; false when the server stops first.
    bool wait_readable(int fd, SSL* ssl) {
        // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling for
        // them could wait forever.
        if (ssl && SSL_pending(ssl) > 0) return true;
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            // The 50 ms limit bounds how long a silent client can delay the notice of stopping; a
            // timeout or EINTR just polls again.
            int r = ::poll(&p, 1, 50);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }

    long read_some(int fd, SSL* ssl, char* buf, std::size_t size) {
        // A stop looks like a read error to the callers, which treat everything from 0 down as the
        // end.
        if (!wait_readable(fd, ssl)) return -1;
        if (ssl) return SSL_read(ssl, buf, static_cast<int>(size));
        return ::recv(fd, buf, size, 0);
    }

    bool write_all(int fd, SSL* ssl, std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a write to a departed client into an error return instead of a
            // SIGPIPE that would kill the test process.
            long n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                         : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Gives nothing when the client leaves or the server stops before head and body are complete;
    // such a connection is counted but its request is not recorded.
    std::optional<RecordedRequest> read_request(int fd, SSL* ssl) {
        std::string data;
        char buf[8192];
        std::size_t head_end;
        // Searches all the data gathered so far, because the blank line may be split across two
        // reads.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            long n = read_some(fd, ssl, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            data.append(buf, static_cast<std::size_t>(n));
        }
        RecordedRequest request;
        std::string_view head(data.data(), head_end);
        std::size_t line_end = head.find("\r\n");
        std::string_view first = head.substr(0, line_end);
        std::size_t sp1 = first.find(' ');
        std::size_t sp2 = first.find(' ', sp1 + 1);
        request.method = std::string(first.substr(0, sp1));
        // For "POST /v1 HTTP/1.1" the spaces are at 4 and 8, so the target is the 3 characters
        // from 5: "/v1".
        request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        std::size_t content_length = 0;
        // line_end is the CRLF before the next header. The head was cut before its blank line, so
        // the last header has no CRLF, the search gives npos and the loop ends after it.
        while (line_end != std::string_view::npos && line_end < head.size()) {
            std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            std::string_view line =
                head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
            if (iequals(request.headers.back().first, "content-length"))
                content_length = std::stoul(request.headers.back().second);
        }
        // The read that completed the head may have brought the start of the body too; only the
        // remainder is read below.
        request.body = data.substr(head_end + 4);
        while (request.body.size() < content_length) {
            long n = read_some(fd, ssl, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            request.body.append(buf, static_cast<std::size_t>(n));
        }
        return request;
    }

    // Returns true when the script ran to its end (false: closed early on purpose or by the peer).
    bool run_script(int fd, SSL* ssl, const HttpScript& script) {
        for (const auto& step : script) {
            switch (step.kind) {
                case HttpStep::Kind::Send:
                    if (!write_all(fd, ssl, step.bytes)) return false;
                    break;
                case HttpStep::Kind::Delay: {
                    auto until = std::chrono::steady_clock::now() + step.duration;
                    // Sleeps in 5 ms slices so that a long delay does not hold up the destructor.
                    while (!stopping && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    break;
                }
                case HttpStep::Kind::Stall: {
                    char buf[1024];
                    // Discards whatever the client still sends; the loop ends when it leaves, on
                    // an error, or when the server stops.
                    while (read_some(fd, ssl, buf, sizeof buf) > 0) {}
                    return false;
                }
                case HttpStep::Kind::Close: return false;
            }
        }
        return true;
    }

    void serve(int fd) {
        SSL* ssl = nullptr;
        if (tls) {
            ssl = SSL_new(tls);
            // SSL_set_fd does not hand over ownership: SSL_free leaves the descriptor open, and
            // finish() closes it on both paths.
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                {
                    std::lock_guard lock(mutex);
                    ++tls_failures;
                }
                SSL_free(ssl);
                ssl = nullptr;
                finish(fd);
                return;
            }
        }
        if (auto request = read_request(fd, ssl)) {
            {
                std::lock_guard lock(mutex);
                // Recorded before the handler runs, so a client that has its answer will find the
                // request in requests().
                requests.push_back(*request);
            }
            // The handler runs without the mutex, so it may call the getters, but it can run on
            // several workers at once. Only a script that reached its end sends the TLS close
            // notice; after an early close the client sees a cut-off stream.
            if (run_script(fd, ssl, handler(*request)) && ssl) SSL_shutdown(ssl);
        }
        if (ssl) SSL_free(ssl);
        finish(fd);
    }

    void finish(int fd) {
        // Erasing and closing under one lock keeps the destructor from shutting down a number that
        // the system has already given to another file.
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
        ::close(fd);
    }

    void accept_loop() {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            // Timeouts and errors both lead back to the check of stopping.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            std::lock_guard lock(mutex);
            ++connections;
            // Entered before the worker starts, so it is there when finish() erases it.
            open_fds.insert(fd);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
};

ScriptedHttpServer::ScriptedHttpServer(Handler handler, std::optional<ServerTlsPem> tls)
    : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    if (tls) {
        state_->tls = SSL_CTX_new(TLS_server_method());
        BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
        BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        const bool loaded = cert && key && SSL_CTX_use_certificate(state_->tls, cert) == 1 &&
                            SSL_CTX_use_PrivateKey(state_->tls, key) == 1;
        // The context holds its own references to the certificate and key, so these are released
        // whether or not loading worked.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        if (!loaded) throw std::runtime_error("test server: cannot load certificate");
    }
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below; parallel
    // tests do not collide.
    addr.sin_port = 0;
    if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(state_->listener, 64) != 0)
        throw std::runtime_error("test server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
    state_->port = ntohs(addr.sin_port);
    // Started last, once listener and port are set. The raw pointer stays valid because the
    // destructor joins this thread before state_ is released.
    state_->acceptor = std::thread([s = state_.get()] { s->accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    state_->stopping = true;
    // After this join no new worker or descriptor can appear.
    state_->acceptor.join();
    ::close(state_->listener);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        // Wakes workers blocked in a handshake or a send, which do not watch stopping. The
        // descriptors stay open here; each worker closes its own.
        for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
        // Taken out so the joins happen without the mutex; finish() needs it, and joining under
        // the lock would deadlock.
        workers.swap(state_->workers);
    }
    for (auto& w : workers) w.join();
}

std::uint16_t ScriptedHttpServer::port() const { return state_->port; }

std::string ScriptedHttpServer::url(std::string_view path, std::string_view host) const {
    // The host only changes the text, for instance to match a certificate name; the listener stays
    // on 127.0.0.1.
    return std::string(state_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(state_->port) +
           std::string(path);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

int ScriptedHttpServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

int ScriptedHttpServer::tls_failures() const {
    std::lock_guard lock(state_->mutex);
    return state_->tls_failures;
}

}  // namespace tandrel::test_support
