#include "net/net.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <optional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using net::Clock;

// Runs one coroutine to its end on a fresh io_context and returns its value.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return future.get();
}

// A connection from this process to a raw accepted socket (`peer`).
struct Pair {
    // Declared first: the connection's socket must go before its io_context.
    asio::io_context io;
    support::TestListener listener;
    net::ConnectionPtr conn;
    int peer = -1;

    Pair() {
        auto future = asio::co_spawn(io, net::connect("127.0.0.1", listener.port()), asio::use_future);
        io.run();
        io.restart();
        auto result = future.get();
        if (!result) throw std::runtime_error(result.error().text());
        conn = result.value();
        peer = listener.accept();
    }
    ~Pair() {
        if (peer >= 0) ::close(peer);
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(io, std::move(task), asio::use_future);
        io.run();
        io.restart();
        return future.get();
    }
    void peerSend(const std::string& bytes) { ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    std::string peerReceive(std::size_t n) {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            const ssize_t got = ::recv(peer, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
};

asio::awaitable<net::IoResult> readInto(net::ConnectionPtr conn, std::string& out) {
    char buf[256];
    auto got = co_await conn->readSome(std::span<char>(buf, sizeof buf));
    out.assign(buf, got.bytes);
    co_return got;
}

TEST(Connection, ReadDeadlinePassesAndTheConnectionStaysUsable) {
    Pair p;
    std::string data;
    p.conn->setReadDeadline(Clock::now() + 100ms);
    const auto started = Clock::now();
    auto got = p.run(readInto(p.conn, data));
    EXPECT_GE(Clock::now() - started, 90ms);
    EXPECT_EQ(got.bytes, 0u);
    EXPECT_EQ(got.error.kind(), net::ErrorKind::Timeout);
    EXPECT_EQ(got.error.text(), "read tcp " + p.conn->localAddress() + "->" + p.conn->remoteAddress() + ": i/o timeout");

    // A deadline already passed fails at once; a later one lets data through.
    got = p.run(readInto(p.conn, data));
    EXPECT_EQ(got.error.kind(), net::ErrorKind::Timeout);
    p.peerSend("hello");
    p.conn->setReadDeadline(Clock::now() + 5s);
    got = p.run(readInto(p.conn, data));
    EXPECT_FALSE(got.error);
    EXPECT_EQ(data, "hello");
}

// Runs handlers until `task` ends, though other work (a kept timer) remains.
template <typename T>
T runUntilDone(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> result;
    auto wrapper = [&]() -> asio::awaitable<void> { result = co_await std::move(task); };
    io.restart();  // a context that ran out of work stays stopped until then
    net::spawn(io.get_executor(), wrapper());
    while (!result) io.run_one();
    return std::move(*result);
}

// The same rules with the timers kept between operations.
TEST(Connection, KeptDeadlineTimersTimeOutAndMove) {
    Pair p;
    p.conn->keepDeadlineTimers();
    std::string data;
    // A long deadline arms the timer; data comes well before it.
    p.conn->setReadDeadline(Clock::now() + 1h);
    p.peerSend("one");
    auto got = runUntilDone(p.io, readInto(p.conn, data));
    EXPECT_FALSE(got.error);
    EXPECT_EQ(data, "one");
    // An earlier deadline moves the timer and ends the read in time.
    p.conn->setReadDeadline(Clock::now() + 100ms);
    const auto started = Clock::now();
    got = runUntilDone(p.io, readInto(p.conn, data));
    EXPECT_GE(Clock::now() - started, 90ms);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(got.error.kind(), net::ErrorKind::Timeout);
    EXPECT_EQ(got.error.text(), "read tcp " + p.conn->localAddress() + "->" + p.conn->remoteAddress() + ": i/o timeout");
    // The connection is still usable, and the write side has its own timer.
    p.peerSend("two");
    p.conn->setReadDeadline(Clock::now() + 1h);
    got = runUntilDone(p.io, readInto(p.conn, data));
    EXPECT_EQ(data, "two");
    const std::string big(64 << 20, 'x');
    p.conn->setWriteDeadline(Clock::now() + 200ms);
    got = runUntilDone(p.io, p.conn->writeAll(std::span<const char>(big.data(), big.size())));
    EXPECT_EQ(got.error.kind(), net::ErrorKind::Timeout);
    EXPECT_GT(got.bytes, 0u);
    // close() releases the armed timers: nothing is left to wait for.
    p.conn->close();
    p.io.run();
    EXPECT_TRUE(p.io.stopped());
}

TEST(Connection, EndOfStreamReadsAsEOF) {
    Pair p;
    p.peerSend("last");
    ::shutdown(p.peer, SHUT_WR);
    std::string data;
    auto got = p.run(readInto(p.conn, data));
    EXPECT_EQ(data, "last");
    got = p.run(readInto(p.conn, data));
    EXPECT_EQ(got.error.kind(), net::ErrorKind::EndOfStream);
    EXPECT_EQ(got.error.text(), "EOF");
}

// The event loop reports a socket's end once; a read after it used to wait
// for a wake-up that never came.
TEST(Connection, ReadAfterEndOfStreamHung) {
    Pair p;
    p.peerSend("last");
    ::shutdown(p.peer, SHUT_WR);
    std::string data;
    EXPECT_EQ(p.run(readInto(p.conn, data)).bytes, 4u);
    for (int i = 0; i < 100; ++i) {
        auto future = asio::co_spawn(p.io, readInto(p.conn, data), asio::use_future);
        const auto until = Clock::now() + support::WAIT;
        while (future.wait_for(0s) != std::future_status::ready && Clock::now() < until) {
            p.io.run_one_for(100ms);
        }
        p.io.restart();
        ASSERT_EQ(future.wait_for(0s), std::future_status::ready) << "read " << i << " after the end";
        EXPECT_EQ(future.get().error.kind(), net::ErrorKind::EndOfStream);
    }
}

TEST(Connection, WriteDeadlineStopsAStalledWrite) {
    Pair p;  // the peer never reads
    const std::string big(64 << 20, 'x');
    p.conn->setWriteDeadline(Clock::now() + 200ms);
    auto got = p.run(p.conn->writeAll(std::span<const char>(big.data(), big.size())));
    EXPECT_EQ(got.error.kind(), net::ErrorKind::Timeout);
    EXPECT_GT(got.bytes, 0u);
    EXPECT_LT(got.bytes, big.size());
}

TEST(Connection, WriteToAPeerThatHasGoneFailsWithoutASignal) {
    Pair p;
    linger hard{1, 0};
    ::setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(p.peer);
    p.peer = -1;
    const std::string chunk(4096, 'x');
    net::IoResult got;
    for (int i = 0; i < 100 && !got.error; ++i) {
        got = p.run(p.conn->writeAll(std::span<const char>(chunk.data(), chunk.size())));
    }
    EXPECT_TRUE(got.error);
    EXPECT_EQ(got.error.kind(), net::ErrorKind::Other);
}

// A chat pair's parked connection joins its partner's worker.
TEST(Connection, MovedToAnotherIoContextKeepsWorking) {
    asio::io_context other;  // outlives the connection moved onto it
    Pair p;
    const std::string remote = p.conn->remoteAddress();
    p.conn->moveTo(other.get_executor());
    EXPECT_EQ(p.conn->executor(), other.get_executor());
    EXPECT_EQ(p.conn->remoteAddress(), remote);

    p.peerSend("moved");
    std::string data;
    auto future = asio::co_spawn(other, readInto(p.conn, data), asio::use_future);
    other.run();
    other.restart();
    EXPECT_FALSE(future.get().error);
    EXPECT_EQ(data, "moved");
    const std::string reply = "and answers";
    auto wrote = asio::co_spawn(other, p.conn->writeAll(std::span<const char>(reply.data(), reply.size())),
                                asio::use_future);
    other.run();
    EXPECT_FALSE(wrote.get().error);
    EXPECT_EQ(p.peerReceive(reply.size()), reply);
}

// Workers deal connections out in turn, and each one's task runs on the
// thread of the worker it was dealt to.
TEST(Workers, DealConnectionsInTurnAndRunTheirTasksThere) {
    net::Workers workers(2);
    auto listener = net::Listener::open(workers.first(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    std::mutex lock;
    std::vector<std::thread::id> threads;
    auto record = [&](net::ConnectionPtr conn) -> asio::awaitable<void> {
        std::lock_guard guard(lock);
        threads.push_back(std::this_thread::get_id());
        conn->close();
        co_return;
    };
    net::spawn(workers.first().get_executor(),
               net::acceptLoop(
                   *listener, workers, [&](net::ConnectionPtr conn) { net::spawn(conn->executor(), record(conn)); },
                   [](const net::Error&) {}));
    std::thread runner([&] { workers.run(); });
    for (int i = 0; i < 4; ++i) {
        support::LineClient client(listener->port());
        EXPECT_TRUE(client.waitClosed());
    }
    workers.stop();
    runner.join();
    ASSERT_EQ(threads.size(), 4u);
    EXPECT_NE(threads[0], threads[1]);
    EXPECT_EQ(threads[0], threads[2]);
    EXPECT_EQ(threads[1], threads[3]);
}

TEST(Connection, StaleHolderNeverTouchesALaterConnection) {
    support::TestListener listener;
    asio::io_context io;
    auto open = [&] {
        auto future = asio::co_spawn(io, net::connect("127.0.0.1", listener.port()), asio::use_future);
        io.run();
        io.restart();
        return future.get().value();
    };
    net::ConnectionPtr first = open();
    const int firstPeer = listener.accept();
    net::ConnectionPtr stale = first;  // another task still holds it
    first->close();
    first->close();  // idempotent
    net::ConnectionPtr second = open();  // likely reuses the descriptor number
    const int secondPeer = listener.accept();

    std::string data;
    const std::string text = "from the stale holder";
    auto future = asio::co_spawn(io, stale->writeAll(std::span<const char>(text.data(), text.size())), asio::use_future);
    io.run();
    io.restart();
    auto wrote = future.get();
    EXPECT_EQ(wrote.error.text(), "write tcp " + stale->localAddress() + "->" + stale->remoteAddress() +
                                      ": use of closed network connection");
    char buf[64];
    EXPECT_EQ(::recv(secondPeer, buf, sizeof buf, MSG_DONTWAIT), -1);  // nothing arrived
    EXPECT_EQ(errno, EAGAIN);
    ::close(firstPeer);
    ::close(secondPeer);
}

TEST(Connection, CloseFailsAPendingRead) {
    Pair p;
    std::string data;
    net::IoResult got;
    // The lambda outlives the coroutine: its frame refers to the captures.
    auto reading = [&]() -> asio::awaitable<void> { got = co_await readInto(p.conn, data); };
    net::spawn(p.io.get_executor(), reading());
    p.io.poll();  // the read is now waiting
    p.conn->close();
    p.io.run();
    EXPECT_EQ(got.error.kind(), net::ErrorKind::Other);
    EXPECT_NE(got.error.text().find("use of closed network connection"), std::string::npos);
}

// Reads of data that is already waiting complete on the spot, without the
// event loop; a reader that always finds data must still let the other
// tasks of its thread run now and then.
TEST(Connection, BusyReaderLetsOtherTasksRun) {
    Pair p;
    constexpr std::size_t TOTAL = 8192;
    p.peerSend(std::string(TOTAL, 'x'));
    std::size_t readByBusy = 0;
    std::size_t seenByOther = TOTAL;
    // The lambdas outlive their coroutines: the frames refer to the captures.
    auto busy = [&]() -> asio::awaitable<void> {
        char c;
        while (readByBusy < TOTAL) {
            auto got = co_await p.conn->readSome(std::span<char>(&c, 1));
            if (got.error) co_return;
            readByBusy += got.bytes;
        }
    };
    auto other = [&]() -> asio::awaitable<void> {
        seenByOther = readByBusy;
        co_return;
    };
    net::spawn(p.io.get_executor(), busy());
    net::spawn(p.io.get_executor(), other());
    p.io.run();
    EXPECT_EQ(readByBusy, TOTAL);
    EXPECT_LT(seenByOther, TOTAL / 2);
}

TEST(Connect, FailuresNameTheAddress) {
    const std::uint16_t closedPort = support::freePort();
    auto refused = run(net::connect("127.0.0.1", closedPort));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().rfind("dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": ", 0), 0u);
    EXPECT_NE(refused.error().text().find("refused"), std::string::npos);

    // 65536 + 9000 must not wrap to 9000.
    auto outOfRange = run(net::connect("127.0.0.1", 65536 + 9000));
    ASSERT_FALSE(outOfRange);
    EXPECT_EQ(outOfRange.error().text(), "dial tcp 127.0.0.1:74536: invalid port");
    auto negative = run(net::connect("127.0.0.1", -1));
    EXPECT_EQ(negative.error().text(), "dial tcp 127.0.0.1:-1: invalid port");
}

TEST(Listener, AddressesAndFailures) {
    asio::io_context io;
    auto listener = net::Listener::open(io, "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    EXPECT_GT(listener->port(), 0);
    auto taken = net::Listener::open(io, "127.0.0.1", listener->port());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text().rfind("listen tcp 127.0.0.1:" + std::to_string(listener->port()) + ": ", 0), 0u);
    EXPECT_EQ(net::Listener::open(io, "127.0.0.1", 70000).error().text(), "listen tcp 127.0.0.1:70000: invalid port");

    // IPv6 peers print in brackets.
    auto v6 = net::Listener::open(io, "::1", 0);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback";
    net::ConnectionPtr accepted;
    auto accepting = [&]() -> asio::awaitable<void> {
        auto result = co_await v6->accept();
        accepted = result.value();
    };
    net::spawn(io.get_executor(), accepting());
    support::LineClient client(v6->port(), "::1");
    io.run();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->localAddress(), "[::1]:" + std::to_string(v6->port()));
    EXPECT_EQ(accepted->remoteAddress().rfind("[::1]:", 0), 0u);
}

TEST(Reader, LinesKeepWhatFollowsThem) {
    Pair p;
    net::Reader reader(p.conn);
    p.peerSend("FILE SEND\r\ncode\nrest-of-content");
    auto line = p.run(reader.readLine(64));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "FILE SEND\r\n");
    line = p.run(reader.readLine(64));
    EXPECT_EQ(*line, "code\n");
    char buf[64];
    auto got = p.run(reader.readSome(std::span<char>(buf, sizeof buf)));
    EXPECT_EQ(std::string(buf, got.bytes), "rest-of-content");

    // A line cut off by the end of the stream is dropped with the error.
    p.peerSend("half a line");
    ::shutdown(p.peer, SHUT_WR);
    line = p.run(reader.readLine(64));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().text(), "EOF");
}

TEST(Reader, LineLimits) {
    Pair p;
    net::Reader reader(p.conn);
    const std::size_t limit = 65536;
    p.peerSend(std::string(limit, 'a') + "\n" + std::string(limit + 1, 'b') + "\nnext\n");
    auto line = p.run(reader.readLine(limit));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), limit + 1);
    line = p.run(reader.readLine(limit));
    ASSERT_FALSE(line);
    EXPECT_NE(line.error().text().find("line too long"), std::string::npos);

    // Pieces: a long line comes in pieces of at most the limit.
    Pair q;
    net::Reader pieces(q.conn);
    q.peerSend(std::string(10, 'x') + "\nab\n");
    EXPECT_EQ(*q.run(pieces.readLinePiece(4)), "xxxx");
    EXPECT_EQ(*q.run(pieces.readLinePiece(4)), "xxxx");
    EXPECT_EQ(*q.run(pieces.readLinePiece(4)), "xx\n");
    EXPECT_EQ(*q.run(pieces.readLinePiece(4)), "ab\n");
}

TEST(Writer, BuffersUntilFlushAndCountsAccepted) {
    Pair p;
    net::Writer writer(p.conn);
    auto wrote = p.run(writer.write(std::string_view("FILE SEND\n")));
    EXPECT_EQ(wrote.bytes, 10u);
    EXPECT_EQ(writer.buffered(), 10u);
    const std::string piece = support::randomBytes(4096);
    wrote = p.run(writer.write(std::span<const char>(piece.data(), piece.size())));
    EXPECT_EQ(wrote.bytes, 4096u);
    EXPECT_FALSE(p.run(writer.flush()));
    EXPECT_EQ(p.peerReceive(4106), "FILE SEND\n" + piece);
}

TEST(KernelCopy, SocketToFileAndFileToSocket) {
    support::TempDir dir;
    const std::string content = support::randomBytes(3 << 20, 5);
    const std::string source = dir.file("source");
    support::writeFile(source, content);

    // sendFile: the whole file reaches the peer.
    Pair p;
    const int in = ::open(source.c_str(), O_RDONLY);
    std::string received;
    std::thread reader([&] { received = p.peerReceive(content.size()); });
    auto sent = p.run(p.conn->sendFile(in));
    reader.join();
    ::close(in);
    EXPECT_FALSE(sent.error);
    EXPECT_EQ(sent.bytes, static_cast<std::int64_t>(content.size()));
    EXPECT_TRUE(received == content);

    // receiveToFile: exactly the count, then early end of stream.
    Pair q;
    const std::string target = dir.file("target");
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::thread writer([&] {
        q.peerSend(content);
        ::shutdown(q.peer, SHUT_WR);
    });
    auto got = q.run(q.conn->receiveToFile(out, static_cast<std::int64_t>(content.size()) - 10));
    writer.join();
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.bytes, content.size() - 10);
    got = q.run(q.conn->receiveToFile(out, 100));
    EXPECT_EQ(got.error.text(), "EOF");
    EXPECT_EQ(got.bytes, 10u);
    ::close(out);
    EXPECT_TRUE(support::readFile(target) == content);
}

