#include "clients/clients.h"

#include "cli/cli.h"
#include "clients/chat-window.h"
#include "clients/messages.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <signal.h>

#include <thread>

namespace clients {
namespace {

// Connects and presents the code. On success `out` holds the connection;
// on failure it stays empty, the failure is printed and the connection (if
// any) is closed.
asio::awaitable<void> joinRelay(std::string host, std::int64_t port, std::string code, std::string address,
                                std::shared_ptr<net::ConnectionPtr> out) {
    net::Result<net::ConnectionPtr> connected = co_await net::connect(host, port);
    if (!connected) {
        cli::say(CHAT_CONNECTION_ERROR, connected.error().text().c_str());
        co_return;
    }
    net::ConnectionPtr conn = connected.value();
    conn->tune();
    cli::say(CONNECTED, address.c_str());
    net::Writer codeWriter(conn);
    const std::string codeLine = code + "\n";
    const net::IoResult put = co_await codeWriter.write(std::string_view(codeLine));
    if (put.error) {
        cli::say(SEND_CODE_ERROR, put.error.text().c_str());
        conn->close();
        co_return;
    }
    if (net::Error e = co_await codeWriter.flush()) {
        cli::say(FLUSH_CODE_ERROR, e.text().c_str());
        conn->close();
        co_return;
    }
    *out = std::move(conn);
}

}  // namespace

int runChat(const std::string& host, std::int64_t port, const std::string& code) {
    const std::string address = net::joinHostPort(host, port);
    cli::say(CONNECTING, address.c_str());

    asio::io_context io;
    auto joined = std::make_shared<net::ConnectionPtr>();
    net::spawn(io.get_executor(), joinRelay(host, port, code, address, joined));
    io.run();
    const net::ConnectionPtr conn = *joined;
    if (!conn) return 0;

    // The window owns the main thread; the connection's reads and writes run
    // on this one.
    io.restart();
    auto work = asio::make_work_guard(io);
    // The network thread is born with SIGWINCH blocked, so a new terminal
    // size always goes to the window's thread.
    sigset_t winch;
    sigset_t saved;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    ::pthread_sigmask(SIG_BLOCK, &winch, &saved);
    std::thread network([&io] { io.run(); });
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    const net::Error windowError = RunChatUI(conn, code);
    asio::post(io, [conn] { conn->close(); });
    work.reset();
    network.join();

    if (windowError) {
        cli::say(WINDOW_ERROR, windowError.text().c_str());
        return 1;
    }
    return 0;
}

}  // namespace clients
