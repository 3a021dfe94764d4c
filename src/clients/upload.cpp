/*
 * Uploads one file through the relay. It measures the file with stat, picks the code (the
 * override, or a generated one when the override is empty) and prints it, connects, and sends four
 * header lines through a buffered Writer before flushing them. The file's bytes then go straight
 * to the connection in pieces of up to 4096, each write getting a fresh write deadline. The upload
 * ends by waiting for one answer line, which must equal protocol::OK_VALUE. Every failure is
 * printed and ends the coroutine, and sendFile runs it to the end on the calling thread.
 */
#include "clients/clients.h"

#include "cli/cli.h"
#include "clients/messages.h"
#include "net/net.h"
#include "protocol/protocol.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace clients {
namespace {

using net::Clock;

asio::awaitable<void> upload(std::string filePath, std::string host, std::int64_t port, std::string codeOverride,
                             UploadTimings timings) {
    struct stat status;
    if (::stat(filePath.c_str(), &status) != 0) {
        cli::say(FILE_NOT_FOUND, filePath.c_str());
        co_return;
    }
    // The size announced, and the most we send: a file that grows meanwhile
    // is cut there, so the relay never sees bytes it did not expect.
    const std::int64_t size = status.st_size;
    const std::string code = codeOverride.empty() ? cli::generateCode() : codeOverride;
    cli::say(CODE_LINE, code.c_str());

    const std::string addr = net::joinHostPort(host, port);
    auto connected = co_await net::connect(host, port);
    if (!connected) {
        cli::say(CONNECTION_ERROR, connected.error().text().c_str());
        co_return;
    }
    const net::ConnectionPtr conn = *connected;
    // Closes the connection on every co_return below, including the early error exits.
    const net::CloseAtEnd closeAtEnd{conn};
    // Every write may stall for writeStall, however long the whole upload
    // takes.
    const auto renewDeadline = [&] { conn->setWriteDeadline(Clock::now() + timings.writeStall); };

    net::Writer writer(conn);
    const std::string base(cli::baseName(filePath));
    // Sent in this order, one per line: the verb, the code, the file's name without its directory,
    // and the decimal size measured above.
    const std::array<std::string, 4> headers{"FILE SEND", code, base, std::to_string(size)};
    for (const std::string& header : headers) {
        renewDeadline();
        const std::string line = header + "\n";
        const auto put = co_await writer.write(std::string_view(line));
        if (put.error) {
            cli::say(HEADER_ERROR, header.c_str(), put.error.text().c_str());
            co_return;
        }
    }
    renewDeadline();
    if (const auto error = co_await writer.flush()) {
        cli::say(FLUSH_HEADERS_ERROR, error.text().c_str());
        co_return;
    }

    const net::FileHandle file(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        cli::say(OPEN_FILE_ERROR, net::fileError("open", filePath, errno).text().c_str());
        co_return;
    }
    const auto start = Clock::now();
    cli::say(SENDING_FILE, base.c_str(), cli::humanizeBytes(size).c_str());

    std::array<char, 4096> buf;
    std::int64_t totalWritten = 0;
    while (totalWritten < size) {
        // At most one buffer, and never past the announced size: a 10000-byte file goes as 4096,
        // 4096 and 1808.
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - totalWritten));
        const ssize_t n = ::read(file.get(), buf.data(), want);
        // A read cut short by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            cli::say(READ_FILE_ERROR, net::fileError("read", filePath, errno).text().c_str());
            co_return;
        }
        if (n == 0) break;  // the file shrank: the relay is left waiting for the rest
        // The writer is empty since the header went out, so pieces can go
        // straight to the socket.
        renewDeadline();
        const auto put = co_await conn->writeAll(std::span<const char>(buf.data(), static_cast<std::size_t>(n)));
        if (put.error) {
            cli::say(SEND_DATA_ERROR, put.error.text().c_str());
            co_return;
        }
        // Counts what writeAll reports as moved, which drives both the loop's end and the progress
        // line.
        totalWritten += static_cast<std::int64_t>(put.bytes);
        cli::updateProgress(addr, size, totalWritten, start);
    }
    renewDeadline();
    if (const auto error = co_await writer.flush()) {
        cli::say(FLUSH_DATA_ERROR, error.text().c_str());
        co_return;
    }
    cli::say(SENT_WAITING, cli::humanizeBytes(totalWritten).c_str(), code.c_str());

    // One deadline for the whole answer, set once rather than per read.
    conn->setReadDeadline(Clock::now() + timings.answerWait);
    net::Reader reader(conn);
    auto answer = co_await cli::readLine(reader);
    if (!answer) {
        cli::say(CONFIRMATION_WAIT_ERROR, answer.error().text().c_str());
    } else if (*answer == protocol::OK_VALUE) {
        cli::say(TRANSFER_COMPLETE, code.c_str());
    } else {
        cli::say(INVALID_CONFIRMATION, cli::printable(*answer).c_str());
    }
}

}  // namespace

void sendFile(const std::string& filePath, const std::string& serverHost, std::int64_t serverPort,
              const std::string& codeOverride, const UploadTimings& timings) {
    // Blocks until the upload coroutine has finished on its own io_context; outcomes are only
    // printed, never returned.
    net::runBlocking(upload(filePath, serverHost, serverPort, codeOverride, timings));
}

}  // namespace clients
