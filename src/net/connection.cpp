/*
 * Wraps a TCP socket for coroutine callers and adds connecting and task running. Reads and writes
 * first try a non-blocking system call on the spot, up to INLINE_LIMIT in a row, and otherwise
 * hand over to an asio operation. Each direction's deadline is enforced either by a kept Watchdog,
 * once keepDeadlineTimers has made one, or by a fresh timer raced against the call. receiveToFile
 * and sendFile move bytes inside the kernel with splice and sendfile, and fall back to buffered
 * copies through readSome and writeAll. close sets closed_, which operations check first and which
 * turns the errors of cut-off operations into Errc::Closed.
 */
#include "net/net.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detail/socket_option.hpp>
#include <asio/experimental/append.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <csignal>
#include <mutex>
#include <cerrno>

namespace net {
namespace {

using asio::experimental::as_tuple;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using asio::use_awaitable;

// The default deadline: an operation with it gets no timer at all.
constexpr auto NO_DEADLINE = Clock::time_point::max();
// Used both as the idle time before the first keep-alive probe and as the gap between probes.
constexpr int KEEP_ALIVE_SECONDS = 30;
// One splice or sendfile call moves at most this much.
constexpr std::size_t KERNEL_CHUNK = 1 << 20;
// receiveToFile waits until this much is queued (or all that remains).
constexpr std::int64_t RECEIVE_LOW_WATER = 256 << 10;
// Reads and writes without a deadline that complete on the spot in a row,
// before the next one goes through the event loop.
constexpr int INLINE_LIMIT = 64;

std::error_code lastError() { return {errno, std::system_category()}; }

// Races `operation` against a timer set to `deadline`. Both results come
// back: an operation that moved bytes just as the timer fired still reports
// them, so nothing read is ever dropped. `timedOut` is true when the timer
// won and the operation was cancelled.
template <typename Operation>
asio::awaitable<std::pair<std::error_code, std::size_t>> raceDeadline(
    Clock::time_point deadline, Operation operation, bool& timedOut) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [order, ec, bytes, timerEc] =
        co_await make_parallel_group(std::move(operation),
                                     [&timer](auto token) { return timer.async_wait(token); })
            .async_wait(wait_for_one(), use_awaitable);
    (void)timerEc;
    // order[0] is the index that finished first: 0 for the operation, 1 for the timer. The
    // operation must also have ended as aborted, so one that completed at the same moment keeps
    // its bytes and its own error.
    timedOut = order[0] == 1 && ec == asio::error::operation_aborted;
    co_return std::pair{ec, bytes};
}

}  // namespace

