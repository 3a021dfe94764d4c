#include "direct/direct.h"

#include "cli/cli.h"
#include "direct/messages.h"
#include "net/net.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace direct {
namespace {

constexpr std::size_t PIECE = 4096;

// The header, then exactly the measured number of bytes in pieces of at most
// 4096, each written straight to the connection. Every outcome is printed.
asio::awaitable<void> sendTask(std::string filePath, std::string targetHost, std::int64_t targetPort) {
    struct stat info;
    if (::stat(filePath.c_str(), &info) != 0) {
        cli::say(FILE_NOT_FOUND, filePath.c_str());
        co_return;
    }
    const std::int64_t size = info.st_size;
    const std::string name(cli::baseName(filePath));
    const std::string addr = net::joinHostPort(targetHost, targetPort);

    auto connected = co_await net::connect(targetHost, targetPort);
    if (!connected) {
        cli::say(CONNECTION_ERROR, connected.error().text().c_str());
        co_return;
    }
    const net::ConnectionPtr conn = *connected;
    const net::CloseAtEnd closeAtEnd{conn};
    // A receiver that vanished without a word is noticed in the end.
    conn->keepAlive();

    net::Writer writer(conn);
    const std::string nameLine = name + "\n";
    const std::string sizeLine = cli::format("%lld\n", static_cast<long long>(size));
    co_await writer.write(std::string_view(nameLine));
    co_await writer.write(std::string_view(sizeLine));
    // A header that did not go out is reported where the first piece would
    // have failed, so that an empty file is not reported as sent either.
    const net::Error headerError = co_await writer.flush();

    const net::FileHandle file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        cli::say(OPEN_FILE_ERROR, net::fileError("open", filePath, errno).text().c_str());
        co_return;
    }
    const auto start = std::chrono::steady_clock::now();
    cli::say(SENDING_FILE, name.c_str(), cli::humanizeBytes(size).c_str());
    if (headerError) {
        cli::say(SEND_DATA_ERROR, headerError.text().c_str());
        co_return;
    }

    char buf[PIECE];
    std::int64_t totalWritten = 0;
    while (totalWritten < size) {
        // Never more than announced, even when the file grew since it was
        // measured: the receiver takes only the announced count.
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(PIECE, size - totalWritten));
        const ssize_t n = ::read(file.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            cli::say(READ_FILE_ERROR, net::fileError("read", filePath, errno).text().c_str());
            co_return;
        }
        if (n == 0) {
            cli::say(INCOMPLETE_SENT, cli::humanizeBytes(totalWritten).c_str(), cli::humanizeBytes(size).c_str());
            co_return;
        }
        const net::IoResult put = co_await conn->writeAll(std::span<const char>(buf, static_cast<std::size_t>(n)));
        if (put.error) {
            cli::say(SEND_DATA_ERROR, put.error.text().c_str());
            co_return;
        }
        totalWritten += n;
        cli::updateProgress(addr, size, totalWritten, start);
    }
    cli::say(FILE_SENT, cli::humanizeBytes(totalWritten).c_str());
}

}  // namespace

void directSend(const std::string& filePath, const std::string& targetHost, std::int64_t targetPort) {
    net::runBlocking(sendTask(filePath, targetHost, targetPort));
}

}  // namespace direct
