// The upload and download clients, in-process, against small fake relays
// on loopback: the exact request bytes, every failure line and the limits
// on what they send and write.
#include "cli/cli.h"
#include "clients/clients.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The relay's side of one accepted connection. Every wait has the usual
// limit, which only fails a test.
using Peer = support::LineClient;

// A relay stand-in: accepts one connection and plays `script` on it in a
// thread of its own.
class FakeRelay {
public:
    // The thread starts in the initializer list, but it is declared after listener_, so the
    // listener is already bound when the lambda calls accept(); swapping the two members would let
    // the thread use an unconstructed listener.
    explicit FakeRelay(std::function<void(Peer&)> script)
        : thread_([this, script = std::move(script)] {
              // Waits up to support::WAIT (5 s); -1 means no client dialed in that time, which
              // fails only this test's expectations.
              const int fd = listener_.accept();
              if (fd < 0) {
                  ADD_FAILURE() << "the client never connected";
                  return;
              }
              // The Peer owns the accepted descriptor from here on, and drops it when the script
              // returns.
              Peer peer(support::Accepted{fd});
              script(peer);
          }) {}
    // Joining makes every expectation inside the script finish before the test goes on; tests put
    // a FakeRelay in an inner block when they read what the script stored.
    ~FakeRelay() { thread_.join(); }
    std::uint16_t port() const { return listener_.port(); }

private:
    support::TestListener listener_;
    std::thread thread_;
};

// A carriage return followed by the ANSI erase-whole-line sequence; every progress redraw starts
// with it.
constexpr char ERASE[] = "\r\033[2K";

// The output without its progress redraws (each runs up to the next line end).
std::string withoutProgress(const std::string& text) {
    // Each redraw is cut from its ERASE up to, but not including, the next newline, so line
    // structure survives. For "A\r\033[2Kp1\r\033[2Kp2\nB", the first ERASE gives out = "A" and at
    // = the '\n'; the next search from there finds none, so the result is "A" + "\nB".
    std::string out;
    std::size_t at = 0;
    for (auto redraw = text.find(ERASE); redraw != std::string::npos; redraw = text.find(ERASE, at)) {
        out += text.substr(at, redraw - at);
        at = text.find('\n', redraw);
        // A redraw with no newline after it runs to the end of the text, so everything from it on
        // is dropped.
        if (at == std::string::npos) return out;
    }
    return out + text.substr(at);
}

int redraws(const std::string& text) {
    int n = 0;
    // Searching from at + 1 counts each occurrence once; the count is exactly the number of
    // redraws.
    for (auto at = text.find(ERASE); at != std::string::npos; at = text.find(ERASE, at + 1)) ++n;
    return n;
}

// What the role printed, once all of it has reached the capture.
std::string printed(support::StdoutCapture& out) {
    // The marker goes out through the same cli::say path as the role's output, so once the capture
    // holds it, everything printed before it has arrived too.
    cli::say("<end>\n");
    EXPECT_TRUE(out.waitFor("<end>\n"));
    const std::string text = out.text();
    // rfind drops the last marker and anything after it.
    return text.substr(0, text.rfind("<end>\n"));
}

// The label as the clients print it: "Code:" in ANSI bright blue, then a reset and a space.
const std::string CODE_LINE = "\033[94mCode:\033[0m ";

// ---- Upload client ----

class UploadTest : public ::testing::Test {
protected:
    support::TempDir dir_;
    // Parent directories are created first, so names such as "sub/note.txt" work.
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir_.file(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        support::writeFile(path, content);
        return path;
    }
};

