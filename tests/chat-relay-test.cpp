#include "net/net.h"
#include "protocol/protocol.h"
#include "relay/event.h"
#include "relay/relay.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using support::LineClient;
using Clock = std::chrono::steady_clock;

const std::string WAITING = protocol::WAITING;
const std::string STILL = protocol::STILL_WAITING;
const std::string STARTED = protocol::CHAT_STARTED;

// "host:port" of this end of a client's connection, as the relay prints its peer.
std::string localAddress(const LineClient& client) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    char host[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

// `prefix` and the number, built so that g++ 12 sees no overlap where there
// is none (its -Wrestrict misfires on a literal plus a temporary).
std::string tag(const char* prefix, int n) {
    std::string text = prefix;
    text += std::to_string(n);
    return text;
}

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Writes as fast as the relay takes it, until stopped; never blocks on a
// relay that stopped reading.
class Flooder {
public:
    explicit Flooder(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Flooder() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        const std::string chunk = support::randomBytes(65536, 7);
        while (!stop_) {
            if (::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                if (errno != EAGAIN && errno != EINTR) return;
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 10);
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads whatever has arrived on `fd`, up to `most` bytes, without waiting
// longer than `limit` for the first of them.
std::size_t drain(int fd, std::size_t most, std::chrono::milliseconds limit = support::WAIT) {
    std::vector<char> buf(1 << 20);
    std::size_t got = 0;
    const auto until = Clock::now() + limit;
    while (got < most) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (::poll(&p, 1, got == 0 ? static_cast<int>(std::max<long long>(left, 0)) : 0) <= 0) break;
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), most - got), MSG_DONTWAIT);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Reads until the stream ends with the start text and returns all of it
// (shorter if the stream ends or the limit passes first).
std::string readThroughStart(LineClient& client) {
    std::string stream;
    while (stream.size() < STARTED.size() || stream.compare(stream.size() - STARTED.size(), STARTED.size(), STARTED) != 0) {
        const std::string piece = client.readExactly(1);
        if (piece.empty()) break;
        stream += piece;
    }
    return stream;
}

// True when `stream` is zero or more reminders and then the start text.
bool remindersThenStart(const std::string& stream) {
    if (stream.size() < STARTED.size() || (stream.size() - STARTED.size()) % STILL.size() != 0) return false;
    std::string want;
    while (want.size() + STARTED.size() < stream.size()) want += STILL;
    return stream == want + STARTED;
}

// An in-process relay with temporary storage, its console caught, and the
// timings each test picks.
class ChatRelayTest : public ::testing::Test {
protected:
    void start(relay::Timings timings = {}) { relay_.emplace(storage_.path(), timings); }
    std::uint16_t port() const { return relay_->port(); }

    std::unique_ptr<LineClient> join(const std::string& codeLine) {
        auto client = std::make_unique<LineClient>(port());
        client->send(codeLine);
        return client;
    }
    // A client parked under `code`, its waiting text read.
    std::unique_ptr<LineClient> park(const std::string& code) {
        auto client = join(code + "\n");
        EXPECT_EQ(client->readExactly(WAITING.size()), WAITING);
        return client;
    }
    // Joins `code` where a client is parked; both start texts read.
    std::unique_ptr<LineClient> partner(LineClient& parked, const std::string& code) {
        auto client = join(code + "\n");
        EXPECT_EQ(client->readExactly(STARTED.size()), STARTED);
        EXPECT_EQ(parked.readExactly(STARTED.size()), STARTED);
        return client;
    }

    support::TempDir storage_;
    support::StdoutCapture out_;
    std::optional<support::TestRelay> relay_;
};

TEST_F(ChatRelayTest, PairingSendsExactTextsAndRelaysBothWays) {
    start();
    std::filesystem::remove_all(storage_.path());  // parking makes it anew
    auto first = join("casa42\n");
    EXPECT_EQ(first->readExactly(31), "Waiting for peer to connect...\n");
    auto second = join("casa42\n");
    // The second client's first bytes are the start text: no waiting text.
    EXPECT_EQ(second->readExactly(22), "Chat session started!\n");
    EXPECT_EQ(first->readExactly(22), "Chat session started!\n");

    first->send("hola\n");
    EXPECT_EQ(second->readExactly(5), "hola\n");
    second->send("que tal?\r\n");
    EXPECT_EQ(first->readExactly(10), "que tal?\r\n");
    EXPECT_TRUE(first->staysQuiet(50ms));
    EXPECT_TRUE(second->staysQuiet(1ms));

    const std::string a = localAddress(*first), b = localAddress(*second);
    ASSERT_TRUE(out_.waitFor("Relay Client2 -> Client1: 10 bytes"));
    const std::string expected =
        "Connection with code: casa42 from " + a + "\n"
        "No pending connection for code casa42, waiting for peer\n"
        "Nueva conexión desde " + b + "\n"
        "Connection with code: casa42 from " + b + "\n"
        "Found pending connection for code casa42, setting up relay\n"
        "Sending confirmation to both clients\n"
        "Starting relay: Client2 -> Client1 from " + b + " to " + a + "\n"
        "Starting relay: Client1 -> Client2 from " + a + " to " + b + "\n";
    EXPECT_NE(out_.text().find(expected), std::string::npos) << out_.text();
    const std::regex chunk(R"(Relay Client1 -> Client2: 5 bytes \(Total: 5B, Rate: \d+\.\d\d KB/s\)\n)"
                           R"(Relay Client2 -> Client1: 10 bytes \(Total: 10B, Rate: \d+\.\d\d KB/s\)\n)");
    EXPECT_TRUE(std::regex_search(out_.text(), chunk)) << out_.text();
    EXPECT_TRUE(support::exists(storage_.path()));
}

TEST_F(ChatRelayTest, BurstsOverTheBufferArriveIntactAndInOrder) {
    start();
    auto first = park("burst");
    auto second = partner(*first, "burst");
    const std::string up = support::randomBytes(300000, 11), down = support::randomBytes(200001, 12);
    std::thread sendUp([&] { first->send(up); });
    std::thread sendDown([&] { second->send(down); });
    const std::string gotUp = second->readExactly(up.size());
    const std::string gotDown = first->readExactly(down.size());
    sendUp.join();
    sendDown.join();
    EXPECT_TRUE(gotUp == up) << "client 2 got " << gotUp.size() << " bytes, not the same";
    EXPECT_TRUE(gotDown == down) << "client 1 got " << gotDown.size() << " bytes, not the same";
    // Several chunks, none larger than the pump's buffer, adding up.
    ASSERT_TRUE(out_.waitFor("(Total: 292.97KB, "));
    const std::string text = out_.text();
    const std::regex line(R"(Relay Client1 -> Client2: (\d+) bytes)");
    long long sum = 0, chunks = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        const long long n = std::stoll((*it)[1]);
        EXPECT_LE(n, 32768);
        sum += n;
        ++chunks;
    }
    EXPECT_EQ(sum, 300000);
    EXPECT_GE(chunks, 10);
}

TEST_F(ChatRelayTest, CodesAreComparedExactlyAfterTrimming) {
    start();
    auto lower = park("casa42");
    auto upper = park("Casa42");  // another code, parked too
    auto padded = join("  casa42 \t\r\n");
    EXPECT_EQ(padded->readExactly(22), STARTED);
    EXPECT_EQ(lower->readExactly(22), STARTED);
    EXPECT_TRUE(upper->staysQuiet(50ms));
    padded->send("x");
    EXPECT_EQ(lower->readExactly(1), "x");
    EXPECT_TRUE(upper->staysQuiet(1ms));

    // A code is shown escaped: it came from the network.
    auto odd = park("a\x1b[2Jb");
    EXPECT_TRUE(out_.waitFor("Connection with code: a\\x1b[2Jb from "));
    EXPECT_TRUE(out_.waitFor("No pending connection for code a\\x1b[2Jb, waiting for peer\n"));
}

TEST_F(ChatRelayTest, ThirdClientWithARunningPairsCodeIsParkedAnew) {
    start();
    auto a = park("luna07");
    auto b = partner(*a, "luna07");
    auto c = park("luna07");
    auto d = partner(*c, "luna07");
    a->send("for b\n");
    c->send("for d\n");
    d->send("for c\n");
    b->send("for a\n");
    EXPECT_EQ(b->readExactly(6), "for b\n");
    EXPECT_EQ(d->readExactly(6), "for d\n");
    EXPECT_EQ(c->readExactly(6), "for c\n");
    EXPECT_EQ(a->readExactly(6), "for a\n");
    for (auto* client : {a.get(), b.get(), c.get(), d.get()}) EXPECT_TRUE(client->staysQuiet(20ms));
}

TEST_F(ChatRelayTest, BytesBehindTheCodeLineAndWhileWaitingReachThePartnerAfterItsStartText) {
    start();
    auto first = join("early1\nsent with the code\n");
    EXPECT_EQ(first->readExactly(31), WAITING);
    first->send("typed while waiting\n");
    auto second = join("early1\nsecond's own\n");
    EXPECT_EQ(second->readExactly(22 + 19 + 20), STARTED + "sent with the code\ntyped while waiting\n");
    EXPECT_EQ(first->readExactly(22 + 13), STARTED + "second's own\n");
}

TEST_F(ChatRelayTest, KeepAliveEveryTickUntilThePartnerComesAndNeverAfter) {
    relay::Timings timings;
    timings.keepAliveTick = 40ms;
    start(timings);
    const auto parkedAt = Clock::now();
    auto first = park("tick");
    EXPECT_EQ(first->readExactly(3 * 26), STILL + STILL + STILL);
    EXPECT_GE(Clock::now() - parkedAt, 3 * 40ms);
    auto second = join("tick\n");
    EXPECT_EQ(second->readExactly(22), STARTED);
    // Reminders may still have been on their way; the start text ends them.
    const std::string stream = readThroughStart(*first);
    EXPECT_TRUE(remindersThenStart(stream)) << stream;
    EXPECT_TRUE(first->staysQuiet(200ms));
}

// Pairs while reminders fly every millisecond: the start text is always the
// parked client's last text from the relay.
TEST_F(ChatRelayTest, NoReminderAfterTheStartTextUnderARace) {
    relay::Timings timings;
    timings.keepAliveTick = 1ms;
    start(timings);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const std::string code = tag("race", i);
        auto first = park(code);
        auto second = join(code + "\n");
        EXPECT_EQ(second->readExactly(22), STARTED);
        const std::string stream = readThroughStart(*first);
        EXPECT_TRUE(remindersThenStart(stream)) << stream;
        EXPECT_TRUE(first->staysQuiet(10ms));
    }
}

