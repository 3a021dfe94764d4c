#include "clients/clients.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace {

using namespace std::chrono_literals;

// Reads from a raw accepted socket until `want` bytes came or it closed.
std::string receive(int fd, std::size_t want) {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// In a test, standard output is a pipe: the window cannot run there, so the
// client ends after presenting its code, with status 1 and its connection
// closed.
TEST(ChatClient, PresentsTheCodeThenReportsThatTheWindowCannotRun) {
    support::TestListener relay;
    const std::string address = "127.0.0.1:" + std::to_string(relay.port());
    support::StdoutCapture out;
    auto status = std::async(std::launch::async, [&] { return clients::runChat("127.0.0.1", relay.port(), "casa42"); });
    const int fd = relay.accept();
    ASSERT_GE(fd, 0);
    // The code line, then the end of the stream once the client gives up.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(receive(fd, 100), "casa42\n");
    ::close(fd);
    ASSERT_EQ(status.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(status.get(), 1);
    EXPECT_TRUE(out.waitFor("Cannot run the chat window"));
    EXPECT_EQ(out.text(), "Connecting to " + address + "...\nConnected to " + address +
                              "\nCannot run the chat window: standard input and output are not a terminal\n");
}

TEST(ChatClient, ConnectFailuresEndQuietlyWithStatusZero) {
    const std::uint16_t closedPort = support::freePort();
    struct Case {
        std::string host;
        std::int64_t port;
        std::string want;
    };
    const Case cases[] = {
        {"127.0.0.1", closedPort,
         "Connecting to 127.0.0.1:" + std::to_string(closedPort) + "...\nConnection error: dial tcp 127.0.0.1:" +
             std::to_string(closedPort) + ": Connection refused\n"},
        {"127.0.0.1", 70000,
         "Connecting to 127.0.0.1:70000...\nConnection error: dial tcp 127.0.0.1:70000: invalid port\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        support::StdoutCapture out;
        EXPECT_EQ(clients::runChat(c.host, c.port, "casa42"), 0);
        EXPECT_TRUE(out.waitFor(c.want));
        EXPECT_EQ(out.text(), c.want);
    }
}

}  // namespace
