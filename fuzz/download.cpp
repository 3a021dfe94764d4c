// The download client against a relay it does not control: the real
// receiveFile fetches a code from a fake relay on loopback that checks the
// request and answers with the input, then closes.
//
// Checked for every input: the client asks for the code in the protocol's
// two lines, and leaves in its working directory exactly the file the answer
// calls for (the last element of the announced name, holding the announced
// number of bytes or as many as came, never more), or nothing when the
// answer is "ERR", empty, or its header cannot be read; nothing outside that
// directory, and no descriptor left open.
//
// Input: the relay's answer.
#include "clients/clients.h"
#include "fuzz/harness.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr char CODE[] = "casa42";
constexpr char REQUEST[] = "FILE RECV\ncasa42\n";

// Serves one answer per connection: reads the request, writes the answer,
// closes.
class FakeRelay {
public:
    FakeRelay() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fuzz::fail("the fake relay cannot listen");
        }
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    std::uint16_t port() const { return port_; }

    // Runs `client` while the relay answers its connection with `answer`;
    // returns what the client asked.
    template <typename Client>
    std::string exchange(std::string_view answer, Client client) {
        {
            std::lock_guard lock(lock_);
            answer_ = answer;
            served_ = false;
        }
        client();
        std::unique_lock lock(lock_);
        changed_.wait(lock, [this] { return served_; });
        return request_;
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request;
            char buf[256];
            while (std::count(request.begin(), request.end(), '\n') < 2) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            std::string_view rest;
            {
                std::lock_guard lock(lock_);
                rest = answer_;
            }
            while (!rest.empty()) {
                const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // the client has gone
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(fd);
            std::lock_guard lock(lock_);
            request_ = std::move(request);
            served_ = true;
            changed_.notify_all();
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string_view answer_;
    std::string request_;
    bool served_ = false;
};

struct World {
    FakeRelay relay;
    std::string dir;
    int descriptors = 0;
};

World& world() {
    // Never destroyed: the relay's thread serves until the process ends.
    static World* instance = [] {
        fuzz::silenceStdout();
        auto* w = new World;
        w->dir = fuzz::sandbox() + "/work";
        if (::mkdir(w->dir.c_str(), 0755) != 0) fuzz::fail("cannot make work/");
        {
            const fuzz::WorkingDirectory inWork(w->dir);
            w->relay.exchange("ERR\n", [w] { clients::receiveFile(CODE, "127.0.0.1", w->relay.port()); });
        }
        w->descriptors = fuzz::baselineDescriptors();
        return w;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    std::string request;
    {
        const fuzz::WorkingDirectory inWork(w.dir);
        request = w.relay.exchange(answer, [&w] { clients::receiveFile(CODE, "127.0.0.1", w.relay.port()); });
    }
    FUZZ_CHECK(request == REQUEST, "the client asked \"" + request + "\"");

    fuzz::checkReceipt(w.dir, fuzz::expectedReceipt(answer, true), answer);
    fuzz::checkSandboxHoldsOnly("work", "the client");
    fuzz::checkDescriptors(w.descriptors);
    return 0;
}
