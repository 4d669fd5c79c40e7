#include "net/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tandrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

ConnectError timed_out(const Endpoint& endpoint) {
    return {ConnectError::Kind::TimedOut, fmt::format("connect {}: timed out", endpoint.display)};
}

ConnectError failed(std::string_view step, const Endpoint& endpoint, const boost::system::error_code& ec) {
    return {ConnectError::Kind::Failed, fmt::format("{} {}: {}", step, endpoint.display, ec.message())};
}

TlsContextError tls_failure(std::string_view step, const boost::system::error_code& ec) {
    return {fmt::format("tls {}: {}", step, ec.message())};
}

std::expected<std::shared_ptr<asio::ssl::context>, TlsContextError> build_client_tls_context(
    const std::optional<std::filesystem::path>& extra_ca_file) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    if (ec) return std::unexpected(tls_failure("options", ec));
    context->set_default_verify_paths(ec);
    if (ec) return std::unexpected(tls_failure("trust store", ec));
    if (extra_ca_file) {
        context->load_verify_file(extra_ca_file->string(), ec);
        if (ec) return std::unexpected(tls_failure("extra ca file", ec));
    }
    context->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return std::unexpected(tls_failure("verify mode", ec));
    return context;
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, TlsContextError> make_client_tls_context(
    const std::optional<std::filesystem::path>& extra_ca_file) {
    if (extra_ca_file) return build_client_tls_context(extra_ca_file);
    // Reading the system's trust store costs tens of milliseconds and most of a megabyte, and it is the
    // same for every client: it is read once, on first use, and the context is shared from then on.
    static const auto system_context = build_client_tls_context(std::nullopt);
    return system_context;
}

boost::system::error_code prepare_tls(beast::ssl_stream<beast::tcp_stream>& stream, const std::string& host) {
    boost::system::error_code ec;
    boost::system::error_code not_address;
    asio::ip::make_address(host, not_address);
    if (not_address && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        return {static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()};
    }
    stream.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return ec;
    stream.set_verify_callback(asio::ssl::host_name_verification(host), ec);
    return ec;
}

asio::awaitable<std::expected<void, ConnectError>> connect_before(beast::tcp_stream& stream, const Endpoint& endpoint,
                                                                  Clock::time_point deadline) {
    // The system's lookup cannot be interrupted, so it runs on and its result is dropped when the
    // deadline comes first. Both completions run on the stream's strand, which is also where this
    // coroutine runs, so `lookup` needs no lock.
    struct Lookup {
        Lookup(const asio::any_io_executor& executor, Clock::time_point deadline)
            : resolver(executor), timer(executor, deadline) {}
        tcp::resolver resolver;
        asio::steady_timer timer;
        bool finished = false;
        boost::system::error_code ec;
        tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>(stream.get_executor(), deadline);
    lookup->resolver.async_resolve(endpoint.host, endpoint.port,
                                   [lookup](boost::system::error_code ec, tcp::resolver::results_type results) {
                                       if (lookup->finished) return;
                                       lookup->finished = true;
                                       lookup->ec = ec;
                                       lookup->results = std::move(results);
                                       lookup->timer.cancel();
                                   });
    co_await lookup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!lookup->finished) {
        lookup->finished = true;
        co_return std::unexpected(timed_out(endpoint));
    }
    if (lookup->ec) co_return std::unexpected(failed("resolve", endpoint, lookup->ec));

    stream.expires_at(deadline);
    auto [ec, connected] = co_await stream.async_connect(lookup->results, asio::as_tuple(asio::use_awaitable));
    if (ec == beast::error::timeout || (ec && Clock::now() >= deadline)) co_return std::unexpected(timed_out(endpoint));
    if (ec) co_return std::unexpected(failed("connect", endpoint, ec));
    // Messages go out whole, one write each: Nagle's delay would hold a small frame that follows
    // another (an "output_eof" after its last "output") until the peer's delayed acknowledgement.
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    co_return std::expected<void, ConnectError>{};
}

std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
    return fmt::format("{}ms", duration.count());
}

}  // namespace tandrel::net
