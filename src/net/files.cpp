/*
 * Owns a descriptor that can be moved but not copied, writes a buffer to a descriptor in full, and
 * turns a failed file operation into a message-only Error.
 */
#include "net/net.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace net {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        // The old descriptor is closed before the new one is taken. The self-move guard keeps it
        // from closing the descriptor it is about to keep.
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool writeFully(int fd, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero-byte write would otherwise loop forever; EIO ensures errno is set for the
            // caller.
            if (n == 0) errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

Error fileError(const char* op, std::string_view path, int err) {
    return Error::message(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

}  // namespace net
