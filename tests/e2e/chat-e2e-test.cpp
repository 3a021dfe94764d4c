// The chat client's real binary in a real terminal: tmux runs it in
// detached sessions, types into it (send-keys) and reads its screen
// (capture-pane). The relay is either a raw socket in the test, which plays
// the relay's part line by line, or the real relay binary.
#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string quote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// A private tmux server; every session is 80x24, stays on screen after its
// program ends, and leaves the program's exit status in a file.
class Tmux {
public:
    Tmux() {
        support::writeFile(dir_.file("tmux.conf"),
                           "set -g default-terminal tmux-256color\nset -g remain-on-exit on\n"
                           "set -g status off\n");
    }
    ~Tmux() { run({"kill-server"}); }

    std::string run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "-u", "TMUX", "LANG=C.UTF-8", "tmux", "-u",
                                         "-S", dir_.file("socket"), "-f", dir_.file("tmux.conf")};
        argv.insert(argv.end(), args.begin(), args.end());
        support::Process tmux(argv);
        tmux.wait();
        return tmux.output();
    }

    // Runs `command` in a new session `name`; `environment` is prefixed as
    // "env" arguments (e.g. "-u", "TERM").
    void start(const std::string& name, const std::vector<std::string>& command,
               const std::vector<std::string>& environment = {}) {
        std::string script = "env";
        for (const auto& word : environment) script.append(" ").append(quote(word));
        for (const auto& word : command) script.append(" ").append(quote(word));
        script += "; echo $? > " + quote(statusFile(name));
        run({"new-session", "-d", "-s", name, "-x", "80", "-y", "24", "sh", "-c", script});
    }

    std::string screen(const std::string& name) { return run({"capture-pane", "-p", "-t", name}); }
    // The screen with its colours as escape sequences.
    std::string colours(const std::string& name) { return run({"capture-pane", "-p", "-e", "-t", name}); }

    // Waits until the screen holds `text`; false after the limit.
    bool waitScreen(const std::string& name, const std::string& text, std::chrono::milliseconds limit = support::WAIT) {
        const auto until = Clock::now() + limit;
        for (;;) {
            if (screen(name).find(text) != std::string::npos) return true;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    void type(const std::string& name, const std::string& text) { run({"send-keys", "-t", name, "-l", text}); }
    void key(const std::string& name, const std::string& key) { run({"send-keys", "-t", name, key}); }
    // Types `text` as a paste; each "\n" becomes Enter.
    void paste(const std::string& name, const std::string& text) {
        support::writeFile(dir_.file("paste"), text);
        run({"load-buffer", dir_.file("paste")});
        run({"paste-buffer", "-t", name});
    }
    void resize(const std::string& name, int width, int height) {
        run({"resize-window", "-t", name, "-x", std::to_string(width), "-y", std::to_string(height)});
    }

    // The program's exit status once it has ended; nullopt after the limit.
    std::optional<int> waitExit(const std::string& name, std::chrono::milliseconds limit = support::WAIT) {
        const auto until = Clock::now() + limit;
        for (;;) {
            const std::string status = support::readFile(statusFile(name));
            if (!status.empty() && status.back() == '\n') return std::stoi(status);
            if (Clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    std::string statusFile(const std::string& name) const { return dir_.file(name + ".status"); }
    support::TempDir dir_;
};

// The far end of one accepted connection, playing the relay.
using FakeRelayPeer = support::LineClient;

std::vector<std::string> screenLines(const std::string& screen) {
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text between the chat box's borders on each screen row, trimmed at the end.
std::vector<std::string> chatRows(const std::string& screen) {
    std::vector<std::string> rows;
    for (const auto& line : screenLines(screen)) {
        const std::string bar = "│";
        // "│" outer, code box "│...│", then the chat box "│...│", "│" outer.
        std::vector<std::size_t> bars;
        for (auto at = line.find(bar); at != std::string::npos; at = line.find(bar, at + bar.size())) bars.push_back(at);
        if (bars.size() != 6) continue;
        std::string row = line.substr(bars[3] + bar.size(), bars[4] - bars[3] - bar.size());
        row.erase(row.find_last_not_of(' ') + 1);
        rows.push_back(row);
    }
    return rows;
}

class ChatWindowE2E : public ::testing::Test {
protected:
    std::vector<std::string> chat(const std::string& port) {
        return {support::binary(), "-mr", "casa42", "127.0.0.1", port};
    }
    Tmux tmux_;
};

TEST_F(ChatWindowE2E, ShowsLinesSendsMessagesAndEndsOnCtrlC) {
    support::TestListener relay;
    tmux_.start("a", chat(std::to_string(relay.port())));
    FakeRelayPeer peer(support::Accepted{relay.accept()});
    EXPECT_EQ(peer.readLine(), "casa42");
    peer.send("Waiting for peer to connect...\n");
    ASSERT_TRUE(tmux_.waitScreen("a", "Peer: Waiting for peer to connect...")) << tmux_.screen("a");
    const std::string screen = tmux_.screen("a");
    for (const char* part : {"velmora -by brek", "Code", "Chat", "casa42", "> "}) {
        EXPECT_NE(screen.find(part), std::string::npos) << part << "\n" << screen;
    }

    peer.send("Chat session started!\n");
    tmux_.type("a", "hola mundo");
    tmux_.key("a", "Enter");
    EXPECT_EQ(peer.readLine(), "hola mundo");
    EXPECT_TRUE(tmux_.waitScreen("a", "You: hola mundo")) << tmux_.screen("a");

    // Enter on an empty field sends nothing: the next line is the spaces.
    tmux_.key("a", "Enter");
    tmux_.type("a", "  ");
    tmux_.key("a", "Enter");
    EXPECT_EQ(peer.readLine(), "  ");

    // Editing keys: "xac", Left, "b", Home, "<", End, BSpace -> "<xab".
    tmux_.type("a", "xac");
    tmux_.key("a", "Left");
    tmux_.type("a", "b");
    tmux_.key("a", "Home");
    tmux_.type("a", "<");
    tmux_.key("a", "End");
    tmux_.key("a", "BSpace");
    tmux_.type("a", "\xc3\xb1");  // ñ
    tmux_.key("a", "Enter");
    EXPECT_EQ(peer.readLine(), "<xab\xc3\xb1");

    EXPECT_TRUE(tmux_.waitScreen("a", "You: <xab\xc3\xb1"));
    const auto rows = chatRows(tmux_.screen("a"));
    const std::vector<std::string> want = {
        "Peer: Waiting for peer to connect...", "Peer: Chat session started!", "You: hola mundo", "You:",
        "You: <xab\xc3\xb1",
    };
    ASSERT_GE(rows.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + static_cast<long>(want.size())), want);

    tmux_.key("a", "C-c");
    EXPECT_EQ(tmux_.waitExit("a"), 0);
    EXPECT_TRUE(peer.waitClosed());
}

TEST_F(ChatWindowE2E, PeerTextCannotReachTheTerminalRawButTagsColour) {
    support::TestListener relay;
    tmux_.start("a", chat(std::to_string(relay.port())));
    FakeRelayPeer peer(support::Accepted{relay.accept()});
    EXPECT_EQ(peer.readLine(), "casa42");
    peer.send("evil \x1b[2J\x1b]0;owned\x07 end\n");
    peer.send("plain [red]rojo\n");
    ASSERT_TRUE(tmux_.waitScreen("a", "rojo")) << tmux_.screen("a");
    const std::string screen = tmux_.screen("a");
    EXPECT_NE(screen.find("Peer: evil \\x1b[2J\\x1b]0;owned\\x07 end"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Peer: plain rojo"), std::string::npos) << screen;
    // Palette red (9) right before "rojo", and not before "plain".
    const std::string coloured = tmux_.colours("a");
    const auto rojo = coloured.find("rojo");
    ASSERT_NE(rojo, std::string::npos);
    const auto lastEscape = coloured.rfind("\x1b[", rojo);
    ASSERT_NE(lastEscape, std::string::npos);
    const std::string sgr = coloured.substr(lastEscape, rojo - lastEscape);
    EXPECT_TRUE(sgr.find("91") != std::string::npos || sgr.find("38;5;9m") != std::string::npos) << sgr;

    // A line longer than the bound arrives in pieces, each a line of its own.
    peer.send(std::string(65536, 'z') + "TAIL\n");
    EXPECT_TRUE(tmux_.waitScreen("a", "Peer: TAIL")) << tmux_.screen("a");
    tmux_.key("a", "C-c");
    EXPECT_EQ(tmux_.waitExit("a"), 0);
}

TEST_F(ChatWindowE2E, AfterThePeerLeavesSendsReportTheirFailure) {
    support::TestListener relay;
    tmux_.start("a", chat(std::to_string(relay.port())));
    {
        FakeRelayPeer peer(support::Accepted{relay.accept()});
        EXPECT_EQ(peer.readLine(), "casa42");
        peer.send("Chat session started!\n");
        ASSERT_TRUE(tmux_.waitScreen("a", "Peer: Chat session started!"));
    }
    // The first write after the close may still leave; a later one fails.
    bool failed = false;
    for (int i = 0; i < 5 && !failed; ++i) {
        tmux_.type("a", "again" + std::to_string(i));
        tmux_.key("a", "Enter");
        ASSERT_TRUE(tmux_.waitScreen("a", "You: again" + std::to_string(i))) << tmux_.screen("a");
        failed = tmux_.screen("a").find("Error sending: write tcp") != std::string::npos;
    }
    ASSERT_TRUE(failed) << tmux_.screen("a");
    const auto rows = chatRows(tmux_.screen("a"));
    // The error (two rows here) comes before its echo, and the window stays.
    std::size_t errorRow = 0;
    while (errorRow < rows.size() && rows[errorRow].rfind("Error sending:", 0) != 0) ++errorRow;
    ASSERT_LT(errorRow + 2, rows.size());
    EXPECT_EQ(rows[errorRow + 1].find(": Broken pipe"), rows[errorRow + 1].size() - 13) << rows[errorRow + 1];
    EXPECT_EQ(rows[errorRow + 2].rfind("You: again", 0), 0u) << rows[errorRow + 2];
    tmux_.key("a", "C-c");
    EXPECT_EQ(tmux_.waitExit("a"), 0);
}

// A relay in a network namespace of its own, where TCP buffers hold only
// a few kilobytes. It accepts one connection and reads nothing until
// released, so the client's writes soon block; then it counts what came.
class TightRelay {
public:
    static constexpr std::uint16_t PORT = 4000;  // the namespace has nothing else

    TightRelay() {
        if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0 || ::pipe2(result_, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) serve();
        ::close(ready_[1]);
        ::close(go_[0]);
        ::close(result_[1]);
    }
    ~TightRelay() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        for (int fd : {ready_[0], go_[1], result_[0]}) ::close(fd);
    }
    // Waits until it listens; false after the limit or when it could not.
    bool waitReady() {
        pollfd p{ready_[0], POLLIN, 0};
        char byte = 0;
        return ::poll(&p, 1, 5000) == 1 && ::read(ready_[0], &byte, 1) == 1 && byte == '+';
    }
    std::string netns() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
    // Reads everything the client sent until it closed; the byte count, or
    // -1 after the limit.
    long long release() {
        ::close(go_[1]);
        go_[1] = -1;
        pollfd p{result_[0], POLLIN, 0};
        long long total = -1;
        if (::poll(&p, 1, 10000) != 1 || ::read(result_[0], &total, sizeof total) != sizeof total) return -1;
        return total;
    }

private:
    [[noreturn]] void serve() {
        for (int fd : {ready_[0], go_[1], result_[0]}) ::close(fd);
        auto fail = [this] {
            if (::write(ready_[1], "-", 1) < 0) {
            }
            ::_exit(1);
        };
        if (::unshare(CLONE_NEWNET) != 0) fail();
        const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        if (::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) fail();
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) fail();
        for (const char* name : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
            const int fd = ::open(name, O_WRONLY);
            if (fd < 0 || ::write(fd, "4096 4096 4096", 14) != 14) fail();
            ::close(fd);
        }
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(PORT);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0) fail();
        if (::write(ready_[1], "+", 1) != 1) ::_exit(1);
        const int conn = ::accept(listener, nullptr, nullptr);
        char byte;
        while (::read(go_[0], &byte, 1) > 0) {
        }
        long long total = 0;
        char buf[65536];
        for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) total += n;
        if (::write(result_[1], &total, sizeof total) < 0) {
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    int result_[2] = {-1, -1};
};

TEST_F(ChatWindowE2E, CtrlCEndsTheWindowWhileASendIsStuck) {
    TightRelay relay;
    ASSERT_TRUE(relay.waitReady());
    tmux_.start("a", {"nsenter", "--net=" + relay.netns(), support::binary(), "-mr", "casa42", "127.0.0.1",
                      std::to_string(TightRelay::PORT)});
    ASSERT_TRUE(tmux_.waitScreen("a", "casa42")) << tmux_.screen("a");
    // Each message is far more than the buffers take, so the first send
    // blocks and the keys behind it wait; Ctrl-C must still end the window.
    const std::string message(50000, 'm');
    const int count = 3;
    std::string typed;
    for (int i = 0; i < count; ++i) typed += message + "\n";
    tmux_.paste("a", typed);
    tmux_.key("a", "C-c");
    EXPECT_EQ(tmux_.waitExit("a", 10s), 0);
    const long long received = relay.release();
    EXPECT_GE(received, 7);  // the code line at least
    EXPECT_LT(received, static_cast<long long>(message.size()) + 7) << "the first send never blocked";
}

TEST_F(ChatWindowE2E, RedrawsForANewTerminalSize) {
    support::TestListener relay;
    tmux_.start("a", chat(std::to_string(relay.port())));
    FakeRelayPeer peer(support::Accepted{relay.accept()});
    EXPECT_EQ(peer.readLine(), "casa42");
    peer.send("Waiting for peer to connect...\n");
    ASSERT_TRUE(tmux_.waitScreen("a", "Peer: Waiting"));
    tmux_.resize("a", 50, 12);
    std::string top = "┌";
    for (int i = 0; i < 48; ++i) top += "─";
    top += "┐";
    // The redraw may be caught half written: wait for its last line too.
    const auto until = Clock::now() + support::WAIT;
    std::string screen;
    std::vector<std::string> lines;
    do {
        screen = tmux_.screen("a");
        lines = screenLines(screen);
    } while ((lines.size() != 12 || lines.front() != top || lines.back().rfind("└", 0) != 0) &&
             Clock::now() < until && (std::this_thread::sleep_for(20ms), true));
    ASSERT_EQ(lines.size(), 12u) << screen;
    EXPECT_EQ(lines.front(), top);
    EXPECT_EQ(lines.back().rfind("└", 0), 0u);
    // The chat box narrowed to 26 columns: the waiting text wraps.
    const auto rows = chatRows(screen);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0], "Peer: Waiting for peer to");
    EXPECT_EQ(rows[1], "connect...");
    tmux_.key("a", "C-c");
    EXPECT_EQ(tmux_.waitExit("a"), 0);
}

// A large window takes a while to draw, and each message below starts a
// draw just before the resize arrives: a new size that comes while the
// window draws must still be drawn, with nothing else happening after it.
TEST_F(ChatWindowE2E, ResizeThatComesDuringADrawIsNotLost) {
    support::TestListener relay;
    tmux_.start("a", chat(std::to_string(relay.port())));
    FakeRelayPeer peer(support::Accepted{relay.accept()});
    EXPECT_EQ(peer.readLine(), "casa42");
    tmux_.resize("a", 300, 90);
    peer.send("Waiting for peer to connect...\n");
    ASSERT_TRUE(tmux_.waitScreen("a", "Peer: Waiting"));
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const int width = round % 2 == 0 ? 296 : 300;
        const int height = round % 2 == 0 ? 86 : 90;
        peer.send("line " + std::to_string(round) + "\n");
        tmux_.resize("a", width, height);
        std::string top = "┌";
        for (int i = 0; i < width - 2; ++i) top += "─";
        top += "┐";
        const auto until = Clock::now() + support::WAIT;
        std::vector<std::string> lines;
        do {
            lines = screenLines(tmux_.screen("a"));
        } while ((lines.size() != static_cast<std::size_t>(height) || lines.front() != top) && Clock::now() < until &&
                 (std::this_thread::sleep_for(20ms), true));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(height));
        ASSERT_EQ(lines.front(), top);
    }
    tmux_.key("a", "C-c");
    EXPECT_EQ(tmux_.waitExit("a"), 0);
}

