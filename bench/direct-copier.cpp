// The floor for bench/direct_throughput: a minimal copier that moves a file
// over one loopback TCP connection in 4096-byte pieces, one read and one
// write per piece, with no header, no progress and no event loop.
//
//   direct-copier recv FILE PORT   listens on 127.0.0.1:PORT, writes FILE
//   direct-copier send FILE PORT   connects to 127.0.0.1:PORT, reads FILE
//
// and, for a receiver that never exits, a cheap way to see a file complete:
//
//   direct-copier wait FILE SIZE   returns once FILE holds SIZE bytes
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool copy(int from, int to) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
        for (ssize_t done = 0; done < n;) {
            const ssize_t put = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (put <= 0) return false;
            done += put;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s recv|send FILE PORT\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "wait") == 0) {
        // A millisecond's nap per look: no process started per look, unlike
        // a shell loop, so the machine stays free for the transfer.
        const long long size = std::atoll(argv[3]);
        struct stat info;
        while (::stat(argv[2], &info) != 0 || info.st_size < size) ::usleep(1000);
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (std::strcmp(argv[1], "recv") == 0) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) return 1;
        const int conn = ::accept(listener, nullptr, nullptr);
        const int file = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
        return conn >= 0 && file >= 0 && copy(conn, file) ? 0 : 1;
    }
    const int conn = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    const int file = ::open(argv[2], O_RDONLY);
    return file >= 0 && copy(file, conn) ? 0 : 1;
}
