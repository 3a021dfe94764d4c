/*
 * Downloads the file stored under a code on the relay into the working directory. The coroutine
 * sends FILE_RECV and the code line, then reads a name line and a size line. It then copies at
 * most the announced size from the connection into a file named by the name's last element,
 * reporting progress as bytes arrive. Every outcome is printed through cli::say; nothing is
 * returned.
 */
#include "clients/clients.h"

#include "cli/cli.h"
#include "clients/messages.h"
#include "net/net.h"
#include "protocol/protocol.h"

#include <fcntl.h>

#include <algorithm>
#include <array>

namespace clients {
namespace {

using net::Clock;

asio::awaitable<void> download(std::string code, std::string host, std::int64_t port) {
    auto connected = co_await net::connect(host, port);
    if (!connected) {
        cli::say(CONNECTION_ERROR, connected.error().text().c_str());
        co_return;
    }
    const net::ConnectionPtr conn = *connected;
    // Declared before `out`, so it is destroyed after it: on every co_return the file handle goes
    // first, then the connection is closed.
    const net::CloseAtEnd closeAtEnd{conn};

    // A request that does not get out shows up as a missing answer.
    net::Writer writer(conn);
    const std::string codeLine = code + "\n";
    co_await writer.write(std::string_view(protocol::FILE_RECV));
    co_await writer.write(std::string_view(codeLine));
    co_await writer.flush();

    net::Reader reader(conn);
    auto filename = co_await cli::readLine(reader);
    // A failed read, an empty name and the relay's ERR_VALUE all mean there is nothing under this
    // code.
    if (!filename || filename->empty() || *filename == protocol::ERR_VALUE) {
        cli::say(NOT_AVAILABLE);
        co_return;
    }
    auto sizeLine = co_await cli::readLine(reader);
    if (!sizeLine) {
        cli::say(SIZE_READ_ERROR);
        co_return;
    }
    auto filesize = cli::parseInteger(*sizeLine);
    if (!filesize) {
        cli::say(SIZE_PARSE_ERROR, filesize.error().text().c_str());
        co_return;
    }

    // Only the final element: the file lands in the working directory
    // whatever directories the relay's name mentions.
    const std::string outName(cli::baseName(*filename));
    const std::string shownName = cli::printable(outName);
    cli::say(RECEIVING_FILE, shownName.c_str(), cli::humanizeBytes(*filesize).c_str());
    int fd = -1;
    if (outName.find('\0') != std::string::npos) {
        errno = EINVAL;  // a NUL byte would end the path early and name another file
    } else {
        fd = ::open(outName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    // In the NUL case fd stays -1, so `out` is false and the message reports the EINVAL set above.
    const net::FileHandle out(fd);
    if (!out) {
        cli::say(CREATE_FILE_ERROR, net::fileError("open", cli::printable(outName), errno).text().c_str());
        co_return;
    }

    const auto start = Clock::now();
    std::array<char, 4096> buf;
    std::int64_t remaining = *filesize;
    std::int64_t totalRead = 0;
    while (remaining > 0) {
        // Never more than announced: what a relay sends beyond it is not ours.
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), remaining));
        // With an announced size of 10000, the reads ask for 4096, 4096 and then 1808 bytes.
        const std::span<char> piece(buf.data(), want);
        // Bytes that arrived are written before the error is checked, so data received just ahead
        // of an error or end of stream is kept.
        const auto got = co_await reader.readSome(piece);
        if (got.bytes > 0) {
            if (!net::writeFully(out.get(), std::span<const char>(buf.data(), got.bytes))) {
                cli::say(WRITE_FILE_ERROR, net::fileError("write", cli::printable(outName), errno).text().c_str());
                co_return;
            }
            totalRead += static_cast<std::int64_t>(got.bytes);
            remaining -= static_cast<std::int64_t>(got.bytes);
            cli::updateProgress(conn->remoteAddress(), *filesize, totalRead, start);
        }
        // End of stream is not printed as an error; a short file is reported by the size check
        // after the loop.
        if (got.error) {
            if (got.error.kind() != net::ErrorKind::EndOfStream) {
                cli::say(RECEIVE_DATA_ERROR, got.error.text().c_str());
            }
            break;
        }
    }
    // Printed after an early end too, with the count actually written; 6000 of 10000 gives this
    // line and then INCOMPLETE_FILE.
    cli::say(FILE_SAVED, shownName.c_str(), cli::humanizeBytes(totalRead).c_str());
    if (totalRead < *filesize) {
        cli::say(INCOMPLETE_FILE, cli::humanizeBytes(totalRead).c_str(), cli::humanizeBytes(*filesize).c_str());
    }
}

}  // namespace

void receiveFile(const std::string& code, const std::string& serverHost, std::int64_t serverPort) {
    net::runBlocking(download(code, serverHost, serverPort));
}

}  // namespace clients
