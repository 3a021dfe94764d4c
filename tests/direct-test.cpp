/*
 * Drives an in-process direct receiver and sender over loopback sockets and checks both the files
 * they leave and the exact console messages they print. Receiver tests share a TestReceiver that
 * is listening once constructed and runs on its own thread until destroyed. Printed output is
 * captured by StdoutCapture and compared whole: withoutProgress strips the progress redraws and
 * waitForMessages polls until the rest matches. Sender tests run directSend on a thread against a
 * TestListener, accept its connection, read what arrives, and join that thread before checking the
 * messages. socketOptions finds one of this process's own sockets by its ports to read the options
 * the code under test set on it.
 */
#include "cli/cli.h"
#include "direct/direct.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using support::LineClient;

// An in-process receiver on 127.0.0.1 with a port of the system's choice,
// writing into `directory`. It is listening when the constructor returns.
class TestReceiver {
public:
    // The receiver is given a port of 0 so the system picks a free one; port() is what clients
    // connect to.
    explicit TestReceiver(const std::string& directory) : receiver_(direct::ReceiverSettings{directory, 2}) {
        // Throwing here fails the test's construction at once instead of leaving clients to
        // connect to nothing.
        if (!receiver_.start("127.0.0.1", 0)) throw std::runtime_error("receiver did not start");
        // run blocks on this thread, so the constructor can return while the receiver serves.
        thread_ = std::thread([this] { receiver_.run(); });
    }
    // stop comes before join so that run returns on the receiver thread; joining first would wait
    // on a loop that is still serving.
    ~TestReceiver() {
        receiver_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return receiver_.port(); }

private:
    direct::Receiver receiver_;
    std::thread thread_;
};

// The console text with every progress redraw taken out, leaving the
// messages. A redraw is the erase sequence and a line that ends in "kB/s".
std::string withoutProgress(const std::string& text) {
    // Static so the two patterns are built once for all the polling calls that go through here.
    static const std::string ERASE = "\r\033[2K";
    static const std::string END = "kB/s";
    std::string out;
    std::size_t at = 0;
    // Each pass copies the message text between the previous redraw's end and the next erase
    // sequence, so for "A\r\033[2Kx 1kB/sB" the result is "AB".
    for (auto redraw = text.find(ERASE); redraw != std::string::npos; redraw = text.find(ERASE, at)) {
        out.append(text, at, redraw - at);
        // The redraw's end is searched from its own start, so a "kB/s" earlier in the text is
        // never mistaken for it.
        at = text.find(END, redraw);
        // A redraw whose "kB/s" has not been printed yet drops everything after it, so a
        // half-written redraw never shows up as a message.
        if (at == std::string::npos) return out;
        at += END.size();
    }
    // Whatever follows the last complete redraw is kept as message text.
    return out + text.substr(at);
}

// Waits until the messages printed so far are exactly `want`.
bool waitForMessages(support::StdoutCapture& out, const std::string& want) {
    // The deadline is fixed once, so the loop gives up after support::WAIT however often it polls.
    const auto until = std::chrono::steady_clock::now() + support::WAIT;
    // Equality, not a prefix match: an extra or a missing message both keep the loop waiting and
    // end in false.
    while (withoutProgress(out.text()) != want) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Returns the local port, or the peer's when `peer` is set, in host order; 0 for anything that is
// not an IPv4 socket or when the call fails.
std::uint16_t portOf(int fd, bool peer) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Descriptors that are files, pipes or Unix sockets fail the call or have another family and
    // so yield 0.
    return rc == 0 && addr.sin_family == AF_INET ? ntohs(addr.sin_port) : 0;
}

// Raw integer values of three options; all start at 0.
struct SocketOptions {
    int keepAlive = 0;
    int keepIdle = 0;
    int noDelay = 0;
};

