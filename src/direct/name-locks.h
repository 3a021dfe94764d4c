// The output names that the receiver's transfers are writing. A transfer
// holds its name from just before it creates the file until it has closed
// it; a later transfer of the same name waits its turn, first come first
// served. Included by the direct receiver only.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace direct {

class NameLocks {
public:
    // Holds one name until destroyed or moved from.
    class Hold {
    public:
        Hold() = default;
        Hold(NameLocks* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
        Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}
        Hold& operator=(Hold&& other) noexcept;
        ~Hold() { release(); }
        void release();

    private:
        NameLocks* owner_ = nullptr;
        std::string name_;
    };

    // Waits until no earlier transfer holds `name`, then holds it. Must run
    // on one thread at a time (each connection's worker is one).
    asio::awaitable<Hold> acquire(std::string name);

private:
    using Wake = std::shared_ptr<asio::steady_timer>;
    void release(const std::string& name);

    // Every name being written, with the transfers waiting for it in order.
    // The lock is held for table work only, never across a suspension.
    std::mutex namesLock_;
    std::unordered_map<std::string, std::deque<Wake>> names_;
};

}  // namespace direct
