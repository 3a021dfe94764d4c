#include "net/net.h"

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <thread>

namespace net {
namespace {

constexpr auto FIRST_ACCEPT_PAUSE = std::chrono::milliseconds(5);
constexpr auto LONGEST_ACCEPT_PAUSE = std::chrono::milliseconds(1000);
constexpr auto POLL_AFTER_WORK = std::chrono::microseconds(50);

}  // namespace

// An io_context run by one thread. shutdown() is the io_context's own first
// step of destruction: it destroys the pending work and tasks.
struct Workers::Context : asio::io_context {
    Context() : asio::io_context(1), guard(asio::make_work_guard(*this)) {
        // The first socket of an io_context sets up its event loop's own
        // descriptors. Do it now: at an accept, descriptors may have run out.
        asio::ip::tcp::socket first(*this);
    }
    using asio::io_context::shutdown;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
};

Workers::Workers(unsigned count) {
    for (unsigned i = 0; i < std::max(count, 1u); ++i) contexts_.push_back(std::make_unique<Context>());
}

Workers::~Workers() { shutdown(); }

asio::io_context& Workers::first() { return *contexts_.front(); }

asio::any_io_executor Workers::next() {
    const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
}

namespace {

// Runs `context` until it stops. After each piece of work the worker keeps
// polling for a little while before it sleeps: the answer to a relayed
// message, or the next piece of a transfer, usually comes within that time
// and is then taken without a wake-up, which costs far more here than the
// polling does (a chat round trip through the relay: about 90 us sleeping at
// once, about 60 us with the polling). An idle worker sleeps and costs
// nothing.
void runPolling(asio::io_context& context) {
    auto busyUntil = Clock::now() + POLL_AFTER_WORK;
    while (!context.stopped()) {
        if (context.poll_one() > 0) {
            busyUntil = Clock::now() + POLL_AFTER_WORK;
        } else if (Clock::now() >= busyUntil) {
            context.run_one();
            busyUntil = Clock::now() + POLL_AFTER_WORK;
        }
    }
}

}  // namespace

void Workers::run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([this, i] { runPolling(*contexts_[i]); });
    runPolling(*contexts_.front());
    for (auto& t : threads) t.join();
}

void Workers::stop() {
    for (auto& context : contexts_) context->stop();
}

void Workers::shutdown() {
    stop();
    // Every task goes before any io_context does: a task of one worker may
    // hold a connection that lives on another.
    for (auto& context : contexts_) context->shutdown();
}

asio::awaitable<void> acceptLoop(Listener& listener, Workers& workers, std::function<void(ConnectionPtr)> serve,
                                 std::function<void(const Error&)> failed) {
    auto pause = std::chrono::milliseconds(0);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto conn = co_await listener.accept(workers.next());
        if (!conn) {
            failed(conn.error());
            pause = pause.count() == 0 ? FIRST_ACCEPT_PAUSE : std::min(pause * 2, LONGEST_ACCEPT_PAUSE);
            timer.expires_after(pause);
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        pause = std::chrono::milliseconds(0);
        serve(std::move(*conn));
    }
}

void raiseOpenFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace net
