// Platform layer: the only code that touches sockets. It gives TCP
// connections with read/write deadlines, the remote address as text and the
// connection tuning; listeners; buffered readers and writers over a
// connection; and error values that tell a time-out, a transient error, the
// end of a stream and other errors apart.
//
// Threads: a server deals each connection to one of its Workers, a thread
// with an io_context of its own, and runs the connection's tasks there.
//
// Ownership: a Connection is shared (`ConnectionPtr`) by every task that uses
// it. close() ends the socket for all of them at once; the object lives on
// until the last holder lets go, and a stale holder then gets errors, never a
// later connection (no raw descriptor is ever kept outside this layer).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace net {

using Clock = std::chrono::steady_clock;

enum class ErrorKind { Timeout, Temporary, EndOfStream, Other };

// The kind of a system or Asio error code; a deadline that passed is a
// Timeout, the end of a stream is EndOfStream.
ErrorKind kindOf(const std::error_code& ec);
// The user's text for an error code: "EOF" at the end of a stream, the
// system's reason otherwise.
std::string errorText(const std::error_code& ec);

// Error codes of this layer that the system has none for.
enum class Errc { Timeout = 1, LineTooLong, Closed };
const std::error_category& category();
std::error_code make_error_code(Errc e);

// An error value: empty (no error) or a code with the context of the
// operation ("read tcp 127.0.0.1:5000->127.0.0.1:443"). Converts to true
// when it holds an error.
class Error {
public:
    Error() = default;
    explicit Error(std::error_code code, std::string context = {})
        : code_(code), context_(std::move(context)) {}
    // An error that is only a message (a parse error, say).
    static Error message(std::string text);

    explicit operator bool() const { return code_ || !message_.empty(); }
    const std::error_code& code() const { return code_; }
    ErrorKind kind() const;
    // "<nil>" when empty, "EOF" at the end of a stream, otherwise the
    // context and the reason ("dial tcp host:1: Connection refused").
    std::string text() const;

private:
    std::error_code code_;
    std::string context_;
    std::string message_;
};

// The part of std::expected that we need: a value or an Error.
template <typename T>
class Result {
public:
    // Empty: a failure with no text (Asio's co_spawn needs a default).
    Result() : state_(std::in_place_index<1>, Error::message("no result")) {}
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return state_.index() == 0; }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

// The outcome of one read or write: bytes moved and an error, both at once
// (a read may deliver data and then fail).
struct IoResult {
    std::size_t bytes = 0;
    Error error;
};

// "host:port", with an IPv6 host in square brackets.
std::string formatAddress(const asio::ip::tcp::endpoint& endpoint);
// The "%s:%d" label that the roles show for a host and a port.
std::string joinHostPort(std::string_view host, std::int64_t port);

