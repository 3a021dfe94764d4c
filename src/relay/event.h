// A one-shot signal that tasks on different strands can share: it starts
// lowered, is raised at most once and then stays raised. Raising never
// blocks; a task that waits on a raised signal goes on at once.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace relay {

class Event {
public:
    // Wakes every waiter, each on its own executor. Later calls do nothing.
    void raise() {
        std::vector<std::weak_ptr<asio::steady_timer>> waiters;
        {
            std::lock_guard lock(lock_);
            if (raised_) return;
            raised_ = true;
            waiters.swap(waiters_);
        }
        for (auto& weak : waiters) {
            // A waiter whose task has gone away left nothing to wake.
            if (auto timer = weak.lock()) {
                auto executor = timer->get_executor();
                asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
            }
        }
    }

    bool isRaised() const {
        std::lock_guard lock(lock_);
        return raised_;
    }

    // Has `timer`'s pending and next wait cancelled when the signal is
    // raised; returns false, registering nothing, if it is raised already.
    // The timer must run on the strand of the task that waits on it. A
    // cancel may reach the timer while it is not waiting, so the task looks
    // at isRaised() before each wait.
    bool watch(const std::shared_ptr<asio::steady_timer>& timer) {
        std::lock_guard lock(lock_);
        if (raised_) return false;
        waiters_.push_back(timer);
        return true;
    }

    // Returns once the signal is raised: at once if it is. The calling
    // task must run on a strand (or a single thread).
    asio::awaitable<void> wait() {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        // The cancel is posted to this strand, so it cannot land between the
        // registration and the start of the wait.
        while (watch(timer)) co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

private:
    mutable std::mutex lock_;
    bool raised_ = false;
    // Held weakly: the signal never keeps a waiting task alive, so a task
    // that owns the signal forms no cycle with it.
    std::vector<std::weak_ptr<asio::steady_timer>> waiters_;
};

}  // namespace relay
