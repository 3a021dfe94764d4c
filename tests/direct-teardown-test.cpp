// A direct receiver that goes while transfers are in flight: one writing a
// name, others queued behind it for the same name, others still in their
// header. Its threads and memory must go cleanly and every connection must
// end.
#include "direct/direct.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using support::LineClient;

// True when the receiver has let go of the connection: a byte sent to a
// socket that its owner has closed comes back as a reset.
bool endedByReceiver(LineClient& client) {
    try {
        client.send("?");
    } catch (const std::exception&) {
        return true;
    }
    std::string ignored;
    client.waitClosed(support::WAIT, &ignored);
    return client.waitClosed(std::chrono::milliseconds(1));
}

TEST(ReceiverTeardown, QueuedSendersOfOneNameLeaveNoTimerBehindTheWorkers) {
    support::TempDir dir;
    support::StdoutCapture out;
    std::optional<direct::Receiver> receiver;
    receiver.emplace(direct::ReceiverSettings{dir.path(), 2});
    ASSERT_TRUE(receiver->start("127.0.0.1", 0));
    std::thread runner([&] { receiver->run(); });

    std::vector<std::unique_ptr<LineClient>> clients;
    const auto add = [&](const std::string& bytes) {
        clients.push_back(std::make_unique<LineClient>(receiver->port()));
        clients.back()->send(bytes);
    };
    // The first holds the name "same.bin" while it writes; the others wait
    // for it, on both workers.
    add("same.bin\n1000000\n" + std::string(1000, 's'));
    ASSERT_TRUE(out.waitFor("same.bin"));
    for (int i = 0; i < 4; ++i) add("same.bin\n10\n");
    add("other.bin\n");
    add("half");
    ASSERT_TRUE(out.waitFor("same.bin", support::WAIT, 5));

    receiver->stop();
    runner.join();
    receiver.reset();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(endedByReceiver(*clients[i]));
    }
}

}  // namespace