TEST_F(ChatRelayTest, ParkedClientThatHangsUpIsDroppedAndItsCodeFreed) {
    relay::Timings timings;
    timings.keepAliveTick = 20ms;
    start(timings);
    auto gone = park("gone1");
    gone->close();
    ASSERT_TRUE(out_.waitFor("Error sending keep-alive to client with code gone1: write tcp "));
    auto next = park("gone1");  // parked, not paired with the dead one
    auto partnerOfNext = partner(*next, "gone1");
    partnerOfNext->send("ok\n");
    EXPECT_EQ(next->readExactly(3, 1s), "ok\n");
    EXPECT_EQ(countOf(out_.text(), "No pending connection for code gone1"), 2u);
}

TEST_F(ChatRelayTest, OneSideHangingUpEndsOnlyItsDirection) {
    start();
    auto first = park("half");
    auto second = partner(*first, "half");
    const std::string a = localAddress(*first), b = localAddress(*second);
    first->shutdownWrite();
    ASSERT_TRUE(out_.waitFor("Relay Client1 -> Client2 connection closed by peer\n"
                             "Relay ending: Client1 -> Client2 from " + a + " to " + b + "\n"));
    // The other way still carries, and neither connection is closed.
    second->send("still here\n");
    EXPECT_EQ(first->readExactly(11), "still here\n");
    EXPECT_TRUE(second->staysQuiet(50ms));

    second->shutdownWrite();
    EXPECT_TRUE(first->waitClosed());
    EXPECT_TRUE(second->waitClosed());
    ASSERT_TRUE(out_.waitFor("Relay Client2 -> Client1 connection closed by peer\n"
                             "Relay ending: Client2 -> Client1 from " + b + " to " + a + "\n"));
    EXPECT_EQ(countOf(out_.text(), "Relay ending: "), 2u);
}