// A kept deadline timer for one direction. The timer fires at `armedFor`;
// then, if the operation in flight is past its deadline, it is cancelled,
// otherwise the timer is moved to that deadline. So an operation whose
// deadline lies beyond the armed time costs no timer work at all.
struct Connection::Watchdog {
    explicit Watchdog(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    asio::cancellation_signal cancel;
    Clock::time_point deadline = NO_DEADLINE;  // of the operation in flight
    Clock::time_point armedFor = NO_DEADLINE;
    // Set when the handler emits cancellation and reset by each guard call, so timedOut speaks
    // only of the current operation.
    bool fired = false;

    // The handler runs on `executor`, the worker of the guarded operations.
    static void arm(const std::shared_ptr<Watchdog>& self, Clock::time_point when,
                    const asio::any_io_executor& executor) {
        self->armedFor = when;
        self->timer.expires_at(when);  // a wait for a later time ends as aborted
        self->timer.async_wait(asio::bind_executor(executor, [self, executor](std::error_code ec) {
            if (ec == asio::error::operation_aborted) return;  // moved, or the connection closed
            self->armedFor = NO_DEADLINE;
            // With no operation in flight the timer is left unarmed; armedFor is back at
            // NO_DEADLINE, so the next guard call with any finite deadline arms it.
            if (self->deadline == NO_DEADLINE) return;  // idle: the next operation arms it
            // The deadline may lie later than the arming time: armed for t=10 s with the
            // operation's deadline at t=15 s, the handler re-arms for 15 rather than cancelling.
            if (Clock::now() >= self->deadline) {
                self->fired = true;
                self->cancel.emit(asio::cancellation_type::terminal);
            } else {
                arm(self, self->deadline, executor);
            }
        }));
    }

    // Runs `operation` (given a completion token) under `deadline`. The
    // result tells whether the watchdog cut it short.
    template <typename Operation>
    static asio::awaitable<std::pair<std::error_code, std::size_t>> guard(std::shared_ptr<Watchdog> self,
                                                                          Clock::time_point deadline,
                                                                          Operation operation, bool& timedOut) {
        const auto executor = co_await asio::this_coro::executor;
        self->deadline = deadline;
        self->fired = false;
        // Arms only for a deadline earlier than the pending wait. A later deadline is caught when
        // that wait fires and re-arms, so a run of operations costs at most one timer setting per
        // firing.
        if (deadline < self->armedFor) arm(self, deadline, executor);
        auto [ec, bytes] =
            co_await operation(asio::bind_cancellation_slot(self->cancel.slot(), as_tuple(use_awaitable)));
        self->deadline = NO_DEADLINE;
        self->cancel.slot().clear();
        // fired alone is not enough: an operation that completed just as the timer fired keeps its
        // own result.
        timedOut = self->fired && ec == asio::error::operation_aborted;
        co_return std::pair{ec, bytes};
    }
};

std::string formatAddress(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

std::string joinHostPort(std::string_view host, std::int64_t port) {
    return std::string(host) + ":" + std::to_string(port);
}

Connection::Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    // sendfile and splice have no MSG_NOSIGNAL: a peer that has gone must
    // show up as a failed write, never as a signal that ends the process.
    static std::once_flag ignoreBrokenPipe;
    std::call_once(ignoreBrokenPipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    std::error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    remote_ = ec ? std::string("unknown") : formatAddress(remote);
    auto local = socket_.local_endpoint(ec);
    local_ = ec ? std::string("unknown") : formatAddress(local);
    // The kernel copies (splice, sendfile) need a descriptor that never blocks.
    socket_.native_non_blocking(true, ec);
}

Connection::~Connection() = default;

// Opt-in: without these, each read or write under a deadline races its own new timer in
// raceDeadline. moveTo drops them again.
void Connection::keepDeadlineTimers() {
    if (!readWatch_) readWatch_ = std::make_shared<Watchdog>(socket_.get_executor());
    if (!writeWatch_) writeWatch_ = std::make_shared<Watchdog>(socket_.get_executor());
}

Error Connection::failure(const char* op, std::error_code ec) const {
    if (closed_ && ec == asio::error::operation_aborted) ec = Errc::Closed;
    if (ec == asio::error::bad_descriptor && closed_) ec = Errc::Closed;
    return Error(ec, std::string(op) + " tcp " + local_ + "->" + remote_);
}

bool Connection::takeInlineTurn() {
    // Allows 64 inline attempts in a row; the 65th returns false and restarts the count, so a busy
    // connection still yields to the event loop.
    if (++inlineRun_ <= INLINE_LIMIT) return true;
    inlineRun_ = 0;
    return false;
}

asio::awaitable<IoResult> Connection::readSome(std::span<char> buffer) {
    if (closed_) co_return IoResult{0, failure("read", Errc::Closed)};
    // An empty buffer returns zero bytes and no error, before the end-of-stream and deadline
    // checks.
    if (buffer.empty()) co_return IoResult{};
    // The event loop tells of the end once: a wait for it now would never end.
    if (ended_) co_return IoResult{0, failure("read", asio::error::eof)};
    const auto deadline = readDeadline_;
    // A deadline already passed fails at once, without starting any timer.
    if (deadline != NO_DEADLINE && Clock::now() >= deadline) co_return IoResult{0, failure("read", Errc::Timeout)};
    // Skipped after a read that did not fill its buffer; that read then goes straight to the event
    // loop.
    if (!readDrained_ && takeInlineTurn()) {
        const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            // A short read marks the socket drained: asking for 4096 and getting 1000 sends the
            // next read to the event loop.
            readDrained_ = static_cast<std::size_t>(n) < buffer.size();
            co_return IoResult{static_cast<std::size_t>(n), {}};
        }
        if (n == 0) {
            ended_ = true;
            co_return IoResult{0, failure("read", asio::error::eof)};
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return IoResult{0, failure("read", lastError())};
    }
    inlineRun_ = 0;
    const auto operation = [this, buffer](auto token) {
        return socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), std::move(token));
    };
    bool timedOut = false;
    std::error_code ec;
    std::size_t n = 0;
    // No deadline means a bare asio read; otherwise the kept watchdog is used if there is one,
    // else a one-off timer race.
    if (deadline == NO_DEADLINE) {
        std::tie(ec, n) = co_await operation(as_tuple(use_awaitable));
    } else if (readWatch_) {
        std::tie(ec, n) = co_await Watchdog::guard(readWatch_, deadline, operation, timedOut);
    } else {
        std::tie(ec, n) = co_await raceDeadline(deadline, operation, timedOut);
    }
    // A read that filled the whole buffer lets the next read try inline again.
    readDrained_ = n < buffer.size();
    if (n > 0) co_return IoResult{n, {}};
    if (ec == asio::error::eof) ended_ = true;
    // After close() the cancellation is reported as Closed through failure(), not as a timeout.
    if (timedOut && !closed_) co_return IoResult{0, failure("read", Errc::Timeout)};
    co_return IoResult{0, ec ? failure("read", ec) : Error{}};
}