TEST_F(UploadTest, RequestBytesAndConfirmation) {
    struct Case {
        std::string content;
        std::string human;
        int redraws;
    };
    // 5000 bytes humanize to 5000 / 1024 = 4.88KB and are expected to give two progress redraws;
    // an empty file gives none.
    for (const Case& c : {Case{support::randomBytes(5000, 3), "4.88KB", 2}, Case{"", "0B", 0}}) {
        SCOPED_TRACE(c.human);
        const std::string path = file("sub/note.txt", c.content);
        // The header sends only the file's last name component ("note.txt", not "sub/note.txt"),
        // then the decimal size, then the raw bytes with no terminator.
        const std::string expected =
            "FILE SEND\ncasa42\nnote.txt\n" + std::to_string(c.content.size()) + "\n" + c.content;
        FakeRelay relay([&](Peer& peer) {
            // EXPECT_TRUE on a comparison reports only the expression on failure, not the random
            // bytes.
            EXPECT_TRUE(peer.readExactly(expected.size()) == expected);
            // A CR LF line end is accepted as a valid OK.
            peer.send("OK\r\n");
            // An empty readAll shows the client closed its side without sending anything past the
            // announced size.
            EXPECT_EQ(peer.readAll(), "");  // nothing beyond the announced bytes
        });
        support::StdoutCapture out;
        clients::sendFile(path, "127.0.0.1", relay.port(), "casa42");
        const std::string text = printed(out);
        // The code is shown first; the blank line is where the progress line ended; "Sent" and the
        // confirmation wait share one line.
        EXPECT_EQ(withoutProgress(text), CODE_LINE + "casa42\nSending file: note.txt (" + c.human + ")\n\nSent " +
                                             c.human + ", waiting for confirmation... " + CODE_LINE +
                                             "casa42\nTransfer complete. " + CODE_LINE + "casa42\n");
        EXPECT_EQ(redraws(text), c.redraws);
        if (c.redraws > 0) {
            // A redraw names the relay as host:port and reaches 100%.
            EXPECT_NE(text.find(std::string(ERASE) + "127.0.0.1:" + std::to_string(relay.port()) + " 100% "),
                      std::string::npos);
        }
    }
}

TEST_F(UploadTest, FreshCodeWhenNoneIsGiven) {
    const std::string path = file("a.txt", "abc");
    std::string sentCode;
    support::StdoutCapture out;
    {
        // The inner block joins the relay before sentCode is read at the end.
        FakeRelay relay([&](Peer& peer) {
            EXPECT_EQ(peer.readExactly(std::string("FILE SEND\n").size()), "FILE SEND\n");
            sentCode = peer.readLine().value_or("");
            EXPECT_EQ(peer.readExactly(std::string("a.txt\n3\nabc").size()), "a.txt\n3\nabc");
            peer.send("OK\n");
        });
        clients::sendFile(path, "127.0.0.1", relay.port(), "");
    }
    const std::string text = printed(out);
    // rfind at position 0 is a starts-with test: the output must begin with the code label.
    ASSERT_EQ(text.rfind(CODE_LINE, 0), 0u);
    const std::string shown = text.substr(CODE_LINE.size(), text.find('\n') - CODE_LINE.size());
    // An empty code argument makes the client make one up: the test accepts 5 to 8 characters
    // ending in a digit, and the code shown must match the one sent.
    EXPECT_GE(shown.size(), 5u);
    EXPECT_LE(shown.size(), 8u);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(shown.back())));
    EXPECT_NE(text.find("Transfer complete. " + CODE_LINE + shown + "\n"), std::string::npos);
    EXPECT_EQ(shown, sentCode);
}

TEST_F(UploadTest, AnswersOtherThanOK) {
    struct Case {
        const char* what;
        std::function<void(Peer&)> answer;
        std::string tail;  // the output after the "Sent" line
    };
    // Only an exact "OK" line counts. Control bytes in the answer come back escaped as \x.. text.
    // "OK" without a line end followed by a close is an EOF. Silence ends in a read timeout.
    const Case cases[] = {
        {"ERR", [](Peer& p) { p.send("ERR\n"); }, "Invalid confirmation from server: 'ERR'\n"},
        {"control bytes", [](Peer& p) { p.send("\x1b[2J \x07\n"); },
         "Invalid confirmation from server: '\\x1b[2J \\x07'\n"},
        {"closed", [](Peer& p) { p.close(); }, "Error waiting for confirmation: EOF\n"},
        {"OK cut off", [](Peer& p) { p.send("OK"); p.close(); }, "Error waiting for confirmation: EOF\n"},
        {"silence", [](Peer& p) { p.readAll(); }, "Error waiting for confirmation: read tcp 127.0.0.1:"},
    };
    const std::string path = file("x.bin", "12345");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRelay relay([&](Peer& peer) {
            // The header and five body bytes are read first, so the client has reached its
            // confirmation wait before the answer comes.
            peer.readExactly(std::string("FILE SEND\nk\nx.bin\n5\n12345").size());
            c.answer(peer);
        });
        support::StdoutCapture out;
        // In these tests the first UploadTimings field limits a stalled write and the second the
        // wait for confirmation; here the confirmation wait is 200 ms, which the silent case runs
        // into.
        clients::sendFile(path, "127.0.0.1", relay.port(), "k", clients::UploadTimings{5s, 200ms});
        const std::string text = withoutProgress(printed(out));
        const std::string sent = "\nSent 5B, waiting for confirmation... " + CODE_LINE + "k\n";
        ASSERT_NE(text.find(sent), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.find(sent) + sent.size(), c.tail.size()), c.tail);
        if (std::string(c.what) == "silence") {
            // The timeout message names the connection as local->remote address, so only its
            // remote end and suffix are fixed.
            const std::string end = "->127.0.0.1:" + std::to_string(relay.port()) + ": i/o timeout\n";
            EXPECT_EQ(text.substr(text.size() - end.size()), end);
        }
    }
}