// The options of this process's TCP socket from `localPort` to `peerPort`.
std::optional<SocketOptions> socketOptions(std::uint16_t localPort, std::uint16_t peerPort) {
    // Each entry name under /proc/self/fd is a descriptor number of this process, so both ends of
    // a loopback connection show up here.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The entry names are descriptor numbers, so stoi reads the descriptor directly.
        const int fd = std::stoi(entry.path().filename().string());
        // Only the socket whose own port is `localPort` and whose peer is `peerPort` passes; every
        // other descriptor is skipped.
        if (portOf(fd, false) != localPort || portOf(fd, true) != peerPort) continue;
        SocketOptions options;
        // One length serves all three calls, because each option is read into an int.
        socklen_t len = sizeof(int);
        ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &options.keepAlive, &len);
        ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &options.keepIdle, &len);
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &options.noDelay, &len);
        // The first matching descriptor is the answer; options whose read fails keep their 0.
        return options;
    }
    // No socket of this process had that pair of ports.
    return std::nullopt;
}

// Each test gets a fresh temporary directory, a fresh console capture and a receiver writing into
// its "inbox" subdirectory.
class ReceiverTest : public ::testing::Test {
protected:
    // The inbox is created here, so it exists before any test body sends a file.
    ReceiverTest() { std::filesystem::create_directory(inbox_); }

    // One connection that sends `bytes` and closes.
    void transfer(const std::string& bytes) {
        // The client is closed when this function returns, ending the connection; callers wait for
        // the transcript rather than for the receiver to finish.
        LineClient client(receiver_.port());
        client.send(bytes);
    }
    // Reads the file the receiver wrote under `name` in the inbox.
    std::string received(const std::string& name) const { return support::readFile(inbox_ + "/" + name); }
    bool waitForTranscript(const std::string& messages) { return waitForMessages(out_, messages); }

    // Member order matters: inbox_ is built from dir_, and out_ is capturing before receiver_
    // prints its listening line; the receiver is destroyed first, before the capture and the
    // directory go.
    support::TempDir dir_;
    const std::string inbox_ = dir_.file("inbox");
    support::StdoutCapture out_;
    TestReceiver receiver_{inbox_};
    // Every transcript starts with this line; it shows the port 0 given to start, not the port the
    // system chose.
    const std::string listening_ = "Listening on 127.0.0.1:0...\n";
};

TEST_F(ReceiverTest, HeaderLinesAreTrimmedAndOnlyTheFinalElementIsUsed) {
    struct Case {
        std::string sent;
        const char* name;
        const char* content;
        const char* size;
    };
    // Covers trimmed spaces and "\r", the last element after "/" or "\\", a leading "+" on the
    // size, and a UTF-8 name printed as it is.
    const Case cases[] = {
        {"ERR\n3\nabc", "ERR", "abc", "3B"},
        {"  padded.txt \r\n 4 \r\nwxyz", "padded.txt", "wxyz", "4B"},
        {"../notes.txt\n2\nhi", "notes.txt", "hi", "2B"},
        {"C:\\data\\win.txt\n+2\nho", "win.txt", "ho", "2B"},
        {"/abs/dir/\n1\nx", "dir", "x", "1B"},
        {"caf\xc3\xa9.txt\n1\ny", "caf\xc3\xa9.txt", "y", "1B"},
    };
    // Output is never cleared, so the expected transcript grows case by case and each wait
    // compares the whole console so far.
    std::string transcript = listening_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        transfer(c.sent);
        // 3 bytes print as "3B"; each case adds the announcement and the success line with the
        // same size.
        transcript += cli::format("Receiving file: %s (%s)\n\nFile received successfully (%s)\n", c.name, c.size, c.size);
        ASSERT_TRUE(waitForTranscript(transcript)) << withoutProgress(out_.text());
        EXPECT_EQ(received(c.name), c.content);
    }
    // "../notes.txt" was stored inside the inbox, never one level up in dir_.
    EXPECT_FALSE(support::exists(dir_.file("notes.txt")));
    // Each piece redraws the progress with the sender's address.
    EXPECT_NE(out_.text().find("\r\033[2K127.0.0.1:"), std::string::npos);
}