TEST_F(ChatRelayTest, DataComingWithTheEndIsForwardedFirst) {
    start();
    auto first = park("last");
    auto second = partner(*first, "last");
    first->send("parting words\n");
    first->close();
    EXPECT_EQ(second->readExactly(14), "parting words\n");
    second->close();
    EXPECT_TRUE(out_.waitFor("Relay ending: Client2 -> Client1"));
    EXPECT_TRUE(out_.waitFor("Relay ending: Client1 -> Client2"));
}

TEST_F(ChatRelayTest, QuietDirectionEndsAtItsSecondReadTimeOutWhileTheOtherCarriesOn) {
    relay::Timings timings;
    timings.readDeadline = 200ms;
    timings.idleLimit = 300ms;
    start(timings);
    auto first = park("idle");
    auto second = partner(*first, "idle");
    const auto pairedAt = Clock::now();

    // Client1 talks every 100 ms; Client2 says nothing.
    int sent = 0;
    while (!out_.waitFor("Relay Client2 -> Client1: no activity for too long, closing\n"
                         "Relay ending: Client2 -> Client1",
                         100ms)) {
        ASSERT_LT(Clock::now() - pairedAt, support::WAIT);
        first->send("m");
        ++sent;
    }
    // One time-out (at 200 ms) is not enough; the second (400 ms) is.
    EXPECT_GT(Clock::now() - pairedAt, 350ms);
    first->send("after\n");
    EXPECT_EQ(second->readExactly(static_cast<std::size_t>(sent) + 6), std::string(sent, 'm') + "after\n");
    EXPECT_EQ(countOf(out_.text(), "Relay Client1 -> Client2: no activity"), 0u);

    // Silence from Client1 too: its direction ends, and both connections close.
    EXPECT_TRUE(second->waitClosed());
    EXPECT_TRUE(first->waitClosed());
    EXPECT_TRUE(out_.waitFor("Relay Client1 -> Client2: no activity for too long, closing\n"));
}

