/*
 * Reader keeps bytes read from a connection in buf_, with the unread ones in [start_, end_).
 * fill() appends more after end_, and readSome, readLine and readLinePiece serve callers from that
 * window, reading again only when it runs dry. Writer gathers bytes in buf_ up to used_ and sends
 * them with writeAll when they no longer fit, or on flush(); a write too big for an empty buffer
 * goes straight to the connection. Writer's first failure stays in error_ and is returned by every
 * later write and flush.
 */
#include "net/net.h"

#include <algorithm>
#include <cstring>

namespace net {

Reader::Reader(ConnectionPtr conn, std::size_t capacity) : conn_(std::move(conn)), buf_(capacity) {}

std::span<const char> Reader::buffered() const { return {buf_.data() + start_, end_ - start_}; }

// Asking for more than is buffered consumes only what is there; an emptied window goes back to
// offset 0, so the next fill() gets the whole capacity.
void Reader::consume(std::size_t n) {
    start_ += std::min(n, end_ - start_);
    if (start_ == end_) start_ = end_ = 0;
}

asio::awaitable<Error> Reader::fill() {
    if (start_ == end_) start_ = end_ = 0;
    // Unread bytes move to the front only when no room is left after them: with capacity 8, start_
    // 5 and end_ 8, the 3 bytes land at 0..3, leaving 5 free.
    if (end_ == buf_.size() && start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    IoResult got = co_await conn_->readSome(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    end_ += got.bytes;
    // A read that brought bytes counts as a success even if it also reported an error; that error
    // is dropped here.
    if (got.bytes > 0) co_return Error{};
    co_return got.error;
}

asio::awaitable<IoResult> Reader::readSome(std::span<char> buffer) {
    if (buffer.empty()) co_return IoResult{};
    if (start_ == end_) {
        // When nothing is held and the caller's buffer is at least our capacity, the read goes
        // straight into it and skips a copy.
        if (buffer.size() >= buf_.size()) co_return co_await conn_->readSome(buffer);
        if (Error e = co_await fill()) co_return IoResult{0, e};
    }
    const std::size_t n = std::min(buffer.size(), end_ - start_);
    std::memcpy(buffer.data(), buf_.data() + start_, n);
    consume(n);
    co_return IoResult{n, {}};
}

asio::awaitable<Result<std::string>> Reader::readLine(std::size_t limit) {
    std::string line;
    for (;;) {
        auto data = buffered();
        const char* newline = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
        if (newline) {
            const std::size_t take = static_cast<std::size_t>(newline - data.data()) + 1;
            // The limit counts the line without its '\n': with limit 4, "abcd\n" gives take 5 and
            // 0+5-1=4 passes, while "abcde\n" fails.
            if (line.size() + take - 1 > limit) co_return Error(Errc::LineTooLong, "read line");
            line.append(data.data(), take);
            consume(take);
            co_return line;
        }
        // Without a newline yet, everything held is moved into `line` and the window emptied
        // before fill(), so a line longer than the capacity still builds up.
        if (line.size() + data.size() > limit) co_return Error(Errc::LineTooLong, "read line");
        line.append(data.data(), data.size());
        consume(data.size());
        if (Error e = co_await fill()) co_return e;
    }
}

asio::awaitable<Result<std::string>> Reader::readLinePiece(std::size_t limit) {
    std::string line;
    for (;;) {
        auto data = buffered();
        const char* newline = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
        const std::size_t belongs = newline ? static_cast<std::size_t>(newline - data.data()) + 1 : data.size();
        const std::size_t take = std::min(belongs, limit - line.size());
        line.append(data.data(), take);
        consume(take);
        // Returns at a newline or once `limit` bytes are taken, never failing on length: with
        // limit 3 and "abcdef\n" held it returns "abc" and leaves "def\n" for the next call; a
        // limit of 0 returns "" at once.
        if ((newline && take == belongs) || line.size() == limit) co_return line;
        if (Error e = co_await fill()) co_return e;
    }
}

Writer::Writer(ConnectionPtr conn, std::size_t capacity) : conn_(std::move(conn)), buf_(capacity) {}

asio::awaitable<IoResult> Writer::write(std::span<const char> bytes) {
    IoResult result;
    // While the rest cannot fit, the buffer is topped up and flushed: with capacity 8, used_ 3 and
    // 10 bytes, 5 are copied and flushed, then the last 5 are buffered, and result.bytes is 10.
    while (bytes.size() > buf_.size() - used_ && !error_) {
        std::size_t n;
        if (used_ == 0) {
            IoResult put = co_await conn_->writeAll(bytes);
            n = put.bytes;
            error_ = put.error;
        } else {
            n = buf_.size() - used_;
            std::memcpy(buf_.data() + used_, bytes.data(), n);
            used_ += n;
            // The copied bytes count as written even if this flush fails, since flush keeps unsent
            // bytes in buf_.
            error_ = co_await flush();
        }
        result.bytes += n;
        bytes = bytes.subspan(n);
    }
    if (error_) {
        result.error = error_;
        co_return result;
    }
    std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    result.bytes += bytes.size();
    co_return result;
}

asio::awaitable<Error> Writer::flush() {
    if (error_) co_return error_;
    if (used_ == 0) co_return Error{};
    IoResult put = co_await conn_->writeAll(std::span<const char>(buf_.data(), used_));
    if (put.error) {
        // Keep what did not go out, so a later flush cannot skip bytes.
        std::memmove(buf_.data(), buf_.data() + put.bytes, used_ - put.bytes);
        used_ -= put.bytes;
        error_ = put.error;
        co_return error_;
    }
    used_ = 0;
    co_return Error{};
}

}  // namespace net