TEST_F(UploadTest, LocalFailures) {
    // Missing: one line, no code, no connection.
    support::TestListener listener;
    {
        support::StdoutCapture out;
        // A missing file prints one line and no code; accept with a 0 ms limit returning -1 shows
        // no connection was even tried.
        clients::sendFile(dir_.file("missing.txt"), "127.0.0.1", listener.port(), "k");
        EXPECT_EQ(printed(out), "File not found: " + dir_.file("missing.txt") + "\n");
        EXPECT_EQ(listener.accept(0ms), -1);
    }
    // Nobody listening.
    {
        // The port was free a moment ago, so the dial is expected to be refused; the code line
        // still comes first, as it is printed before dialing.
        const auto port = support::freePort();
        support::StdoutCapture out;
        clients::sendFile(file("a.txt", "a"), "127.0.0.1", port, "k");
        EXPECT_EQ(printed(out), CODE_LINE + "k\nConnection error: dial tcp 127.0.0.1:" + std::to_string(port) +
                                    ": Connection refused\n");
    }
    // A socket file: its status reads, but it cannot be opened. The header
    // is out by then; the relay sees it and the end of the stream.
    {
        const std::string path = dir_.file("sock");
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // bind creates the socket file at path; stat then reports size 0, so the header
        // "…sock\n0\n" goes out before open fails with ENXIO.
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        FakeRelay relay([](Peer& peer) { EXPECT_EQ(peer.readAll(), "FILE SEND\nk\nsock\n0\n"); });
        support::StdoutCapture out;
        clients::sendFile(path, "127.0.0.1", relay.port(), "k");
        EXPECT_EQ(printed(out), CODE_LINE + "k\nError opening file: open " + path + ": No such device or address\n");
        ::close(s);
    }
    // A directory opens but cannot be read.
    {
        const std::string path = dir_.file("folder");
        std::filesystem::create_directory(path);
        struct stat status;
        ::stat(path.c_str(), &status);
        // A directory's st_size depends on the filesystem, so the expected header and humanized
        // size are taken from stat, not fixed.
        const std::string size = std::to_string(status.st_size);
        FakeRelay relay([&](Peer& peer) { EXPECT_EQ(peer.readAll(), "FILE SEND\nk\nfolder\n" + size + "\n"); });
        support::StdoutCapture out;
        clients::sendFile(path, "127.0.0.1", relay.port(), "k");
        EXPECT_EQ(printed(out), CODE_LINE + "k\nSending file: folder (" + cli::humanizeBytes(status.st_size) +
                                    ")\n\nError reading file: read " + path + ": Is a directory\n");
    }
}

TEST_F(UploadTest, StalledRelayFailsAfterTheStallLimit) {
    // 32 MiB is enough to fill the socket buffers of a peer that reads nothing, so the client's
    // writes stall.
    const std::string path = file("big.bin", std::string(32 << 20, 'b'));
    std::promise<void> clientDone;
    auto done = clientDone.get_future();
    // The script keeps the connection open and unread until the client has given up, so the
    // failure is the write stall and not a closed peer.
    FakeRelay relay([&](Peer&) { done.wait(); });  // reads nothing at all
    support::StdoutCapture out;
    const auto start = Clock::now();
    clients::sendFile(path, "127.0.0.1", relay.port(), "k", clients::UploadTimings{300ms, 5s});
    const auto took = Clock::now() - start;
    // This must come before the relay leaves scope: its destructor joins a thread still blocked on
    // the future.
    clientDone.set_value();
    const std::string text = withoutProgress(printed(out));
    EXPECT_NE(text.find("\nError sending file data: write tcp 127.0.0.1:"), std::string::npos) << text;
    // 14 is the length of ": i/o timeout\n".
    EXPECT_EQ(text.substr(text.size() - 14), ": i/o timeout\n");
    EXPECT_GE(took, 300ms);
}

