#include "cli/cli.h"
#include "relay/messages.h"
#include "relay/tasks.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace relay {
namespace {

constexpr std::size_t BUFFER_SIZE = 32768;
// Six temporary errors in a row end a direction.
constexpr int MOST_CONSECUTIVE_ERRORS = 5;

asio::awaitable<void> sleep(asio::steady_timer& timer, std::chrono::milliseconds duration) {
    timer.expires_after(duration);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> relay(net::ConnectionPtr src, net::ConnectionPtr dst, std::string_view direction,
                            Timings timings, std::string early) {
    // The label outlives every suspension of this call.
    const std::string label(direction);
    const char* dir = label.c_str();
    cli::say(RELAY_STARTING, dir, src->remoteAddress().c_str(), dst->remoteAddress().c_str());

    // Not value-initialised: an idle pair touches none of its pages.
    std::unique_ptr<char[]> buf(new char[BUFFER_SIZE]);
    src->tune();
    dst->tune();
    // Deadlines renewed on every chunk: keep their timers instead of making
    // one per operation. Both directions of a pair run on one worker.
    src->keepDeadlineTimers();
    dst->keepDeadlineTimers();

    const auto start = net::Clock::now();
    auto lastActivity = net::Clock::now();
    std::int64_t totalBytes = 0;
    int consecutiveErrors = 0;
    asio::steady_timer pause(co_await asio::this_coro::executor);

    for (;;) {
        net::IoResult got;
        std::span<const char> chunk;
        if (!early.empty()) {
            chunk = std::span<const char>(early.data(), early.size());
            got.bytes = early.size();
        } else {
            src->setReadDeadline(net::Clock::now() + timings.readDeadline);
            got = co_await src->readSome(std::span<char>(buf.get(), BUFFER_SIZE));
            chunk = std::span<const char>(buf.get(), got.bytes);
        }

        if (got.bytes > 0) {
            totalBytes += static_cast<std::int64_t>(got.bytes);
            lastActivity = net::Clock::now();
            const double elapsed = std::chrono::duration<double>(lastActivity - start).count();
            const double rate = static_cast<double>(totalBytes) / elapsed / 1024;
            cli::say(RELAY_CHUNK, dir, static_cast<long long>(got.bytes), cli::humanizeBytes(totalBytes).c_str(),
                     cli::decimal(rate, 2).c_str());

            dst->setWriteDeadline(net::Clock::now() + timings.writeDeadline);
            const net::IoResult put = co_await dst->writeAll(chunk);
            if (!early.empty()) std::string().swap(early);
            if (put.error) {
                // A write that ran out of time is a stalled receiver, worth
                // another try with the next chunk.
                const auto kind = put.error.kind();
                if (kind != net::ErrorKind::Temporary && kind != net::ErrorKind::Timeout) {
                    cli::say(RELAY_WRITE_ERROR, dir, put.error.text().c_str());
                    break;
                }
                cli::say(RELAY_TEMPORARY_WRITE, dir, put.error.text().c_str());
                co_await sleep(pause, timings.errorPause);
                if (++consecutiveErrors > MOST_CONSECUTIVE_ERRORS) {
                    cli::say(RELAY_TOO_MANY_WRITE, dir);
                    break;
                }
                // The rest of the chunk is dropped, and so is any error that
                // came with it: the next read meets it again if it persists.
                continue;
            }
            consecutiveErrors = 0;
        }

        if (!got.error) continue;
        bool ended = true;
        switch (got.error.kind()) {
        case net::ErrorKind::Timeout:
            // A read waits 300 s but idleness needs 600 s, so a quiet
            // direction survives one time-out and ends at the second.
            if (net::Clock::now() - lastActivity > timings.idleLimit) {
                cli::say(RELAY_IDLE, dir);
            } else {
                ended = false;
            }
            break;
        case net::ErrorKind::Temporary:
            cli::say(RELAY_TEMPORARY_READ, dir, got.error.text().c_str());
            co_await sleep(pause, timings.errorPause);
            if (++consecutiveErrors > MOST_CONSECUTIVE_ERRORS) {
                cli::say(RELAY_TOO_MANY_READ, dir);
            } else {
                ended = false;
            }
            break;
        case net::ErrorKind::EndOfStream:
            cli::say(RELAY_PEER_CLOSED, dir);
            break;
        case net::ErrorKind::Other:
            cli::say(RELAY_READ_ERROR, dir, got.error.text().c_str());
            break;
        }
        if (ended) break;
    }
    cli::say(RELAY_ENDING, dir, src->remoteAddress().c_str(), dst->remoteAddress().c_str());
}

}  // namespace relay