asio::awaitable<IoResult> Connection::writeAll(std::span<const char> bytes) {
    if (closed_) co_return IoResult{0, failure("write", Errc::Closed)};
    const auto deadline = writeDeadline_;
    if (deadline != NO_DEADLINE && Clock::now() >= deadline) co_return IoResult{0, failure("write", Errc::Timeout)};
    std::size_t sent = 0;
    // Sends inline until all bytes are out or the socket buffer is full; MSG_NOSIGNAL keeps a gone
    // peer from raising SIGPIPE.
    if (takeInlineTurn()) {
        while (sent < bytes.size()) {
            const ssize_t n = ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            co_return IoResult{sent, failure("write", lastError())};
        }
        if (sent == bytes.size()) co_return IoResult{sent, {}};
    }
    inlineRun_ = 0;
    // Only the remainder goes to async_write, which completes once all of it is written or it
    // fails.
    const auto rest = bytes.subspan(sent);
    const auto operation = [this, rest](auto token) {
        return asio::async_write(socket_, asio::buffer(rest.data(), rest.size()), std::move(token));
    };
    bool timedOut = false;
    std::error_code ec;
    std::size_t n = 0;
    if (deadline == NO_DEADLINE) {
        std::tie(ec, n) = co_await operation(as_tuple(use_awaitable));
    } else if (writeWatch_) {
        std::tie(ec, n) = co_await Watchdog::guard(writeWatch_, deadline, operation, timedOut);
    } else {
        std::tie(ec, n) = co_await raceDeadline(deadline, operation, timedOut);
    }
    // Counts include the bytes sent inline: 3000 sent inline plus 1096 by async_write gives 4096.
    if (timedOut && !closed_) co_return IoResult{sent + n, failure("write", Errc::Timeout)};
    co_return IoResult{sent + n, ec ? failure("write", ec) : Error{}};
}

// Waits until the socket is readable or writable under that direction's deadline, always with a
// one-off timer race rather than the watchdog.
asio::awaitable<Error> Connection::waitReady(asio::socket_base::wait_type type) {
    const bool reading = type == asio::socket_base::wait_read;
    const char* op = reading ? "read" : "write";
    if (closed_) co_return failure(op, Errc::Closed);
    const auto deadline = reading ? readDeadline_ : writeDeadline_;
    if (deadline == NO_DEADLINE) {
        auto [ec] = co_await socket_.async_wait(type, as_tuple(use_awaitable));
        co_return ec ? failure(op, ec) : Error{};
    }
    if (Clock::now() >= deadline) co_return failure(op, Errc::Timeout);
    bool timedOut = false;
    auto [ec, unused] = co_await raceDeadline(
        deadline,
        [this, type](auto token) {
            // append adds a zero byte count, so the wait completes with the (error, size) pair
            // that raceDeadline expects.
            return socket_.async_wait(
                type, asio::experimental::append(std::move(token), std::size_t{0}));
        },
        timedOut);
    (void)unused;
    if (timedOut && !closed_) co_return failure(op, Errc::Timeout);
    co_return ec ? failure(op, ec) : Error{};
}