// The write limit once ran from connecting, so any upload slower than it
// failed, however steadily it moved.
TEST_F(UploadTest, SlowButSteadyUploadOutlivesTheStallLimit) {
    // 16 MiB read in 128 KiB pieces with a 10 ms pause each is at least 128 pauses, about 1.28 s,
    // well beyond the 300 ms stall limit, yet each write keeps moving.
    const std::string content = support::randomBytes(16 << 20, 5);
    const std::string path = file("steady.bin", content);
    const std::string head = "FILE SEND\nk\nsteady.bin\n" + std::to_string(content.size()) + "\n";
    FakeRelay relay([&](Peer& peer) {
        int small = 64 << 10;
        ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string got = peer.readExactly(head.size());
        while (got.size() < head.size() + content.size()) {
            // Reads at most 128 KiB, or just what remains of header plus content.
            const std::string piece = peer.readExactly(std::min<std::size_t>(128 << 10, head.size() + content.size() - got.size()));
            if (piece.empty()) break;
            got += piece;
            std::this_thread::sleep_for(10ms);  // a relay that keeps up slowly
        }
        EXPECT_TRUE(got == head + content);
        peer.send("OK\n");
    });
    support::StdoutCapture out;
    const auto start = Clock::now();
    clients::sendFile(path, "127.0.0.1", relay.port(), "k", clients::UploadTimings{300ms, 5s});
    const auto took = Clock::now() - start;
    const std::string text = withoutProgress(printed(out));
    EXPECT_NE(text.find("Transfer complete. "), std::string::npos) << text;
    EXPECT_GT(took, 600ms);  // far longer than one stall may last
}

TEST_F(UploadTest, FileChangingAfterItsSizeWasTaken) {
    // 16 MiB + 100 = 16777316 bytes, which humanizes to 16.00MB.
    const std::size_t size = (16 << 20) + 100;  // not a whole number of pieces
    // Grown: the relay receives exactly the announced bytes, nothing after.
    {
        const std::string content = support::randomBytes(size, 6);
        const std::string path = file("grow.bin", content);
        const std::string head = "FILE SEND\nk\ngrow.bin\n" + std::to_string(size) + "\n";
        FakeRelay relay([&](Peer& peer) {
            EXPECT_EQ(peer.readExactly(head.size()), head);
            // The file grows after the header, and so after its size was taken; the client must
            // still send only the announced 16777316 bytes.
            std::ofstream(path, std::ios::app) << std::string(10000, 'g');
            EXPECT_TRUE(peer.readExactly(size) == content);
            peer.send("OK\n");
            EXPECT_EQ(peer.readAll(), "");
        });
        support::StdoutCapture out;
        clients::sendFile(path, "127.0.0.1", relay.port(), "k");
        const std::string text = printed(out);
        EXPECT_NE(text.find(" 16.00MB/16.00MB "), std::string::npos);
        EXPECT_NE(withoutProgress(text).find("\nSent 16.00MB, waiting for confirmation... "), std::string::npos);
        EXPECT_NE(text.find("Transfer complete. "), std::string::npos);
    }
    // Shrunk: fewer bytes go out, and the relay, still waiting, never answers.
    {
        const std::string path = file("shrink.bin", std::string(size, 's'));
        FakeRelay relay([&](Peer& peer) {
            // 16777316 is the size announced in the header.
            peer.readExactly(std::string("FILE SEND\nk\nshrink.bin\n16777316\n").size());
            ::truncate(path.c_str(), 0);
            EXPECT_LT(peer.readAll().size(), size);
        });
        support::StdoutCapture out;
        // A 300 ms confirmation wait makes the unanswered upload end in a read timeout.
        clients::sendFile(path, "127.0.0.1", relay.port(), "k", clients::UploadTimings{5s, 300ms});
        const std::string text = withoutProgress(printed(out));
        EXPECT_EQ(text.find("\nSent 16.00MB"), std::string::npos) << text;
        EXPECT_NE(text.find("Error waiting for confirmation: read tcp 127.0.0.1:"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - 14), ": i/o timeout\n");
    }
}