// The Client1 -> Client2 log replayed: each chunk line is one write, which
// succeeded unless a temporary error line follows it.
struct WriteLog {
    int run = 0;          // temporary errors in a row at the end of the log
    int longestReset = 0; // the longest run that a successful write ended
    int ends = 0;         // "too many" lines
    int runAtEnd = -1;    // the run when the "too many" line came
};

WriteLog replayWrites(const std::string& text) {
    std::istringstream lines(text);
    WriteLog log;
    bool writing = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Relay Client1 -> Client2: ")) {
            if (writing) {
                log.longestReset = std::max(log.longestReset, log.run);
                log.run = 0;
            }
            writing = true;
        } else if (line.starts_with("Relay Client1 -> Client2 temporary write error: ")) {
            writing = false;
            ++log.run;
        } else if (line == "Relay Client1 -> Client2 too many consecutive write errors") {
            ++log.ends;
            log.runAtEnd = log.run;
        }
    }
    return log;
}

// Five stalled writes in a row and then a delivery leave the count at zero;
// the sixth stall in a row ends the direction.
TEST_F(ChatRelayTest, StalledReceiverEndsTheDirectionOnTheSixthWriteErrorInARow) {
    relay::Timings timings;
    timings.writeDeadline = 300ms;
    timings.errorPause = 10ms;
    start(timings);
    auto sender = park("stall");
    auto receiver = partner(*sender, "stall");
    const std::string temporary = "Relay Client1 -> Client2 temporary write error: write tcp ";
    Flooder flood(sender->fd());

    for (int seen = 1; replayWrites(out_.text()).run < 5; ++seen) {
        ASSERT_TRUE(out_.waitFor(temporary, support::WAIT, seen));
    }
    EXPECT_GT(drain(receiver->fd(), 8 << 20), 0u);  // the write in progress now goes through
    ASSERT_TRUE(out_.waitFor(": i/o timeout\nRelay Client1 -> Client2 too many consecutive write errors\n"
                             "Relay ending: Client1 -> Client2 from "));
    const WriteLog log = replayWrites(out_.text());
    EXPECT_EQ(log.longestReset, 5);
    EXPECT_EQ(log.ends, 1);
    EXPECT_EQ(log.runAtEnd, 6);

    // The other direction is untouched.
    receiver->send("still listening\n");
    EXPECT_EQ(sender->readExactly(16), "still listening\n");
    EXPECT_EQ(countOf(out_.text(), "Relay ending: Client2 -> Client1"), 0u);
}