TEST_F(ReceiverTest, BadHeadersAndUncreatableNamesAreRefused) {
    struct Case {
        std::string sent;
        std::string printed;
    };
    // Empty and unterminated names, and a 70000-byte name line, all count as no file; size lines
    // that are missing, unterminated, unparsable or beyond the signed 64-bit range give their own
    // messages; ".", "a/.." and "///" reduce to names that open as directories.
    const Case cases[] = {
        {"", "No file specified. Waiting for the next connection...\n"},
        {"\n", "No file specified. Waiting for the next connection...\n"},
        {" \t\r\n", "No file specified. Waiting for the next connection...\n"},
        {"cut-off-name", "No file specified. Waiting for the next connection...\n"},
        {std::string(70000, 'n') + "\n1\nx", "No file specified. Waiting for the next connection...\n"},
        {"name\n", "Error reading file size.\n"},
        {"name\n12", "Error reading file size.\n"},
        {"name\nabc\n", "Error reading file size: parsing \"abc\": invalid syntax\n"},
        {"name\n1e3\n", "Error reading file size: parsing \"1e3\": invalid syntax\n"},
        {"name\n\x1b[2J\n", "Error reading file size: parsing \"\\x1b[2J\": invalid syntax\n"},
        {"name\n9223372036854775808\n", "Error reading file size: parsing \"9223372036854775808\": value out of range\n"},
        {".\n1\nx", "Receiving file: . (1B)\nError creating file: open .: Is a directory\n"},
        {"a/..\n1\nx", "Receiving file: .. (1B)\nError creating file: open ..: Is a directory\n"},
        {"///\n1\nx", "Receiving file:  (1B)\nError creating file: open : Is a directory\n"},
        // The system would cut the name at the NUL and write "a".
        {std::string("a\0b.txt\n1\nx", 11), "Receiving file: a\\x00b.txt (1B)\nError creating file: open a\\x00b.txt: Invalid argument\n"},
    };
    std::string transcript = listening_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        // A refused transfer may end with the receiver closing early, so a failed send is not a
        // test failure here.
        try {
            transfer(c.sent);
        } catch (const std::exception&) {
            // The receiver may give up on an endless line before all of it went out.
        }
        transcript += c.printed;
        ASSERT_TRUE(waitForTranscript(transcript)) << withoutProgress(out_.text());
    }
    // No refused case left a file or directory in the inbox.
    EXPECT_TRUE(std::filesystem::is_empty(inbox_));
}

TEST_F(ReceiverTest, NamesWithControlCharactersArePrintedEscaped) {
    // The bell and escape bytes must reach the console only as "\x07" and "\x1b" text.
    transfer("bell\x07\x1b[31mred.txt\n1\nz");
    ASSERT_TRUE(waitForTranscript(listening_ + "Receiving file: bell\\x07\\x1b[31mred.txt (1B)\n\nFile received successfully (1B)\n"))
        << withoutProgress(out_.text());
    // The file itself keeps the raw control bytes in its name.
    EXPECT_EQ(received("bell\x07\x1b[31mred.txt"), "z");
}

TEST_F(ReceiverTest, NeverMoreThanAnnouncedAndShortTransfersSaySo) {
    struct Case {
        std::string sent;
        const char* name;
        std::string content;
        const char* printed;
    };
    // A fixed seed of 7 gives the same 100 bytes each run.
    const std::string hundred = support::randomBytes(100, 7);
    // 10 bytes sent after a size of 5 leave 5 on disk; "-5" writes nothing yet reports 0B
    // received; 100 of 10000 bytes report incomplete, with 10000 bytes shown as 10000/1024 =
    // 9.77KB.
    const Case cases[] = {
        {"extra.bin\n5\n0123456789", "extra.bin", "01234",
         "Receiving file: extra.bin (5B)\n\nFile received successfully (5B)\n"},
        {"empty.bin\n0\n", "empty.bin", "", "Receiving file: empty.bin (0B)\n\nFile received successfully (0B)\n"},
        {"neg.bin\n-5\nabc", "neg.bin", "", "Receiving file: neg.bin (-5B)\n\nFile received successfully (0B)\n"},
        {"part.bin\n10000\n" + hundred, "part.bin", hundred,
         "Receiving file: part.bin (9.77KB)\n\nIncomplete file received: got 100B, expected 9.77KB\n"},
    };
    std::string transcript = listening_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transfer(c.sent);
        transcript += c.printed;
        ASSERT_TRUE(waitForTranscript(transcript)) << withoutProgress(out_.text());
        EXPECT_EQ(received(c.name), c.content);
    }
}