TEST_F(ChatWindowE2E, WithoutAUsableTerminalTheClientSaysWhyAndExitsWithOne) {
    struct Case {
        const char* what;
        std::vector<std::string> environment;
        const char* message;
    };
    const Case cases[] = {
        {"TERM unset", {"-u", "TERM"}, "Cannot run the chat window: TERM is not set"},
        {"unknown TERM", {"TERM=no-such-terminal"}, "Cannot run the chat window: unknown terminal type \"no-such-terminal\""},
        {"a terminal that cannot move its cursor", {"TERM=dumb"}, "Cannot run the chat window: the terminal \"dumb\" cannot move its cursor"},
    };
    int session = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::TestListener relay;
        const std::string name = std::string("s").append(std::to_string(session++));
        tmux_.start(name, chat(std::to_string(relay.port())), c.environment);
        FakeRelayPeer peer(support::Accepted{relay.accept()});
        EXPECT_EQ(peer.readLine(), "casa42");
        EXPECT_EQ(tmux_.waitExit(name), 1);
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_NE(tmux_.screen(name).find(c.message), std::string::npos) << tmux_.screen(name);
    }

    // Output on a pipe is no terminal either.
    support::TestListener relay;
    support::Process client(chat(std::to_string(relay.port())));
    FakeRelayPeer peer(support::Accepted{relay.accept()});
    EXPECT_EQ(peer.readLine(), "casa42");
    EXPECT_EQ(client.wait(), 1);
    EXPECT_TRUE(peer.waitClosed());
    const std::string address = std::string("127.0.0.1:").append(std::to_string(relay.port()));
    EXPECT_EQ(client.output(), "Connecting to " + address + "...\nConnected to " + address +
                                   "\nCannot run the chat window: standard input and output are not a terminal\n");
}