TEST_F(ChatRelayTest, ManyPairsAtOnceEachFindTheirPartner) {
    start();
    constexpr int PAIRS = 60;
    std::vector<std::unique_ptr<LineClient>> left(PAIRS), right(PAIRS);
    std::thread forward([&] {
        for (int i = 0; i < PAIRS; ++i) left[i] = join(tag("many", i) + "\n");
    });
    for (int i = PAIRS - 1; i >= 0; --i) right[i] = join(tag("many", i) + "\n");
    forward.join();
    for (int i = 0; i < PAIRS; ++i) {
        SCOPED_TRACE(i);
        // Exactly one of the two waited.
        std::string l = left[i]->readExactly(22), r = right[i]->readExactly(22);
        const bool leftWaited = l != STARTED;
        if (leftWaited) l += left[i]->readExactly(31);
        else r += right[i]->readExactly(31);
        EXPECT_EQ(leftWaited ? l : r, WAITING + STARTED);
        EXPECT_EQ(leftWaited ? r : l, STARTED);
        left[i]->send(tag("L", i) + "\n");
        right[i]->send(tag("R", i) + "\n");
    }
    for (int i = 0; i < PAIRS; ++i) {
        EXPECT_EQ(right[i]->readLine(), tag("L", i));
        EXPECT_EQ(left[i]->readLine(), tag("R", i));
    }
}

TEST(ChatEvent, RaisedFromAnotherThreadWakesEveryWaiterOnItsStrand) {
    asio::io_context io;
    relay::Event event;
    std::atomic<int> waiting{0}, woke{0};
    auto waiter = [&]() -> asio::awaitable<void> {
        ++waiting;
        co_await event.wait();
        ++woke;
    };
    for (int i = 0; i < 3; ++i) net::spawn(asio::make_strand(io), waiter());
    std::thread runner([&] { io.run(); });
    const auto until = Clock::now() + support::WAIT;
    while (waiting < 3 && Clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(event.isRaised());
    event.raise();
    event.raise();  // a second raise changes nothing
    runner.join();  // run() returns once every waiter is done
    EXPECT_EQ(woke, 3);
    // Waiting on a raised signal returns at once: one handler in all.
    io.restart();
    auto done = asio::co_spawn(io, event.wait(), asio::use_future);
    EXPECT_EQ(io.run(), 1u);
    EXPECT_EQ(done.wait_for(support::WAIT), std::future_status::ready);
}

// The real binary, its storage in a private tmpfs.
TEST(ChatRelayBinary, PairsRelaysAndClosesBothAfterBothDirectionsEnd) {
    const auto port = support::freePort();
    support::Process relay(support::isolatedRelay({"-s", "127.0.0.1", std::to_string(port)}));
    ASSERT_TRUE(relay.waitFor("Directorio de archivos: /opt/brek/velmora\n")) << relay.output();
    LineClient first(port);
    first.send("sol99\n");
    EXPECT_EQ(first.readExactly(31), WAITING);
    LineClient second(port);
    second.send("sol99\r\n");
    EXPECT_EQ(second.readExactly(22), STARTED);
    EXPECT_EQ(first.readExactly(22), STARTED);

    const std::string burst = support::randomBytes(100000, 5);
    std::thread sender([&] { first.send(burst); });
    EXPECT_TRUE(second.readExactly(burst.size()) == burst);
    sender.join();
    first.close();
    ASSERT_TRUE(relay.waitFor("Relay Client1 -> Client2 connection closed by peer\nRelay ending: Client1 -> Client2"))
        << relay.output();
    // The other direction runs on until its own end; then both close.
    second.send("anyone?\n");
    EXPECT_TRUE(second.staysQuiet(50ms));
    second.shutdownWrite();
    EXPECT_TRUE(second.waitClosed());
    ASSERT_TRUE(relay.waitFor("Relay ending: Client2 -> Client1")) << relay.output();
    const std::string text = relay.output();
    EXPECT_NE(text.find("(Total: 97.66KB, Rate: "), std::string::npos) << text;
}

}  // namespace