// A write failure ends that one transfer with a message while the receiver keeps accepting.
TEST_F(ReceiverTest, FailedWriteEndsOnlyThatTransfer) {
    // Writing to this name fails like a full disk.
    std::filesystem::create_symlink("/dev/full", inbox_ + "/full.bin");
    // The receiver opens the link and so writes into /dev/full, where every write fails with "No
    // space left on device".
    transfer("full.bin\n10\n0123456789");
    std::string transcript = listening_ + "Receiving file: full.bin (10B)\n\nError writing file: write full.bin: No space left on device\n";
    ASSERT_TRUE(waitForTranscript(transcript)) << withoutProgress(out_.text());

    transfer("next.bin\n2\nok");
    transcript += "Receiving file: next.bin (2B)\n\nFile received successfully (2B)\n";
    ASSERT_TRUE(waitForTranscript(transcript)) << withoutProgress(out_.text());
    EXPECT_EQ(received("next.bin"), "ok");
}

TEST_F(ReceiverTest, SameNameWaitsForTheEarlierTransfer) {
    const std::string first = support::randomBytes(2000, 1);
    LineClient earlier(receiver_.port());
    // Half of 2000 bytes go out and the connection stays open, so this transfer keeps holding the
    // name.
    earlier.send("same.bin\n2000\n" + first.substr(0, 1000));
    // Progress "1000B/1.95KB" shows the first 1000 bytes arrived; 2000/1024 rounds to 1.95.
    ASSERT_TRUE(out_.waitFor("1000B/1.95KB"));

    // The later transfer is announced but must not touch the file while the earlier one holds the
    // name.
    transfer("same.bin\n3\nbbb");
    ASSERT_TRUE(out_.waitFor("Receiving file: same.bin (3B)\n"));
    // "dir/same.bin" reduces to "same.bin" and so queues behind the same name.
    transfer("dir/same.bin\n2\ncc");
    ASSERT_TRUE(out_.waitFor("Receiving file: same.bin (2B)\n"));
    // The file still holds only the earlier transfer's first half: neither waiting transfer has
    // written.
    EXPECT_EQ(received("same.bin"), first.substr(0, 1000));

    earlier.send(first.substr(1000));
    // Sending the rest and closing lets the earlier transfer finish and release the name.
    earlier.close();
    // The earlier one ends first, then the later ones in the order they came.
    std::string transcript = listening_ +
                             "Receiving file: same.bin (1.95KB)\n"
                             "Receiving file: same.bin (3B)\n"
                             "Receiving file: same.bin (2B)\n"
                             "\nFile received successfully (1.95KB)\n"
                             "\nFile received successfully (3B)\n"
                             "\nFile received successfully (2B)\n";
    ASSERT_TRUE(waitForTranscript(transcript)) << withoutProgress(out_.text());
    // The waiting transfers wrote in arrival order, so the last one, "cc", is what remains.
    EXPECT_EQ(received("same.bin"), "cc");

    // The name is free again.
    transfer("same.bin\n1\nd");
    // The transcript keeps growing, so a fourth transfer under the name must start and end
    // normally.
    transcript += "Receiving file: same.bin (1B)\n\nFile received successfully (1B)\n";
    ASSERT_TRUE(waitForTranscript(transcript)) << withoutProgress(out_.text());
    EXPECT_EQ(received("same.bin"), "d");
}