// Two real clients through the real relay.
TEST_F(ChatWindowE2E, TwoClientsChatThroughTheRelay) {
    const std::string port = std::to_string(support::freePort());
    support::Process relay(support::isolatedRelay({"-s", "127.0.0.1", port}));
    ASSERT_TRUE(relay.waitFor("Servidor escuchando")) << relay.output();

    tmux_.start("a", {support::binary(), "-m", "casa42", "127.0.0.1", port});
    ASSERT_TRUE(tmux_.waitScreen("a", "Peer: Waiting for peer to connect...")) << tmux_.screen("a");
    tmux_.start("b", chat(port));
    EXPECT_TRUE(tmux_.waitScreen("a", "Peer: Chat session started!")) << tmux_.screen("a");
    ASSERT_TRUE(tmux_.waitScreen("b", "Peer: Chat session started!")) << tmux_.screen("b");

    tmux_.type("a", "hola");
    tmux_.key("a", "Enter");
    EXPECT_TRUE(tmux_.waitScreen("a", "You: hola"));
    EXPECT_TRUE(tmux_.waitScreen("b", "Peer: hola")) << tmux_.screen("b");

    // An empty Enter sends nothing: the line after "hola" on a's side is b's
    // next message.
    tmux_.key("b", "Enter");
    tmux_.type("b", "que tal");
    tmux_.key("b", "Enter");
    EXPECT_TRUE(tmux_.waitScreen("a", "Peer: que tal")) << tmux_.screen("a");
    EXPECT_EQ(chatRows(tmux_.screen("a")),
              (std::vector<std::string>{"Peer: Waiting for peer to connect...", "Peer: Chat session started!",
                                        "You: hola", "Peer: que tal", "", "", "", "", "", "", "", "", "", "", "",
                                        ""}));
    EXPECT_EQ(chatRows(tmux_.screen("b"))[1], "Peer: hola");
    EXPECT_EQ(chatRows(tmux_.screen("b"))[2], "You: que tal");

    tmux_.key("a", "C-c");
    tmux_.key("b", "C-c");
    EXPECT_EQ(tmux_.waitExit("a"), 0);
    EXPECT_EQ(tmux_.waitExit("b"), 0);
}

}  // namespace