asio::awaitable<IoResult> Connection::receiveToFile(int fd, std::int64_t count) {
    IoResult result;
    // A count of zero or less returns at once, with nothing moved and no error.
    if (count <= 0) co_return result;
    int pipeFds[2];
    // Without a pipe there is no splice: the whole count goes by copy.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) co_return co_await receiveToFileByCopy(fd, count);
    struct PipeCloser {
        int* fds;
        ~PipeCloser() { ::close(fds[0]); ::close(fds[1]); }
    } closer{pipeFds};
    // A larger pipe moves more per splice; the kernel may refuse, which is
    // only slower.
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, static_cast<int>(KERNEL_CHUNK));
    // Wake only once a good amount is queued (or the stream ends), not for
    // every segment; put back when the copy ends.
    int lowWater = 1;
    socklen_t lowWaterSize = sizeof lowWater;
    ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &lowWater, &lowWaterSize);
    // Starts from the socket's current SO_RCVLOWAT, which the restorer below puts back on every
    // exit unless the connection was closed.
    int currentLowWater = lowWater;
    // Calls setsockopt only when the value changes; a failed call leaves currentLowWater as it
    // was, so the next wait tries again.
    const auto setLowWater = [this, &currentLowWater](int value) {
        if (value != currentLowWater && !closed_ &&
            ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
            currentLowWater = value;
        }
    };
    struct LowWaterRestorer {
        Connection& conn;
        int value;
        ~LowWaterRestorer() {
            if (!conn.closed_) ::setsockopt(conn.socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
        }
    } restorer{*this, lowWater};

    std::int64_t remaining = count;
    while (remaining > 0) {
        if (closed_) {
            result.error = failure("read", Errc::Closed);
            co_return result;
        }
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(remaining, static_cast<std::int64_t>(KERNEL_CHUNK)));
        // Moves at most min(remaining, 1 MiB) from the socket into the pipe without blocking; the
        // pipe is empty here, since each piece is drained below.
        const ssize_t got = ::splice(socket_.native_handle(), nullptr, pipeFds[1], nullptr, want,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        // Zero means the peer ended the stream before count bytes arrived.
        if (got == 0) {
            result.error = failure("read", asio::error::eof);
            co_return result;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                // The threshold is the smaller of what is left and 256 KiB: with 100000 bytes left
                // it is 100000, so the last piece is not held back waiting for bytes that never
                // come.
                setLowWater(static_cast<int>(std::min<std::int64_t>(remaining, RECEIVE_LOW_WATER)));
                if (Error e = co_await waitReady(asio::socket_base::wait_read)) {
                    result.error = e;
                    co_return result;
                }
                continue;
            }
            // Falls back only before any byte moved, because the copy path starts again from the
            // full count.
            if (errno == EINVAL && result.bytes == 0) co_return co_await receiveToFileByCopy(fd, count);
            result.error = failure("read", lastError());
            co_return result;
        }
        // Drain the pipe into the file before reading more from the socket.
        ssize_t drained = 0;
        while (drained < got) {
            const ssize_t put = ::splice(pipeFds[0], nullptr, fd, nullptr,
                                         static_cast<std::size_t>(got - drained), SPLICE_F_MOVE);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                // On a failed file write only the bytes already drained into the file are counted;
                // the rest stays in the pipe, which is closed on return.
                result.bytes += static_cast<std::size_t>(drained);
                result.error = Error(put < 0 ? lastError() : std::make_error_code(std::errc::io_error),
                                     "write file");
                co_return result;
            }
            drained += put;
        }
        result.bytes += static_cast<std::size_t>(got);
        remaining -= got;
    }
    co_return result;
}

asio::awaitable<IoResult> Connection::receiveToFileByCopy(int fd, std::int64_t count) {
    IoResult result;
    // 4096-byte pieces, never asking readSome for more than remains, so no byte past count is
    // taken from the socket.
    std::vector<char> buffer(4096);
    std::int64_t remaining = count;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(remaining, static_cast<std::int64_t>(buffer.size())));
        IoResult got = co_await readSome(std::span<char>(buffer.data(), want));
        std::size_t written = 0;
        while (written < got.bytes) {
            const ssize_t put = ::write(fd, buffer.data() + written, got.bytes - written);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                result.bytes += written;
                result.error = Error(lastError(), "write file");
                co_return result;
            }
            written += static_cast<std::size_t>(put);
        }
        result.bytes += got.bytes;
        remaining -= static_cast<std::int64_t>(got.bytes);
        if (got.error) {
            result.error = got.error;
            co_return result;
        }
    }
    co_return result;
}