// receiveToFile sleeps until a good amount is queued; the last bytes of a
// copy may be fewer, from a peer that keeps the connection open.
TEST(KernelCopy, LastBytesBelowTheWakeUpMarkStillArrive) {
    support::TempDir dir;
    const std::string content = support::randomBytes((300 << 10) + 10000, 7);
    const std::string target = dir.file("target");
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Pair p;
    std::thread peer([&] {
        p.peerSend(content.substr(0, 300 << 10));
        // The rest only once the first part is stored, so the copy waits between.
        const auto until = Clock::now() + support::WAIT;
        while (std::filesystem::file_size(target) < (300u << 10) && Clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        p.peerSend(content.substr(300 << 10));
    });
    p.conn->setReadDeadline(Clock::now() + support::WAIT);
    auto got = p.run(p.conn->receiveToFile(out, static_cast<std::int64_t>(content.size())));
    peer.join();
    ::close(out);
    EXPECT_FALSE(got.error) << got.error.text();
    EXPECT_EQ(got.bytes, content.size());
    EXPECT_TRUE(support::readFile(target) == content);
}

TEST(ErrorValues, KindsAndTexts) {
    EXPECT_EQ(net::Error().text(), "<nil>");
    EXPECT_FALSE(net::Error());
    EXPECT_EQ(net::kindOf(asio::error::eof), net::ErrorKind::EndOfStream);
    EXPECT_EQ(net::kindOf(net::Errc::Timeout), net::ErrorKind::Timeout);
    EXPECT_EQ(net::kindOf(std::error_code(EINTR, std::system_category())), net::ErrorKind::Temporary);
    EXPECT_EQ(net::kindOf(std::error_code(EMFILE, std::system_category())), net::ErrorKind::Temporary);
    EXPECT_EQ(net::kindOf(std::error_code(ECONNRESET, std::system_category())), net::ErrorKind::Other);
    EXPECT_EQ(net::errorText(asio::error::eof), "EOF");
    EXPECT_EQ(net::Error::message("parsing \"x\": invalid syntax").text(), "parsing \"x\": invalid syntax");
}

}  // namespace
