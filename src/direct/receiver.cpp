#include "direct/direct.h"

#include "cli/cli.h"
#include "direct/messages.h"
#include "direct/name-locks.h"
#include "net/net.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

namespace direct {
namespace {

constexpr std::size_t PIECE = 4096;
constexpr auto FIRST_ACCEPT_PAUSE = std::chrono::milliseconds(5);
constexpr auto LONGEST_ACCEPT_PAUSE = std::chrono::seconds(1);

// What the connection tasks of one receiver share.
struct Shared {
    explicit Shared(std::string dir) : directory(std::move(dir)) {}
    const std::string directory;
    NameLocks writing;
};
using SharedPtr = std::shared_ptr<Shared>;

net::Error fileError(int error, const char* op, const std::string& name) {
    return net::Error(std::error_code(error, std::system_category()), std::string(op) + " " + cli::printable(name));
}

// Creates (or truncates) `name` in `directory` with permission 0666.
net::Result<int> createOutput(const std::string& directory, const std::string& name) {
    // The system would silently cut the name at the NUL and write another
    // file than the one announced.
    if (name.find('\0') != std::string::npos) return fileError(EINVAL, "open", name);
    const std::string path = directory + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fileError(errno, "open", name);
    return fd;
}

// Writes all of `bytes` to `fd`; false with errno set when the file refuses.
bool writeFully(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// One incoming file: the name and size lines, then the bytes. Every outcome
// is printed; closes the file and then the connection on every way out.
asio::awaitable<void> handleDirectConnection(SharedPtr shared, net::ConnectionPtr c) {
    struct CloseAtEnd {
        net::ConnectionPtr conn;
        ~CloseAtEnd() { conn->close(); }
    } closeAtEnd{c};
    // A sender that vanished without a word is noticed in the end.
    c->keepAlive();

    net::Reader reader(c);
    auto filename = co_await cli::readLine(reader);
    if (!filename || filename->empty()) {
        cli::say(NO_FILE);
        co_return;
    }
    auto sizeStr = co_await cli::readLine(reader);
    if (!sizeStr) {
        cli::say(SIZE_READ_ERROR);
        co_return;
    }
    auto filesize = cli::parseInteger(*sizeStr);
    if (!filesize) {
        cli::say(SIZE_PARSE_ERROR, filesize.error().text().c_str());
        co_return;
    }
    const std::int64_t size = *filesize;
    // Only the final element, so the file lands in our directory whatever
    // path the sender announced.
    const std::string outputName(cli::baseName(*filename));
    cli::say(RECEIVING_FILE, cli::printable(outputName).c_str(), cli::humanizeBytes(size).c_str());

    // Declared before the file, so the name is let go only once the file
    // is closed.
    NameLocks::Hold hold = co_await shared->writing.acquire(outputName);
    auto created = createOutput(shared->directory, outputName);
    if (!created) {
        cli::say(CREATE_FILE_ERROR, created.error().text().c_str());
        co_return;
    }
    struct File {
        int fd;
        ~File() { ::close(fd); }
    } outFile{*created};

    const auto start = std::chrono::steady_clock::now();
    char buf[PIECE];
    std::int64_t totalRead = 0;
    while (totalRead < size) {
        // Bytes past the announced size are not ours to store.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(PIECE, size - totalRead));
        const net::IoResult got = co_await reader.readSome(std::span<char>(buf, want));
        if (got.bytes > 0) {
            if (!writeFully(outFile.fd, buf, got.bytes)) {
                cli::say(WRITE_FILE_ERROR, fileError(errno, "write", outputName).text().c_str());
                co_return;
            }
            totalRead += static_cast<std::int64_t>(got.bytes);
            cli::updateProgress(c->remoteAddress(), size, totalRead, start);
        }
        if (got.error) break;
    }
    if (totalRead < size) {
        cli::say(INCOMPLETE_RECEIVED, cli::humanizeBytes(totalRead).c_str(), cli::humanizeBytes(size).c_str());
    } else {
        cli::say(FILE_RECEIVED, cli::humanizeBytes(totalRead).c_str());
    }
}

// Accepts for as long as the receiver lives. A failing accept is retried
// after a pause that doubles up to a second, so an error that persists (no
// descriptors left, say) does not spin a core.
asio::awaitable<void> acceptLoop(SharedPtr shared, net::Listener& listener) {
    auto pause = std::chrono::milliseconds(0);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto conn = co_await listener.accept();
        if (!conn) {
            pause = pause.count() == 0 ? FIRST_ACCEPT_PAUSE
                                       : std::min<std::chrono::milliseconds>(pause * 2, LONGEST_ACCEPT_PAUSE);
            timer.expires_after(pause);
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            continue;
        }
        pause = std::chrono::milliseconds(0);
        net::spawn((*conn)->executor(), handleDirectConnection(shared, *conn));
    }
}

}  // namespace

struct Receiver::State {
    explicit State(ReceiverSettings s) : settings(std::move(s)), shared(std::make_shared<Shared>(settings.directory)) {}
    const ReceiverSettings settings;
    SharedPtr shared;
    asio::io_context io;
    std::optional<net::Listener> listener;
};

Receiver::Receiver(ReceiverSettings settings) : state_(std::make_unique<State>(std::move(settings))) {}

Receiver::~Receiver() { stop(); }

bool Receiver::start(const std::string& host, std::int64_t port) {
    const std::string addr = net::joinHostPort(host, port);
    auto listener = net::Listener::open(state_->io, host, port);
    if (!listener) {
        cli::say(LISTEN_ERROR, listener.error().text().c_str());
        return false;
    }
    state_->listener.emplace(std::move(*listener));
    cli::say(LISTENING, addr.c_str());
    net::spawn(state_->io.get_executor(), acceptLoop(state_->shared, *state_->listener));
    return true;
}

std::uint16_t Receiver::port() const { return state_->listener ? state_->listener->port() : 0; }

void Receiver::run() {
    const unsigned extra = state_->settings.threads > 1 ? state_->settings.threads - 1 : 0;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < extra; ++i) threads.emplace_back([this] { state_->io.run(); });
    state_->io.run();
    for (auto& t : threads) t.join();
}

void Receiver::stop() { state_->io.stop(); }

void directReceive(const std::string& listenHost, std::int64_t listenPort) {
    // A file that outgrows the process's file-size limit must fail its own
    // write, not end the process and every other transfer with it.
    std::signal(SIGXFSZ, SIG_IGN);
    // Serve as many senders at once as the machine allows.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    Receiver receiver;
    if (!receiver.start(listenHost, listenPort)) return;
    receiver.run();
}

}  // namespace direct