// ---- Download client ----

// Runs in a fresh working directory of its own.
class DownloadTest : public ::testing::Test {
protected:
    // The constructor body runs after cwd_ is created, and the destructor body restores the old
    // directory before cwd_ is removed, so the temporary directory is never the working directory
    // when it is deleted.
    DownloadTest() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(cwd_.path()); }
    ~DownloadTest() override { std::filesystem::current_path(previous_); }

    // Fetches code k from a relay that answers `answer` and then closes
    // (resets when `reset`); returns what the client printed.
    std::string fetch(const std::string& answer, bool reset = false) {
        FakeRelay relay([&](Peer& peer) {
            EXPECT_EQ(peer.readExactly(std::string("FILE RECV\nk\n").size()), "FILE RECV\nk\n");
            peer.send(answer);
            if (reset) peer.reset();  // what was sent stays readable before the reset
        });
        // The port is kept for assertions made after the relay is gone.
        port_ = relay.port();
        support::StdoutCapture out;
        clients::receiveFile("k", "127.0.0.1", relay.port());
        return printed(out);
    }

    // The files in the working directory and their contents.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> found;
        // Only the directory's direct entries are listed, by file name; nested paths are not
        // expected.
        for (const auto& entry : std::filesystem::directory_iterator(cwd_.path())) {
            found[entry.path().filename().string()] = support::readFile(entry.path().string());
        }
        return found;
    }

    support::TempDir cwd_;
    std::filesystem::path previous_;
    std::uint16_t port_ = 0;
};

TEST_F(DownloadTest, AnswersAndWhatTheyLeave) {
    using Files = std::map<std::string, std::string>;
    struct Case {
        std::string answer;
        std::string output;  // without progress
        Files files;
        Files before = {};
    };
    // Built with an explicit length, since a "\0" literal alone would give an empty string.
    const std::string nul("\0", 1);
    // An ERR line, even padded, or an empty answer means unavailable. A name without a size, or a
    // size that is not decimal, is rejected, but "+3" is accepted. A negative size leaves an empty
    // file. Directory parts with either slash are stripped from names. An existing file is
    // replaced whole. A short body is saved and reported; extra bytes are dropped. ".." and NUL in
    // a name fail when the file is created, and control bytes are shown escaped but kept in the
    // file name.
    const Case cases[] = {
        {"ERR\n", "File not available on server.\n", {}},
        {" ERR \r\n", "File not available on server.\n", {}},
        {"", "File not available on server.\n", {}},
        {"\n", "File not available on server.\n", {}},
        {"x.txt\n", "Error reading file size.\n", {}},
        {"x.txt\n12abc\n", "Error reading file size: parsing \"12abc\": invalid syntax\n", {}},
        {"x.txt\n0x10\n", "Error reading file size: parsing \"0x10\": invalid syntax\n", {}},
        {"x.txt\n+3\nabc", "Receiving file: x.txt (3B)\n\nFile saved as: x.txt (3B)\n", {{"x.txt", "abc"}}},
        {"x.txt\n0\n", "Receiving file: x.txt (0B)\n\nFile saved as: x.txt (0B)\n", {{"x.txt", ""}}},
        {"x.txt\n-5\n", "Receiving file: x.txt (-5B)\n\nFile saved as: x.txt (0B)\n", {{"x.txt", ""}}},
        {"../../notes.txt\n3\nabc", "Receiving file: notes.txt (3B)\n\nFile saved as: notes.txt (3B)\n",
         {{"notes.txt", "abc"}}},
        {"C:\\data\\notes.txt\n3\nabc", "Receiving file: notes.txt (3B)\n\nFile saved as: notes.txt (3B)\n",
         {{"notes.txt", "abc"}}},
        {"x.txt\n3\nnew", "Receiving file: x.txt (3B)\n\nFile saved as: x.txt (3B)\n", {{"x.txt", "new"}},
         {{"x.txt", "an older and longer file"}}},
        // Fewer bytes than announced are reported, not passed off as a whole file.
        {"x.txt\n10\nabc",
         "Receiving file: x.txt (10B)\n\nFile saved as: x.txt (3B)\nIncomplete file received: got 3B, expected 10B\n",
         {{"x.txt", "abc"}}},
        // Bytes beyond the announced size are not written.
        {"x.txt\n3\nabcdef", "Receiving file: x.txt (3B)\n\nFile saved as: x.txt (3B)\n", {{"x.txt", "abc"}}},
        {"..\n3\nabc", "Receiving file: .. (3B)\nError creating file: open ..: Is a directory\n", {}},
        {"a" + nul + "b\n3\nabc",
         "Receiving file: a\\x00b (3B)\nError creating file: open a\\x00b: Invalid argument\n", {}},
        {"\x1b[2Jevil\n3\nabc", "Receiving file: \\x1b[2Jevil (3B)\n\nFile saved as: \\x1b[2Jevil (3B)\n",
         {{"\x1b[2Jevil", "abc"}}},
    };
    for (const auto& c : cases) {
        // printable escapes control bytes and NULs, so the trace line stays readable.
        SCOPED_TRACE(cli::printable(c.answer));
        // Relative names work because the working directory is this test's own; each case starts
        // from an empty directory plus its own `before` files.
        for (const auto& [name, content] : files()) std::filesystem::remove(name);
        for (const auto& [name, content] : c.before) support::writeFile(name, content);
        EXPECT_EQ(withoutProgress(fetch(c.answer)), c.output);
        EXPECT_EQ(files(), c.files);
    }
}

