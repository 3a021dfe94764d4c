#include "direct/name-locks.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace direct {

NameLocks::Hold& NameLocks::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        name_ = std::move(other.name_);
    }
    return *this;
}

void NameLocks::Hold::release() {
    if (owner_) std::exchange(owner_, nullptr)->release(name_);
}

asio::awaitable<NameLocks::Hold> NameLocks::acquire(std::string name) {
    // A timer that never fires: the transfer before us cancels it to hand
    // the name over.
    auto wake = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(namesLock_);
        auto [entry, fresh] = names_.try_emplace(name);
        if (fresh) co_return Hold(this, std::move(name));
        entry->second.push_back(wake);
    }
    // The hand-over is posted to our strand, so it cannot run before this
    // wait has begun.
    co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return Hold(this, std::move(name));
}

void NameLocks::release(const std::string& name) {
    Wake next;
    {
        std::lock_guard lock(namesLock_);
        auto entry = names_.find(name);
        if (entry == names_.end()) return;
        if (entry->second.empty()) {
            names_.erase(entry);
            return;
        }
        // The name passes straight to the next in line and stays taken.
        next = std::move(entry->second.front());
        entry->second.pop_front();
    }
    asio::post(next->get_executor(), [next] { next->cancel(); });
}

}  // namespace direct