asio::awaitable<Connection::FileSendResult> Connection::sendFile(int fd) {
    FileSendResult result;
    for (;;) {
        if (closed_) {
            result.error = failure("write", Errc::Closed);
            co_return result;
        }
        // With a null offset sendfile reads from the file's own position and advances it, up to 1
        // MiB per call, until end of file.
        const ssize_t sent = ::sendfile(socket_.native_handle(), fd, nullptr, KERNEL_CHUNK);
        if (sent > 0) {
            result.bytes += sent;
            continue;
        }
        if (sent == 0) co_return result;  // end of the file
        switch (errno) {
        case EINTR:
            continue;
        // The socket buffer is full: wait until it is writable under the write deadline, then go
        // on.
        case EAGAIN:
            if (Error e = co_await waitReady(asio::socket_base::wait_write)) {
                result.error = e;
                co_return result;
            }
            continue;
        case EINVAL:
        case ENOSYS:
            // When the kernel copy is refused on the first call, the whole file goes through read
            // and writeAll instead; after bytes have moved, these errors are reported as file
            // errors.
            if (result.bytes == 0) co_return co_await sendFileByCopy(fd);
            [[fallthrough]];
        case EIO:
        case EOVERFLOW:
        case EISDIR:
        case EBADF:
            // File-side failures go in fileError and socket-side ones in error, so the caller can
            // tell which end failed.
            result.fileError = Error(lastError(), "read file");
            co_return result;
        default:
            result.error = failure("write", lastError());
            co_return result;
        }
    }
}

asio::awaitable<Connection::FileSendResult> Connection::sendFileByCopy(int fd) {
    FileSendResult result;
    std::vector<char> buffer(4096);
    for (;;) {
        // Reads from the file's current position until read returns zero at end of file.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result.fileError = Error(lastError(), "read file");
            co_return result;
        }
        if (got == 0) co_return result;
        IoResult put = co_await writeAll(std::span<const char>(buffer.data(), static_cast<std::size_t>(got)));
        result.bytes += static_cast<std::int64_t>(put.bytes);
        if (put.error) {
            result.error = put.error;
            co_return result;
        }
    }
}

void Connection::tune() {
    // Keep-alive plus TCP_NODELAY, so small writes are not held back by Nagle's algorithm; option
    // errors are ignored.
    keepAlive();
    std::error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

void Connection::keepAlive() {
    std::error_code ec;
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    // TCP_KEEPCNT is left at the system default; errors from these options are ignored.
    socket_.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(KEEP_ALIVE_SECONDS), ec);
    socket_.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(KEEP_ALIVE_SECONDS), ec);
}

void Connection::moveTo(asio::any_io_executor executor) {
    if (closed_ || executor == socket_.get_executor()) return;
    std::error_code ec;
    const auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return;  // a socket that lost its peer; the next I/O says so
    const int fd = socket_.release(ec);
    if (ec) return;
    // The same descriptor is rewrapped on the new executor, so later operations complete there.
    socket_ = asio::ip::tcp::socket(executor, protocol, fd);
    // Kept timers belong to the old io_context: make them anew when asked.
    readWatch_.reset();
    writeWatch_.reset();
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ec;
    socket_.close(ec);
    // Kept timers would otherwise hold on until they expire.
    if (readWatch_) readWatch_->timer.cancel();
    if (writeWatch_) writeWatch_->timer.cancel();
}

asio::awaitable<Result<ConnectionPtr>> connect(std::string host, std::int64_t port) {
    const std::string context = "dial tcp " + joinHostPort(host, port);
    // Rejected before resolving: port 70000 fails with "dial tcp host:70000: invalid port".
    if (port < 0 || port > 65535) co_return Error::message(context + ": invalid port");
    auto executor = co_await asio::this_coro::executor;
    const auto service = std::to_string(port);

    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(literal, static_cast<std::uint16_t>(port));
    } else {
        asio::ip::tcp::resolver resolver(executor);
        auto [resolveEc, results] =
            co_await resolver.async_resolve(host, service, as_tuple(use_awaitable));
        if (resolveEc) co_return Error(resolveEc, context);
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    std::error_code last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        asio::ip::tcp::socket socket(executor);
        auto [connectEc] = co_await socket.async_connect(endpoint, as_tuple(use_awaitable));
        // Endpoints are tried one after another, each on a fresh socket; the first that connects
        // wins, and the error returned after all fail is that of the last attempt.
        if (!connectEc) co_return std::make_shared<Connection>(std::move(socket));
        last = connectEc;
    }
    co_return Error(last, context);
}

void runBlocking(asio::awaitable<void> task) {
    // A private io_context run on the calling thread: returns once the task and all work it
    // spawned on this context have finished.
    asio::io_context io;
    spawn(io.get_executor(), std::move(task));
    io.run();
}

void spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr e) {
        // An exception escaping the task is rethrown from the completion handler, so it propagates
        // out of the io_context's run call.
        if (e) std::rethrow_exception(e);
    });
}

}  // namespace net
