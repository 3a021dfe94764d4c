// The direct receiver as any sender meets it: an in-process receiver on
// loopback serves each input as one connection through the real
// handleDirectConnection, the sender closing its side after the input.
//
// Checked for every input: the receiver closes the connection, and leaves
// in its directory exactly the file the header calls for (the last element
// of the announced name, holding the announced number of bytes or as many
// as came, never more), or nothing when the header cannot be read or names
// no file; nothing outside that directory, and no descriptor left open.
//
// Input: the sender's bytes, header lines and content.
#include "direct/direct.h"
#include "fuzz/harness.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

namespace {

struct World {
    std::string dir;
    direct::Receiver* receiver = nullptr;
    int descriptors = 0;
};

// Sends `bytes`, ends the sending side and waits until the receiver closes.
void sendAll(std::uint16_t port, std::string_view bytes) {
    const int fd = fuzz::connectLoopback(port);
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the receiver has closed
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) fuzz::fail("the direct receiver sent something back");
        if (n == 0 || errno == ECONNRESET) break;
        if (errno != EINTR) fuzz::fail("recv failed: " + std::to_string(errno));
    }
    ::close(fd);
}

World& world() {
    // Never destroyed: the receiver's thread serves until the process ends.
    static World* instance = [] {
        fuzz::silenceStdout();
        auto* w = new World;
        w->dir = fuzz::sandbox() + "/received";
        if (::mkdir(w->dir.c_str(), 0755) != 0) fuzz::fail("cannot make received/");
        w->receiver = new direct::Receiver(direct::ReceiverSettings{w->dir, 1});
        if (!w->receiver->start("127.0.0.1", 0)) fuzz::fail("the direct receiver cannot listen");
        std::thread([w] { w->receiver->run(); }).detach();
        sendAll(w->receiver->port(), "");
        w->descriptors = fuzz::baselineDescriptors();
        return w;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    sendAll(w.receiver->port(), bytes);

    fuzz::checkReceipt(w.dir, fuzz::expectedReceipt(bytes, false), bytes);
    fuzz::checkSandboxHoldsOnly("received", "the receiver");
    fuzz::checkDescriptors(w.descriptors);
    return 0;
}
