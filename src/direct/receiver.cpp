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

// What the connection tasks of one receiver share.
struct Shared {
    explicit Shared(std::string dir) : directory(std::move(dir)) {}
    const std::string directory;
    NameLocks writing;
};
using SharedPtr = std::shared_ptr<Shared>;

// Creates (or truncates) `name` in `directory` with permission 0666.
net::Result<int> createOutput(const std::string& directory, const std::string& name) {
    // The system would silently cut the name at the NUL and write another
    // file than the one announced.
    if (name.find('\0') != std::string::npos) return net::fileError("open", cli::printable(name), EINVAL);
    const std::string path = directory + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return net::fileError("open", cli::printable(name), errno);
    return fd;
}

// One incoming file: the name and size lines, then the bytes. Every outcome
// is printed; closes the file and then the connection on every way out.
asio::awaitable<void> handleDirectConnection(SharedPtr shared, net::ConnectionPtr c) {
    const net::CloseAtEnd closeAtEnd{c};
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
    const net::FileHandle outFile(*created);

    const auto start = std::chrono::steady_clock::now();
    char buf[PIECE];
    std::int64_t totalRead = 0;
    while (totalRead < size) {
        // Bytes past the announced size are not ours to store.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(PIECE, size - totalRead));
        const net::IoResult got = co_await reader.readSome(std::span<char>(buf, want));
        if (got.bytes > 0) {
            if (!net::writeFully(outFile.get(), std::span<const char>(buf, got.bytes))) {
                cli::say(WRITE_FILE_ERROR, net::fileError("write", cli::printable(outputName), errno).text().c_str());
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

}  // namespace

struct Receiver::State {
    explicit State(ReceiverSettings s)
        : settings(std::move(s)), shared(std::make_shared<Shared>(settings.directory)), workers(settings.threads) {}
    ~State() {
        workers.shutdown();
        // Transfers queued for a name leave their wake-up timers in the
        // table; the timers belong to the workers, so they go first.
        shared.reset();
    }
    const ReceiverSettings settings;
    SharedPtr shared;
    net::Workers workers;
    std::optional<net::Listener> listener;
};

Receiver::Receiver(ReceiverSettings settings) : state_(std::make_unique<State>(std::move(settings))) {}

Receiver::~Receiver() = default;

bool Receiver::start(const std::string& host, std::int64_t port) {
    const std::string addr = net::joinHostPort(host, port);
    auto listener = net::Listener::open(state_->workers.first(), host, port);
    if (!listener) {
        cli::say(LISTEN_ERROR, listener.error().text().c_str());
        return false;
    }
    state_->listener.emplace(std::move(*listener));
    cli::say(LISTENING, addr.c_str());
    const SharedPtr shared = state_->shared;
    net::spawn(state_->workers.first().get_executor(),
               net::acceptLoop(
                   *state_->listener, state_->workers,
                   [shared](net::ConnectionPtr conn) { net::spawn(conn->executor(), handleDirectConnection(shared, conn)); },
                   [](const net::Error&) {}));
    return true;
}

std::uint16_t Receiver::port() const { return state_->listener ? state_->listener->port() : 0; }

void Receiver::run() { state_->workers.run(); }

void Receiver::stop() { state_->workers.stop(); }

void directReceive(const std::string& listenHost, std::int64_t listenPort) {
    // A file that outgrows the process's file-size limit must fail its own
    // write, not end the process and every other transfer with it.
    std::signal(SIGXFSZ, SIG_IGN);
    net::raiseOpenFileLimit();
    Receiver receiver;
    if (!receiver.start(listenHost, listenPort)) return;
    receiver.run();
}

}  // namespace direct
