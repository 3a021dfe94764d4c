/*
 * Opens a listening TCP socket and accepts connections from it as shared Connection objects.
 * open() first checks the port, then picks an endpoint. An empty host means every IPv4 address; a
 * literal address is used as given; any other name is resolved. It then opens, binds and listens,
 * and each failure carries the "listen tcp host:port" context. accept() puts the new socket on the
 * caller's executor, or on the acceptor's own. port() reports the port the socket is bound to,
 * which is the one the system chose when port 0 was asked for.
 */
#include "net/net.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace net {
namespace {

constexpr int LISTEN_BACKLOG = 4096;

}  // namespace

Result<Listener> Listener::open(asio::io_context& io, const std::string& host, std::int64_t port) {
    const std::string context = "listen tcp " + joinHostPort(host, port);
    // This check comes before the uint16 casts, which would wrap: 70000 would become 4464.
    if (port < 0 || port > 65535) return Error::message(context + ": invalid port");

    std::error_code ec;
    asio::ip::tcp::endpoint endpoint;
    if (host.empty()) {
        endpoint = {asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)};
    } else if (auto literal = asio::ip::make_address(host, ec); !ec) {
        endpoint = {literal, static_cast<std::uint16_t>(port)};
    } else {
        asio::ip::tcp::resolver resolver(io);
        auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec) return Error(ec, context);
        if (results.empty()) return Error(asio::error::host_not_found, context);
        // Like most servers, prefer the host's IPv4 address when it has both.
        endpoint = results.begin()->endpoint();
        for (const auto& entry : results) {
            if (entry.endpoint().address().is_v4()) {
                endpoint = entry.endpoint();
                break;
            }
        }
    }

    asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Error(ec, context);
    // Its failure is not checked; the next call overwrites ec.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return Error(ec, context);
    acceptor.listen(LISTEN_BACKLOG, ec);
    if (ec) return Error(ec, context);
    return Listener(std::move(acceptor));
}

asio::awaitable<Result<ConnectionPtr>> Listener::accept(asio::any_io_executor executor) {
    // An executor that is not given is empty, so the acceptor's executor is used instead.
    asio::ip::tcp::socket socket(executor ? executor : acceptor_.get_executor());
    // as_tuple hands back the error as a value instead of throwing it inside the coroutine.
    auto [ec] = co_await acceptor_.async_accept(socket, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
        std::error_code ignored;
        // The endpoint only labels the message, so failing to read it is ignored.
        auto local = acceptor_.local_endpoint(ignored);
        co_return Error(ec, "accept tcp " + formatAddress(local));
    }
    co_return std::make_shared<Connection>(std::move(socket));
}

std::uint16_t Listener::port() const {
    std::error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

}  // namespace net