TEST_F(ReceiverTest, ConnectionsKeepAliveWithoutNoDelay) {
    LineClient client(receiver_.port());
    // Only 2 of the 10 announced bytes go out, so the receiver's connection stays open while its
    // options are read.
    client.send("slow.bin\n10\nab");
    ASSERT_TRUE(out_.waitFor("Receiving file: slow.bin (10B)\n"));
    // The receiver's side of the connection has the receiver's port locally and this client's
    // local port as its peer.
    const auto options = socketOptions(receiver_.port(), portOf(client.fd(), false));
    ASSERT_TRUE(options);
    EXPECT_EQ(options->keepAlive, 1);
    EXPECT_EQ(options->keepIdle, 30);
    EXPECT_EQ(options->noDelay, 0);
}

// Both calls must return rather than block when listening fails.
TEST(DirectReceive, ListenFailuresReturn) {
    support::StdoutCapture out;
    support::TestListener busy;
    const std::string addr = "127.0.0.1:" + std::to_string(busy.port());
    // The port is already taken by `busy`, so listening fails with "Address already in use".
    direct::directReceive("127.0.0.1", busy.port());
    // 70000 is above the largest TCP port, 65535, and is refused as invalid.
    direct::directReceive("127.0.0.1", 70000);
    // The calls ran in order on this thread; the exact comparison that follows also checks nothing
    // else was printed.
    EXPECT_TRUE(out.waitFor("Error listening: listen tcp 127.0.0.1:70000: invalid port\n"));
    EXPECT_EQ(out.text(), "Error listening: listen tcp " + addr + ": Address already in use\n"
                          "Error listening: listen tcp 127.0.0.1:70000: invalid port\n");
}

// User plus system CPU time of the whole process, all threads included.
std::chrono::microseconds cpuTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec;
    // The two microsecond parts may add past one second; the chrono sum carries it over.
    const auto micros = usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    return std::chrono::seconds(seconds) + std::chrono::microseconds(micros);
}

