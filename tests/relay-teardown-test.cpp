// A relay that goes while every kind of conversation is in flight: parked
// chat clients with reminders due, chat pairs with writes stuck on a peer
// that does not read, uploads half sent and downloads that the client does
// not take. Its threads and memory must go cleanly, and every connection
// must end, which also shows that no task or table kept one alive.
#include "protocol/protocol.h"
#include "relay/relay.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using support::LineClient;

const std::string WAITING = protocol::WAITING;
const std::string STARTED = protocol::CHAT_STARTED;

// True when the relay has let go of the connection. A byte sent to a socket
// that its owner has closed comes back as a reset at once, while an orderly
// end would first wait for the bytes queued towards a client that does not
// read, which TCP delivers to a zero window only slowly.
bool endedByRelay(LineClient& client) {
    try {
        client.send("?");
    } catch (const std::exception&) {
        return true;  // the reset came already
    }
    std::string ignored;
    client.waitClosed(support::WAIT, &ignored);
    return client.waitClosed(1ms);
}

TEST(RelayTeardown, ServerGoesWithEveryKindOfConversationInFlight) {
    support::TempDir storage;
    support::StdoutCapture out;
    std::optional<support::TestRelay> relay;
    relay::Timings timings;
    timings.keepAliveTick = 1ms;  // reminders always due
    relay.emplace(storage.path(), timings);
    const auto port = relay->port();
    std::vector<std::unique_ptr<LineClient>> clients;
    const auto add = [&](const std::string& bytes) -> LineClient& {
        clients.push_back(std::make_unique<LineClient>(port));
        if (!bytes.empty()) clients.back()->send(bytes);
        return *clients.back();
    };

    // A stored file large enough that a download which is not read stalls.
    const std::string big = support::randomBytes(8 << 20, 7);
    {
        LineClient uploader(port);
        uploader.send("FILE SEND\nbig\nbig.bin\n" + std::to_string(big.size()) + "\n" + big);
        ASSERT_EQ(uploader.readLine(), "OK");
    }

    constexpr int EACH = 4;
    std::vector<LineClient*> flooders;
    for (int i = 0; i < EACH; ++i) {
        const std::string n = std::to_string(i);
        // Parked, reminded every millisecond.
        EXPECT_EQ(add("parked" + n + "\n").readExactly(WAITING.size()), WAITING);
        // A pair whose one side floods the other, which never reads.
        LineClient& quiet = add("pair" + n + "\n");
        EXPECT_EQ(quiet.readExactly(WAITING.size()), WAITING);
        const int small = 4096;
        ::setsockopt(quiet.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        LineClient& loud = add("pair" + n + "\n");
        EXPECT_EQ(loud.readExactly(STARTED.size()), STARTED);
        flooders.push_back(&loud);
        // Half an upload; the rest never comes.
        add("FILE SEND\nhalf" + n + "\nhalf.bin\n1000000\n" + std::string(1000, 'h'));
        // Only the first line of a conversation.
        add("FILE SEND\n");
    }
    // A download of the stored file that is never read.
    LineClient& stalled = add("FILE RECV\nbig\n");
    const int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    // Each flooder blocks once the relay stops reading from it; the relay's
    // going ends its send with an error.
    std::vector<std::thread> floods;
    for (LineClient* loud : flooders) {
        floods.emplace_back([loud] {
            try {
                loud->send(std::string(16 << 20, 'x'));
            } catch (const std::exception&) {
            }
        });
    }
    // Every upload has its header read and every pair is relaying.
    EXPECT_TRUE(out.waitFor("File size: ", support::WAIT, 1 + EACH));
    EXPECT_TRUE(out.waitFor("Relay Client2 -> Client1: ", support::WAIT, 8 * EACH));
    relay.reset();

    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(endedByRelay(*clients[i]));
    }
    for (auto& flood : floods) flood.join();
}

}  // namespace
