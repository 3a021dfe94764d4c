// Local files of the transfer clients. Included by the clients' own sources
// only.
#pragma once

#include "cli/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace clients {

// An open file descriptor, closed when it goes.
class LocalFile {
public:
    explicit LocalFile(int fd) : fd_(fd) {}
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_;
};

// "<op> <path>: <reason>" for a failed file operation, the path made safe to
// print (a received name is the peer's text).
inline std::string fileErrorText(const char* op, std::string_view path, int err) {
    return std::string(op) + " " + cli::printable(path) + ": " + std::strerror(err);
}

// Writes all of `bytes` to `fd`; false with errno set when the file fails.
inline bool writeFully(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Closes the connection when it goes: declared before the file, so the file
// is closed first.
struct CloseAtEnd {
    net::ConnectionPtr conn;
    ~CloseAtEnd() { conn->close(); }
};

}  // namespace clients
