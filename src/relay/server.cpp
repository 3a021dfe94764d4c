/*
 * Server start-up and per-connection dispatch. Server::State holds the shared Context, the worker
 * threads and, once start() succeeds, the listener. start() prepares the storage directory, opens
 * the listener on the first worker and spawns an accept loop. That loop spawns one handleClient
 * task per connection on the connection's executor. handleClient reads the first line and passes
 * the connection to the upload, download or chat handler, or closes it. run() blocks until stop(),
 * and runServer strings these calls together.
 */
#include "relay/relay.h"

#include "cli/cli.h"
#include "protocol/protocol.h"
#include "relay/messages.h"
#include "relay/tasks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace relay {

// Parents are made before the path itself. For "/opt/brek/velmora" the recursion reaches "/opt",
// where the only slash is at index 0, so recursion stops there and mkdir runs from "/opt" outward.
// EEXIST is accepted because the directory may appear between stat and mkdir.
std::optional<std::string> makeDirectories(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return std::nullopt;
        // An existing path that is not a directory fails, with ENOTDIR's text.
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
    // No complete first line means the connection is closed without a reply.
    if (!firstLine) {
        conn->close();
        co_return;
    }
    switch (protocol::classify(*firstLine)) {
    case protocol::Conversation::Upload:
        // The reader goes along so that bytes it has already buffered past the first line are
        // still read by the file handlers.
        co_await handleFileSend(ctx, reader, conn);
        break;
    case protocol::Conversation::Download:
        co_await handleFileRecv(ctx, reader, conn);
        break;
    case protocol::Conversation::Chat: {
        // Chat takes no reader, so whatever the reader buffered behind the code line is copied out
        // here, or it would be lost.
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
    explicit State(Settings settings)
        : ctx(std::make_shared<Context>(std::move(settings))), workers(ctx->settings.threads) {}
    // The table is cleared under its lock only after the workers are shut down.
    ~State() {
        workers.shutdown();
        // Parked clients hold connections of the workers: they go first.
        std::lock_guard lock(ctx->pendingLock);
        ctx->pending.clear();
    }
    ContextPtr ctx;
    net::Workers workers;
    std::optional<net::Listener> listener;
};

Server::Server(Settings settings) : state_(std::make_unique<State>(std::move(settings))) {}

Server::~Server() = default;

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
    auto listener = net::Listener::open(state_->workers.first(), host, port);
    if (!listener) {
        cli::say(LISTEN_ERROR, address.c_str(), listener.error().text().c_str());
        return false;
    }
    state_->listener.emplace(std::move(*listener));
    cli::say(LISTENING, address.c_str());
    cli::say(FILES_DIR, dir.c_str());
    const ContextPtr ctx = state_->ctx;
    // The accept loop itself runs on the first worker; each handler runs on its connection's
    // executor.
    net::spawn(state_->workers.first().get_executor(),
               net::acceptLoop(
                   *state_->listener, state_->workers,
                   [ctx](net::ConnectionPtr conn) {
                       cli::say(NEW_CONNECTION, conn->remoteAddress().c_str());
                       net::spawn(conn->executor(), handleClient(ctx, conn));
                   },
                   [](const net::Error& error) { cli::say(ACCEPT_ERROR, error.text().c_str()); }));
    return true;
}

// Zero until start() has opened a listener.
std::uint16_t Server::port() const { return state_->listener ? state_->listener->port() : 0; }

void Server::run() { state_->workers.run(); }

void Server::stop() { state_->workers.stop(); }

int runServer(const std::string& host, std::int64_t port, const Settings& settings) {
    net::raiseOpenFileLimit();
    Server server(settings);
    if (!server.start(host, port)) return 1;
    server.run();
    // Reached only after run() returns, which happens once stop() has been called.
    return 0;
}

}  // namespace relay
