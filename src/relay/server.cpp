#include "relay/relay.h"

#include "cli/cli.h"
#include "protocol/protocol.h"
#include "relay/messages.h"
#include "relay/tasks.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace relay {
namespace {

constexpr auto FIRST_ACCEPT_PAUSE = std::chrono::milliseconds(5);
constexpr auto LONGEST_ACCEPT_PAUSE = std::chrono::seconds(1);

// Accepts for as long as the process lives. A failing accept is reported
// and retried after a pause that doubles up to a second, so an error that
// persists (no descriptors left, say) does not spin a core.
asio::awaitable<void> acceptLoop(ContextPtr ctx, net::Listener& listener) {
    auto pause = std::chrono::milliseconds(0);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto conn = co_await listener.accept();
        if (!conn) {
            cli::say(ACCEPT_ERROR, conn.error().text().c_str());
            pause = pause.count() == 0 ? FIRST_ACCEPT_PAUSE
                                       : std::min<std::chrono::milliseconds>(pause * 2, LONGEST_ACCEPT_PAUSE);
            timer.expires_after(pause);
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        pause = std::chrono::milliseconds(0);
        cli::say(NEW_CONNECTION, (*conn)->remoteAddress().c_str());
        // Every task of this connection runs on the connection's strand.
        net::spawn((*conn)->executor(), handleClient(ctx, *conn));
    }
}

}  // namespace

std::optional<std::string> makeDirectories(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return std::nullopt;
        return "mkdir " + path + ": " + std::strerror(ENOTDIR);
    }
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto error = makeDirectories(path.substr(0, slash))) return error;
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return "mkdir " + path + ": " + std::strerror(errno);
    }
    return std::nullopt;
}

asio::awaitable<void> handleClient(ContextPtr ctx, net::ConnectionPtr conn) {
    net::Reader reader(conn);
    auto firstLine = co_await cli::readLine(reader);
    if (!firstLine) {
        conn->close();
        co_return;
    }
    switch (protocol::classify(*firstLine)) {
    case protocol::Conversation::Upload:
        co_await handleFileSend(ctx, reader, conn);
        break;
    case protocol::Conversation::Download:
        co_await handleFileRecv(ctx, reader, conn);
        break;
    case protocol::Conversation::Chat: {
        auto early = reader.buffered();
        co_await handleChatOrRelay(ctx, conn, std::move(*firstLine), std::string(early.data(), early.size()));
        break;
    }
    case protocol::Conversation::Refused:
        conn->close();
        break;
    }
}

struct Server::State {
    explicit State(Settings settings) : ctx(std::make_shared<Context>(std::move(settings))) {}
    ContextPtr ctx;
    asio::io_context io;
    std::optional<net::Listener> listener;
};

Server::Server(Settings settings) : state_(std::make_unique<State>(std::move(settings))) {}

Server::~Server() { stop(); }

bool Server::start(const std::string& host, std::int64_t port) {
    const std::string& dir = state_->ctx->settings.storageDir;
    if (auto error = makeDirectories(dir)) {
        cli::say(LOG_DIR_ERROR, dir.c_str(), error->c_str());
        return false;
    }
    if (auto error = makeDirectories(dir)) {
        cli::say(FILES_DIR_ERROR, dir.c_str(), error->c_str());
        return false;
    }
    const std::string address = net::joinHostPort(host, port);
    auto listener = net::Listener::open(state_->io, host, port);
    if (!listener) {
        cli::say(LISTEN_ERROR, address.c_str(), listener.error().text().c_str());
        return false;
    }
    state_->listener.emplace(std::move(*listener));
    cli::say(LISTENING, address.c_str());
    cli::say(FILES_DIR, dir.c_str());
    net::spawn(state_->io.get_executor(), acceptLoop(state_->ctx, *state_->listener));
    return true;
}

std::uint16_t Server::port() const { return state_->listener ? state_->listener->port() : 0; }

void Server::run() {
    const unsigned extra = state_->ctx->settings.threads > 1 ? state_->ctx->settings.threads - 1 : 0;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < extra; ++i) threads.emplace_back([this] { state_->io.run(); });
    state_->io.run();
    for (auto& t : threads) t.join();
}

void Server::stop() { state_->io.stop(); }

int runServer(const std::string& host, std::int64_t port, const Settings& settings) {
    // Serve as many connections as the machine allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    Server server(settings);
    if (!server.start(host, port)) return 1;
    server.run();
    return 0;
}

}  // namespace relay