// One reader and one writer may use it at once, from the io_context it
// lives on (see executor() and moveTo()). Deadlines
// are absolute and apply to the reads (writes) started after them;
// Clock::time_point::max() means none. A timed-out read leaves the
// connection usable.
class Connection {
public:
    explicit Connection(asio::ip::tcp::socket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::awaitable<IoResult> readSome(std::span<char> buffer);
    // Writes every byte or fails; the result counts what was written.
    asio::awaitable<IoResult> writeAll(std::span<const char> bytes);
    // Receives exactly `count` bytes into the file `fd` at its current
    // offset, moving them inside the kernel where it can. On failure the
    // result counts the bytes stored.
    asio::awaitable<IoResult> receiveToFile(int fd, std::int64_t count);
    // Sends the file `fd` from its current offset to its end; the result
    // counts the bytes sent. A read error of the file is not a connection
    // error: it ends the copy with `fileError` set.
    struct FileSendResult {
        std::int64_t bytes = 0;
        Error error;      // the connection failed
        Error fileError;  // reading the file failed
    };
    asio::awaitable<FileSendResult> sendFile(int fd);

    void setReadDeadline(Clock::time_point when) { readDeadline_ = when; }
    void setWriteDeadline(Clock::time_point when) { writeDeadline_ = when; }
    // From now on readSome and writeAll keep one timer per direction armed
    // between operations and move it only when a deadline comes earlier:
    // far cheaper for many short operations under long deadlines renewed
    // each time (the chat relay). An armed timer counts as pending work until
    // it expires or close(), so only a server, whose io_context runs anyway,
    // should ask for it; its reads and writes with a deadline must then each
    // come from one thread at a time.
    void keepDeadlineTimers();
    // Keep-alive on with a 30 s period, no-delay on; failures are ignored.
    void tune();
    // Keep-alive alone, for bulk transfers that gain nothing from no-delay;
    // failures are ignored.
    void keepAlive();
    // "host:port" of the peer and of this end, fixed when connected.
    const std::string& remoteAddress() const { return remote_; }
    const std::string& localAddress() const { return local_; }
    // Moves the connection to `executor`'s io_context, where its tasks must
    // run from then on. Only while no operation of it is pending.
    void moveTo(asio::any_io_executor executor);
    // Idempotent; pending and later I/O fails.
    void close();
    bool isClosed() const { return closed_; }
    asio::any_io_executor executor() { return socket_.get_executor(); }

private:
    Error failure(const char* op, std::error_code ec) const;
    // A read or write first tries the socket on the spot, skipping the event
    // loop when it is ready; every INLINE_LIMIT turns in a row this says no,
    // so that one busy connection lets the others of its worker run.
    bool takeInlineTurn();
    // Waits until the socket is readable (writable), within the deadline.
    asio::awaitable<Error> waitReady(asio::socket_base::wait_type type);
    asio::awaitable<IoResult> receiveToFileByCopy(int fd, std::int64_t count);
    asio::awaitable<FileSendResult> sendFileByCopy(int fd);

    struct Watchdog;

    asio::ip::tcp::socket socket_;
    std::string remote_;
    std::string local_;
    Clock::time_point readDeadline_ = Clock::time_point::max();
    Clock::time_point writeDeadline_ = Clock::time_point::max();
    // Set by keepDeadlineTimers(); shared with a timer's pending handler,
    // which may outlive the connection.
    std::shared_ptr<Watchdog> readWatch_;
    std::shared_ptr<Watchdog> writeWatch_;
    bool closed_ = false;
    int inlineRun_ = 0;
    // The last read took all the socket had: the next one would most likely
    // find nothing, so it waits for the event loop straight away.
    bool readDrained_ = false;
    // A read met the end of the stream; every later one reports it at once.
    bool ended_ = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Resolves `host` and connects to each address in turn; the error names the
// address ("dial tcp host:port: ..."). A port outside 0..65535 fails.
asio::awaitable<Result<ConnectionPtr>> connect(std::string host, std::int64_t port);

// A TCP listener.
class Listener {
public:
    // Listens on the first address `host` resolves to. The error names the
    // address ("listen tcp host:port: ...").
    static Result<Listener> open(asio::io_context& io, const std::string& host, std::int64_t port);
    // The next connection, living on `executor` (the listener's own when
    // none is given): its tasks must run there.
    asio::awaitable<Result<ConnectionPtr>> accept(asio::any_io_executor executor = {});
    std::uint16_t port() const;

private:
    explicit Listener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
    asio::ip::tcp::acceptor acceptor_;
};

// A buffered reader over a connection (4096 bytes unless told otherwise).
// Bytes that came in behind a line stay buffered for the next read.
class Reader {
public:
    explicit Reader(ConnectionPtr conn, std::size_t capacity = 4096);

    // Buffered bytes first; a request at least as large as the buffer, with
    // nothing buffered, reads straight into `buffer`.
    asio::awaitable<IoResult> readSome(std::span<char> buffer);
    // Reads through the next "\n" and returns the bytes, "\n" included.
    // Fails with the connection's error (EndOfStream included) if the stream
    // ends first; the partial line is then dropped. A line longer than
    // `limit` bytes fails with Errc::LineTooLong.
    asio::awaitable<Result<std::string>> readLine(std::size_t limit);
    // Like readLine, but a line that reaches `limit` bytes without "\n" is
    // returned as it is, so the caller can show it in pieces.
    asio::awaitable<Result<std::string>> readLinePiece(std::size_t limit);
    // The bytes read from the connection but not yet consumed.
    std::span<const char> buffered() const;
    void consume(std::size_t n);
    const ConnectionPtr& connection() const { return conn_; }

private:
    asio::awaitable<Error> fill();

    ConnectionPtr conn_;
    std::vector<char> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// A buffered writer over a connection (4096 bytes).
class Writer {
public:
    explicit Writer(ConnectionPtr conn, std::size_t capacity = 4096);
    // Buffers `bytes`, writing out full buffers; a large write into an empty
    // buffer goes straight out. The result counts the bytes accepted.
    asio::awaitable<IoResult> write(std::span<const char> bytes);
    asio::awaitable<IoResult> write(std::string_view text) {
        return write(std::span<const char>(text.data(), text.size()));
    }
    asio::awaitable<Error> flush();
    std::size_t buffered() const { return used_; }

private:
    ConnectionPtr conn_;
    std::vector<char> buf_;
    std::size_t used_ = 0;
    Error error_;  // a failed write sticks, as later writes would be out of order
};

// A small pool of threads, each running an io_context of its own. A
// connection is dealt to one worker and all its tasks run there, so they
// never run at once and no wake-up crosses threads on its way through the
// server. State shared between connections is guarded by locks.
class Workers {
public:
    explicit Workers(unsigned count);
    // Stops the workers and destroys every task they hold before any worker
    // goes (a task may hold a connection of another worker).
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    asio::io_context& first();
    // The worker for the next connection, in turn.
    asio::any_io_executor next();
    // Runs every worker, the first on this thread, until stop().
    void run();
    void stop();
    // Stops, then destroys the tasks the workers hold. What holds
    // connections outside any task must drop them after this and before the
    // Workers go.
    void shutdown();

private:
    struct Context;
    std::vector<std::unique_ptr<Context>> contexts_;
    std::atomic<std::size_t> turn_{0};
};

// Accepts on `listener` for as long as it runs, dealing each connection to
// the next worker, where `serve` starts its task. A failing accept goes to
// `failed` and is retried after a pause that doubles from 5 ms to 1 s and
// starts again at the next success, so an error that persists (no
// descriptors left, say) does not spin a core.
asio::awaitable<void> acceptLoop(Listener& listener, Workers& workers,
                                 std::function<void(ConnectionPtr)> serve,
                                 std::function<void(const Error&)> failed);

// Raises the soft limit of open files to the hard one, so a server can hold
// as many connections as the machine allows.
void raiseOpenFileLimit();

// ---- Local files ----

// An open file descriptor, closed when it goes.
class FileHandle {
public:
    explicit FileHandle(int fd = -1) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    void close();

private:
    int fd_;
};

// Writes all of `bytes` to `fd`; false with errno set when the file fails.
bool writeFully(int fd, std::span<const char> bytes);
// "<op> <path>: <reason>" for a failed file operation with `err` (errno).
// The caller makes `path` safe to print when it came from a peer.
Error fileError(const char* op, std::string_view path, int err);

// Closes the connection when it goes. Declared before a FileHandle, it
// closes the connection after the file.
struct CloseAtEnd {
    ConnectionPtr conn;
    ~CloseAtEnd() {
        if (conn) conn->close();
    }
};

// Runs `task` on a fresh single-threaded io_context until it ends. Client
// roles use it to drive this layer from the main thread.
void runBlocking(asio::awaitable<void> task);
// Runs `task` on `io`'s executor; an exception that escapes it is a bug and
// is rethrown from io.run().
void spawn(asio::any_io_executor executor, asio::awaitable<void> task);

}  // namespace net

template <>
struct std::is_error_code_enum<net::Errc> : std::true_type {};