TEST_F(DownloadTest, LargeFileArrivesInPiecesWithProgress) {
    const std::string content = support::randomBytes((1 << 20) + 5, 8);
    // 1 MiB + 5 bytes is 1048581, shown as 1.00MB.
    const std::string text = fetch("big.bin\n" + std::to_string(content.size()) + "\n" + content);
    EXPECT_EQ(withoutProgress(text), "Receiving file: big.bin (1.00MB)\n\nFile saved as: big.bin (1.00MB)\n");
    EXPECT_TRUE(files()["big.bin"] == content);
    // A body this large must be reported in many progress steps, at least 257 redraws.
    EXPECT_GE(redraws(text), 257);
    EXPECT_NE(text.find(std::string(ERASE) + "127.0.0.1:" + std::to_string(port_) + " 100% "), std::string::npos);
}

TEST_F(DownloadTest, ConnectionBreakingMidwayKeepsThePartialFile) {
    const std::string content = support::randomBytes(100000, 9);
    // 50000 of the announced 100000 bytes are sent before the reset.
    const std::string text = withoutProgress(fetch("x.bin\n100000\n" + content.substr(0, 50000), true));
    const std::string error = "\nError receiving file data: read tcp 127.0.0.1:";
    ASSERT_NE(text.find(error), std::string::npos) << text;
    // The read error comes first, then the partial file is still saved.
    EXPECT_NE(text.find("->127.0.0.1:" + std::to_string(port_) + ": Connection reset by peer\n\nFile saved as: x.bin ("),
              std::string::npos)
        << text;
    const std::string kept = files()["x.bin"];
    // Whatever was kept must be an exact prefix of what was sent.
    EXPECT_TRUE(content.compare(0, kept.size(), kept) == 0);
    // 100000 / 1024 = 97.66KB is the announced size; the received size is taken from the saved
    // file.
    EXPECT_NE(text.find("\nIncomplete file received: got " + cli::humanizeBytes(static_cast<std::int64_t>(kept.size())) +
                        ", expected 97.66KB\n"),
              std::string::npos)
        << text;
}

TEST_F(DownloadTest, FailedWriteEndsTheTransfer) {
    // The fixture's destructor restores the previous working directory afterwards; writes to
    // /dev/full fail with ENOSPC, and no "File saved" line follows.
    std::filesystem::current_path("/dev");  // where every write to "full" fails
    const std::string text = withoutProgress(fetch("full\n3\nabc"));
    EXPECT_EQ(text, "Receiving file: full (3B)\n\nError writing file: write full: No space left on device\n");
}

// No relay runs here; unlike the upload, a download prints no code line before the dial error.
TEST(DownloadClient, NobodyListening) {
    const auto port = support::freePort();
    support::StdoutCapture out;
    clients::receiveFile("k", "127.0.0.1", port);
    EXPECT_EQ(printed(out), "Connection error: dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused\n");
}

}  // namespace