// With the descriptor table full, a failing accept must neither spin nor lose the waiting
// connection.
TEST(ReceiverAccept, FailingAcceptPausesAndRecovers) {
    support::TempDir dir;
    support::StdoutCapture out;
    TestReceiver receiver(dir.path());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill every free descriptor number up to the highest in use, then allow
    // one more: room for the client's socket and none for the receiver's
    // accept.
    int highest = 0;
    // The highest descriptor number currently open in this process.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    std::vector<int> fillers;
    // dup returns the lowest free number, so this fills every gap below `highest`; the first copy
    // above it means no gaps are left.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
        // That copy is not a gap, so it is closed again and the filling stops.
        if (fd > highest) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    rlimit tight = saved;
    // A limit of highest + 2 allows numbers 0 to highest + 1; with highest 9 the limit is 11 and
    // only descriptor 10 is free, which the client's socket takes.
    tight.rlim_cur = static_cast<rlim_t>(highest + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The connection completes in the kernel's backlog even though the receiver cannot accept it
    // yet.
    LineClient client(receiver.port());
    client.send("late.bin\n2\nok");

    // An accept loop that retried at once would keep a core busy meanwhile.
    const auto before = cpuTime();
    // The receiver's accept keeps failing during this pause; the CPU time of the process over it
    // is measured.
    std::this_thread::sleep_for(300ms);
    const auto used = cpuTime() - before;
    // Limit and descriptors are restored before the CPU check, so a failed expectation still
    // leaves the process able to open files.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : fillers) ::close(fd);
    // 50 ms of CPU in 300 ms means the accept loop waited between attempts.
    EXPECT_LT(used, 50ms);

    // Closing ends the transfer once the receiver, now able to accept, has read it.
    client.close();
    EXPECT_TRUE(out.waitFor("\nFile received successfully (2B)\n")) << out.text();
    EXPECT_EQ(support::readFile(dir.file("late.bin")), "ok");
}

// The sender runs on a thread of its own against a raw listener.
class SenderTest : public ::testing::Test {
protected:
    // The path is captured by value, so the thread does not depend on the caller's string.
    void startSending(const std::string& path) {
        sender_ = std::thread([this, path] { direct::directSend(path, "127.0.0.1", listener_.port()); });
    }
    // Guarded so that both printed and the destructor can call it.
    void finish() {
        if (sender_.joinable()) sender_.join();
    }
    // Closing the accepted side first lets a sender still writing see its connection end and
    // finish, so the join does not hang.
    ~SenderTest() override {
        if (peer_ >= 0) ::close(peer_);
        finish();
    }
    // Reads up to "\n" from the accepted connection, byte by byte so that
    // nothing of the content is taken with it.
    std::string readLine() {
        std::string line;
        char c;
        // One byte per recv leaves any content after the line in the socket for later reads.
        while (::recv(peer_, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
    // Everything until the sender closes.
    std::string readToEnd() {
        std::string all;
        char buf[65536];
        for (;;) {
            pollfd p{peer_, POLLIN, 0};
            // The loop stops after support::WAIT with no data, at end of stream, or on an error.
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(support::WAIT).count())) <= 0) break;
            const ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
    // Waits for the sender to end with exactly these messages printed.
    ::testing::AssertionResult printed(const std::string& want) {
        // The sender thread is joined first, so all its messages are printed before the comparison
        // starts.
        finish();
        if (waitForMessages(out_, want)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << withoutProgress(out_.text());
    }

    support::TempDir dir_;
    support::StdoutCapture out_;
    support::TestListener listener_;
    // -1 while no connection has been accepted.
    int peer_ = -1;
    std::thread sender_;
};

TEST_F(SenderTest, SendsTheHeaderAndExactlyTheFile) {
    std::filesystem::create_directories(dir_.file("sub"));
    const std::string path = dir_.file("sub/some name.bin");
    std::string transcript;
    // An empty file and 5000 bytes, shown as 5000/1024 = 4.88KB.
    for (std::size_t size : {std::size_t{0}, std::size_t{5000}}) {
        SCOPED_TRACE(size);
        const std::string content = support::randomBytes(size, 3);
        support::writeFile(path, content);
        startSending(path);
        peer_ = listener_.accept();
        ASSERT_GE(peer_, 0);
        // The header is the base name without its directory, the size in decimal, then exactly the
        // file's bytes.
        EXPECT_EQ(readToEnd(), "some name.bin\n" + std::to_string(size) + "\n" + content);
        const std::string human = cli::humanizeBytes(static_cast<std::int64_t>(size));
        transcript += "Sending file: some name.bin (" + human + ")\n\nFile sent successfully (" + human + ")\n";
        EXPECT_TRUE(printed(transcript));
        ::close(std::exchange(peer_, -1));
    }
    // Only the file with content redrew its progress, labelled with the target.
    const std::string text = out_.text();
    // The first carriage return comes after the 5000-byte announcement, so the empty file drew no
    // progress.
    EXPECT_GT(text.find('\r'), text.find("Sending file: some name.bin (4.88KB)"));
    EXPECT_NE(text.find("\r\033[2K127.0.0.1:" + std::to_string(listener_.port()) + " 100% "), std::string::npos);
}

TEST_F(SenderTest, NothingGoesOutWhenTheFileOrTheReceiverIsMissing) {
    // A port with no listener, so connecting is refused.
    const std::string closedPort = std::to_string(support::freePort());
    const std::string path = dir_.file("x.bin");
    support::writeFile(path, "x");
    // A missing file is reported before any connection is made.
    direct::directSend(dir_.file("missing.bin"), "127.0.0.1", listener_.port());
    direct::directSend(path, "127.0.0.1", std::stoll(closedPort));
    // 70000 is out of range and refused when dialing.
    direct::directSend(path, "127.0.0.1", 70000);
    EXPECT_TRUE(printed("File not found: " + dir_.file("missing.bin") + "\n"
                          "Connection error: dial tcp 127.0.0.1:" + closedPort + ": Connection refused\n"
                          "Connection error: dial tcp 127.0.0.1:70000: invalid port\n"));
}

TEST_F(SenderTest, UnopenableFileClosesAfterTheHeader) {
    // A socket in the file system has a status but cannot be opened.
    const std::string path = dir_.file("sock");
    // A socket bound at `path` gives stat a result but cannot be opened as a file.
    const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    startSending(path);
    peer_ = listener_.accept();
    // The header goes out, with size 0, before opening fails, and the connection then closes with
    // no content.
    EXPECT_EQ(readToEnd(), "sock\n0\n");
    // No "Sending file" line: the open fails before the announcement.
    EXPECT_TRUE(printed("Error opening file: open " + path + ": No such device or address\n"));
    ::close(unixSocket);
}

TEST_F(SenderTest, FailedReadIsReportedNotSuccess) {
    const std::string path = dir_.file("folder");
    // A directory has a status and a size but cannot be read as a file.
    std::filesystem::create_directory(path);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The test needs the file system to give a directory a nonzero size so that a read is
    // attempted.
    ASSERT_GT(info.st_size, 0);
    const std::string human = cli::humanizeBytes(info.st_size);
    startSending(path);
    peer_ = listener_.accept();
    // Its size is announced in the header and then no content follows.
    EXPECT_EQ(readToEnd(), "folder\n" + std::to_string(info.st_size) + "\n");
    EXPECT_TRUE(printed("Sending file: folder (" + human + ")\n\nError reading file: read " + path + ": Is a directory\n"));
}

// The file is measured once, before the header; these change it while the
// sender is held up by a receiver that does not read yet.
TEST_F(SenderTest, ShrunkFileIsReportedIncomplete) {
    const std::string path = dir_.file("shrinks.bin");
    support::writeFile(path, "");
    // A sparse file of 1 << 30 = 1073741824 bytes, shown as 1.00GB.
    ASSERT_EQ(::truncate(path.c_str(), std::int64_t{1} << 30), 0);
    startSending(path);
    peer_ = listener_.accept();
    // Only the two header lines are read; the content stays unread so the sender blocks once the
    // socket buffers fill.
    ASSERT_EQ(readLine(), "shrinks.bin\n");
    ASSERT_EQ(readLine(), "1073741824\n");
    // Shrinking to 1 MiB while the sender is blocked leaves it short of what it announced.
    ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
    const std::string content = readToEnd();
    // At least the remaining 1 MiB arrived, and fewer than the announced bytes.
    EXPECT_GE(content.size(), std::size_t{1} << 20);
    EXPECT_LT(content.size(), std::size_t{1} << 30);
    EXPECT_TRUE(printed("Sending file: shrinks.bin (1.00GB)\n\nIncomplete file sent: sent " +
                              cli::humanizeBytes(static_cast<std::int64_t>(content.size())) + ", expected 1.00GB\n"));
}

TEST_F(SenderTest, GrownFileSendsOnlyTheAnnouncedSize) {
    const std::string path = dir_.file("grows.bin");
    // 64 MiB plus 100 bytes, 67108964, which is shown as 64.00MB.
    const std::int64_t announced = (std::int64_t{64} << 20) + 100;
    support::writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), announced), 0);
    startSending(path);
    peer_ = listener_.accept();
    ASSERT_EQ(readLine(), "grows.bin\n");
    ASSERT_EQ(readLine(), std::to_string(announced) + "\n");
    // Doubling the file after the header must not change how much is sent.
    ASSERT_EQ(::truncate(path.c_str(), announced * 2), 0);

    // While it waits, its connection is set to keep alive.
    const auto options = socketOptions(portOf(peer_, true), listener_.port());
    ASSERT_TRUE(options);
    EXPECT_EQ(options->keepAlive, 1);
    EXPECT_EQ(options->keepIdle, 30);
    EXPECT_EQ(options->noDelay, 0);

    // Exactly the announced 67108964 bytes, none of the growth.
    EXPECT_EQ(readToEnd().size(), static_cast<std::size_t>(announced));
    EXPECT_TRUE(printed("Sending file: grows.bin (64.00MB)\n\nFile sent successfully (64.00MB)\n"));
}

}  // namespace
