#include "cli/cli.h"
#include "protocol/protocol.h"
#include "relay/messages.h"
#include "relay/tasks.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace relay {
namespace {

// The two connections of a chat pair and how many of its directions still
// run. Both directions run on one worker: they share both sockets and
// `running` without a lock.
struct ChatPair {
    net::ConnectionPtr parked;
    net::ConnectionPtr arrived;
    int running = 2;
};

asio::awaitable<void> pumpThenClose(std::shared_ptr<ChatPair> pair, bool fromParked, Timings timings,
                                    std::string early) {
    co_await relay(fromParked ? pair->parked : pair->arrived, fromParked ? pair->arrived : pair->parked,
                   fromParked ? CLIENT1_TO_CLIENT2 : CLIENT2_TO_CLIENT1, timings, std::move(early));
    if (--pair->running == 0) {  // the last direction out closes both
        pair->parked->close();
        pair->arrived->close();
    }
}

asio::awaitable<net::Error> sendText(const net::ConnectionPtr& conn, const char* text) {
    const net::IoResult put = co_await conn->writeAll(std::span<const char>(text, std::strlen(text)));
    co_return put.error;
}

// Takes `entry` out of the table if it is still the one under `code`: a
// partner may have taken it, and a newcomer may have parked there since.
void forget(Context& ctx, const std::string& code, const std::shared_ptr<PendingChat>& entry) {
    std::lock_guard lock(ctx.pendingLock);
    auto it = ctx.pending.find(code);
    if (it != ctx.pending.end() && it->second == entry) ctx.pending.erase(it);
}

// Reminds a parked client every tick that it still waits, until a partner
// takes its entry or a reminder cannot be written (then the client is
// dropped: entry forgotten, connection closed). Raises `waitDone` on every
// way out; the connection is the pair's from then on.
asio::awaitable<void> keepAlive(ContextPtr ctx, std::shared_ptr<PendingChat> entry, std::string code) {
    const auto period = ctx->settings.timings.keepAliveTick;
    auto tick = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto next = net::Clock::now() + period;
    if (entry->cancelCh.watch(tick)) {
        // The cancel may reach the timer while a reminder is being written,
        // when no wait is pending, so the signal is looked at before each wait
        // and again after it (a partner wins over a tick that came with it).
        while (!entry->cancelCh.isRaised()) {
            tick->expires_at(next);
            co_await tick->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (entry->cancelCh.isRaised()) break;
            if (net::Error e = co_await sendText(entry->conn, protocol::STILL_WAITING)) {
                cli::say(KEEP_ALIVE_ERROR, cli::printable(code).c_str(), e.text().c_str());
                forget(*ctx, code, entry);
                entry->conn->close();
                break;
            }
            // Ticks keep their phase; one missed during a slow write comes at once.
            next = std::max(next + period, net::Clock::now());
        }
    }
    entry->waitDone.raise();
}

}  // namespace

asio::awaitable<void> handleChatOrRelay(ContextPtr ctx, net::ConnectionPtr conn, std::string code,
                                        std::string early) {
    const std::string shown = cli::printable(code);
    cli::say(CHAT_CONNECTION, shown.c_str(), conn->remoteAddress().c_str());

    std::shared_ptr<PendingChat> parked;  // this client's new entry
    std::shared_ptr<PendingChat> chat;    // the partner's entry, taken
    {
        std::lock_guard lock(ctx->pendingLock);
        auto it = ctx->pending.find(code);
        if (it == ctx->pending.end()) {
            cli::say(CHAT_PARKED, shown.c_str());
            (void)makeDirectories(ctx->settings.storageDir);  // the chat goes on without it
            conn->tune();
            parked = std::make_shared<PendingChat>(conn, std::move(early));
            ctx->pending.emplace(code, parked);
        } else {
            cli::say(CHAT_FOUND, shown.c_str());
            chat = std::move(it->second);
            chat->cancelCh.raise();
            ctx->pending.erase(it);
        }
    }

    if (parked) {
        if (net::Error e = co_await sendText(conn, protocol::WAITING)) {
            cli::say(WAITING_SEND_ERROR, e.text().c_str());
            forget(*ctx, code, parked);
            conn->close();
            parked->waitDone.raise();
            co_return;
        }
        net::spawn(conn->executor(), keepAlive(ctx, parked, std::move(code)));
        co_return;
    }

    // Once the parked side is done with its connection, no reminder can
    // follow the start text.
    co_await chat->waitDone.wait();
    // Both directions of the pair run on this connection's worker; the parked
    // connection, idle now, joins it there.
    chat->conn->moveTo(conn->executor());
    conn->tune();
    chat->conn->tune();
    cli::say(CHAT_CONFIRMING);
    if (net::Error e = co_await sendText(chat->conn, protocol::CHAT_STARTED)) {
        cli::say(FIRST_CONFIRMATION_ERROR, e.text().c_str());
    }
    if (net::Error e = co_await sendText(conn, protocol::CHAT_STARTED)) {
        cli::say(SECOND_CONFIRMATION_ERROR, e.text().c_str());
    }

    // From here on the pair alone uses the parked connection too.
    auto pair = std::make_shared<ChatPair>(ChatPair{chat->conn, conn});
    const Timings timings = ctx->settings.timings;
    net::spawn(conn->executor(), pumpThenClose(pair, false, timings, std::move(early)));
    net::spawn(conn->executor(), pumpThenClose(pair, true, timings, std::move(chat->early)));
}

}  // namespace relay
