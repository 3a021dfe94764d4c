// Load generator and driver of the chat_scale benchmark (see bench/README.md).
//
//   chat_load run VELMORA [options]   the whole benchmark; prints a report
//   chat_load park PORT COUNT PREFIX  worker: COUNT parked clients
//   chat_load pairs PORT PAIRS PREFIX worker: PAIRS chat pairs, then obeys
//                                     "exchange W", "load RATE", "stop", "quit"
//   chat_load probe PORT ROUNDS       round trips through one pair of a relay
//
// A worker holds its own sockets (a process may open 20,000 files here), so
// the driver splits the clients over several workers. Everything runs on
// 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Exact bytes a client expects after sending its code while no peer has joined with that code.
// progress() compares them byte for byte, so if the relay's text differs, a worker exits with
// status 3 and a probe dies.
const std::string WAITING = "Waiting for peer to connect...\n";
// Expected by both clients of a pair once the second one has joined. The Pairs constructor and
// probeRelay check for it on each side.
const std::string STARTED = "Chat session started!\n";
// begin() pads every pair's message to 31 bytes and then adds "\n", so each leg of a round trip in
// exchange and load moves exactly 32 bytes.
constexpr std::size_t MESSAGE = 32;  // a short chat line, "\n" included

// Appends strerror(errno), so the text means something only right after a failed system call. A
// worker that dies this way closes its standard output, which makes the driver's ask() fail in
// turn.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "chat_load: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// Fractional microseconds are the unit of every time this program prints.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sample count with median and 99th percentile; p50 and p99 stay 0 when there are no samples.
struct Stats {
    std::size_t count = 0;
    double p50 = 0, p99 = 0;
};

// Takes the vector by value, so sorting leaves the caller's samples alone. Example with 200
// samples: p50 = v[100] and p99 = v[min(199, 198)] = v[198]. With 50 samples, p99 = v[min(49,
// 49)], which is the maximum. With 1 sample, both are v[0].
Stats stats(std::vector<double> v) {
    Stats s;
    s.count = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.p50 = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return s;
}

// A blocking connect to 127.0.0.1:port; -1 if refused.
int dial(int port) {
    // SOCK_CLOEXEC closes this socket at exec, so workers and relays spawned later do not inherit
    // it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any failed connect, not only a refusal, closes the socket and yields -1; dialWhenReady
    // retries on that.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // TCP_NODELAY sends the 32- and 64-byte messages at once rather than holding them back under
    // Nagle's algorithm, which would distort round-trip times.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A blocking receive that hangs means a lost message: fail, do not wait.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The socket is still blocking here. openClients switches it to non-blocking, while the probes
    // keep it blocking and rely on the 30-second receive limit.
    return fd;
}

// Connects, retrying while nothing listens yet (a starting relay or socat).
int dialWhenReady(int port) {
    // Retries every millisecond for up to ten seconds, then dies naming the port.
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        const int fd = dial(port);
        if (fd >= 0) return fd;
        if (Clock::now() > until) die("connect to " + std::to_string(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
// EAGAIN on a non-blocking socket is retried at once, spinning until the send buffer drains. A
// zero return or any other error is fatal.
void sendAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
        if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (put <= 0) die("send");
        data += put;
        n -= static_cast<std::size_t>(put);
    }
}

void sendAll(int fd, const std::string& s) { sendAll(fd, s.data(), s.size()); }

// Blocks until exactly n bytes are in. A peer that closes early, or the SO_RCVTIMEO limit from
// dial expiring (recv then fails), ends the process.
std::string receiveExactly(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) die("recv");
        got += static_cast<std::size_t>(r);
    }
    return out;
}

// ORs O_NONBLOCK into the current flags so the other status flags are kept.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// ---- Workers ----

struct Client {
    // -1 until openClients dials.
    int fd = -1;
    // Empty means nothing is awaited. awaitAll counts only clients with a non-empty expect, and
    // advance() treats any arrival then as an error.
    std::string expect;  // what must arrive next
    // Bytes received so far toward expect; cleared together with expect once the whole text has
    // arrived.
    std::string got;
};

// Reads what has arrived; true once `expect` is complete. Exits on a wrong
// byte: every message must arrive exactly.
bool progress(Client& c) {
    // Drains the socket until EAGAIN. This is required because watch() registers edge-triggered,
    // so bytes left unread would raise no further event. A zero read means the peer closed.
    char buf[4096];
    for (;;) {
        const ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) break;
        if (r <= 0) die("connection ended early");
        c.got.append(buf, static_cast<std::size_t>(r));
    }
    // Whatever has arrived must be a prefix of expect. For example, with expect "ab\n", got "ab"
    // returns false and waits, while got "ax" exits with status 3. With an empty expect, any
    // single byte fails.
    if (c.got.size() > c.expect.size() || c.expect.compare(0, c.got.size(), c.got) != 0) {
        std::fprintf(stderr, "chat_load: unexpected bytes: got %zu, wanted %zu\n", c.got.size(), c.expect.size());
        std::exit(3);
    }
    // Only a complete match clears both strings, which marks the client idle for the next message.
    if (c.got.size() < c.expect.size()) return false;
    c.got.clear();
    c.expect.clear();
    return true;
}

// Waits until every client in `group` has received its `expect`.
void awaitAll(int ep, std::vector<Client>& clients, std::size_t from, std::size_t to) {
    // Clients whose expect is already empty do not count. Each remaining one decrements left once,
    // when progress() reports it complete.
    std::size_t left = 0;
    for (std::size_t i = from; i < to; ++i) left += clients[i].expect.empty() ? 0 : 1;
    std::vector<epoll_event> events(1024);
    while (left > 0) {
        // Ten seconds with no event at all is treated as a stalled relay.
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10000);
        if (n == 0) die("timed out waiting for the relay");
        for (int k = 0; k < n; ++k) {
            // data.u64 is the index into clients that watch() stored.
            Client& c = clients[events[k].data.u64];
            if (!c.expect.empty() && progress(c)) --left;
        }
    }
}

// Edge-triggered, so every reader must drain to EAGAIN. The id is a client index, or STDIN_ID for
// standard input.
void watch(int ep, int fd, std::uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
}

// Opens `count` clients with codes prefix0, prefix1, ... after `first`.
void openClients(int ep, int port, std::vector<Client>& clients, std::size_t first, std::size_t count,
                 const std::string& prefix, const std::string& expect) {
    // Each client is watched before its code goes out, so the relay's answer arrives on a socket
    // that is already registered.
    for (std::size_t i = 0; i < count; ++i) {
        Client& c = clients[first + i];
        c.fd = dialWhenReady(port);
        setNonBlocking(c.fd);
        c.expect = expect;
        watch(ep, c.fd, first + i);
        // The number counts from 0 in every call, not from first. In Pairs, A i and B i therefore
        // both send, for example, "pair0-3\n" for i = 3, which puts them on the same code.
        sendAll(c.fd, prefix + std::to_string(i) + "\n");
    }
}

// Every client gets its own code, so none finds a peer and all wait as parked clients. Once every
// client has its WAITING text, the worker prints "ready N" for the driver and keeps the sockets
// open until "quit" or end of input.
int park(int port, std::size_t count, const std::string& prefix) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> clients(count);
    openClients(ep, port, clients, 0, count, prefix, WAITING);
    awaitAll(ep, clients, 0, count);
    std::printf("ready %zu\n", count);
    std::fflush(stdout);
    // The loop only keeps the process alive; the lines it reads are discarded.
    for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    }
    return 0;
}

// One round trip per pair: A sends, B receives it and sends it back, A
// receives it. Pair i holds clients[i] (A, parked) and clients[pairs + i] (B).
class Pairs {
public:
    // The order matters. All A clients connect and are confirmed waiting first, so each code is
    // registered before its B arrives. A's expect is then set to STARTED before any B connects, so
    // its start text is checked. Finally both halves are awaited. Standard input is watched last,
    // so commands are read only after setup.
    Pairs(int port, std::size_t pairs, const std::string& prefix) : pairs_(pairs), clients_(2 * pairs), state_(pairs) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        openClients(ep_, port, clients_, 0, pairs, prefix, WAITING);
        awaitAll(ep_, clients_, 0, pairs);
        for (std::size_t i = 0; i < pairs; ++i) clients_[i].expect = STARTED;
        openClients(ep_, port, clients_, pairs, pairs, prefix, STARTED);
        awaitAll(ep_, clients_, 0, 2 * pairs);
        watch(ep_, STDIN_FILENO, STDIN_ID);
    }

    // "ready" tells the driver that setup is done. A verb with no number falls back to window 256
    // or rate 1000. Unknown verbs, including a stray "stop", are ignored. End of input yields an
    // empty verb and ends the worker.
    int serve() {
        std::printf("ready %zu\n", pairs_);
        std::fflush(stdout);
        std::string pendingInput;
        for (;;) {
            // Blocks on reading standard input between runs. Lines already buffered while a run
            // was in progress are returned first.
            std::string command = nextCommand(pendingInput);
            std::istringstream in(command);
            std::string verb;
            in >> verb;
            if (verb == "exchange") {
                std::size_t window = 256;
                in >> window;
                exchange(window, pendingInput);
            } else if (verb == "load") {
                double rate = 1000;
                in >> rate;
                load(rate, pendingInput);
            } else if (verb == "quit" || verb.empty()) {
                return 0;
            }
        }
    }

private:
    // All ones can never equal a client index, so it marks standard input's events.
    static constexpr std::uint64_t STDIN_ID = ~std::uint64_t{0};
    struct PairState {
        // Advances 0 → 1 in begin(), then 1 → 2 when B has the whole message, then 2 → 0 when A
        // has the echo.
        int phase = 0;  // 0 idle, 1 A sent, 2 B echoed
        Clock::time_point sentAt;
        // Incremented before each message, so a pair's first message carries 1.
        std::uint64_t seq = 0;
    };

    // pending is shared with readInput, so text read during exchange or load is kept for the next
    // command. A read error or end of input returns an empty line, which serve() treats as quit.
    std::string nextCommand(std::string& pending) {
        for (;;) {
            const auto newline = pending.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                return line;
            }
            char buf[256];
            const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
            if (r <= 0) return {};
            pending.append(buf, static_cast<std::size_t>(r));
        }
    }

    // For pair 7's first message the text is "000000007-000000000001-" (23 bytes), padded with 'm'
    // to 31 bytes, plus "\n", 32 in all. Both expects are set before sending, so B's copy and A's
    // echo are each checked against this pair and round.
    void begin(std::size_t i) {
        PairState& p = state_[i];
        char text[64];
        std::snprintf(text, sizeof text, "%09zu-%012llu-", i, static_cast<unsigned long long>(++p.seq));
        std::string message = text;
        message.resize(MESSAGE - 1, 'm');
        message += '\n';
        clients_[pairs_ + i].expect = message;
        clients_[i].expect = message;
        p.phase = 1;
        p.sentAt = Clock::now();
        sendAll(clients_[i].fd, message);
    }

    // Handles readiness of one client; returns true when pair i completed a
    // round trip (its time is recorded).
    bool advance(std::size_t id, std::vector<double>& rtts) {
        // Ids 0..pairs_-1 are A clients and pairs_..2*pairs_-1 are B clients. With 4500 pairs, id
        // 4503 is pair 3's B.
        const std::size_t i = id % pairs_;
        PairState& p = state_[i];
        Client& c = clients_[id];
        // Once B has the whole message, it sends it back. It sends A's expect, which holds the
        // same text.
        if (id >= pairs_ && p.phase == 1 && progress(c)) {
            p.phase = 2;
            sendAll(c.fd, clients_[i].expect);
        } else if (id < pairs_ && p.phase == 2 && progress(c)) {
            p.phase = 0;
            rtts.push_back(micros(Clock::now() - p.sentAt));
            return true;
        } else if (p.phase == 0) {
            // In phase 0 both expects are empty, so any byte on either client ends the process.
            progress(c);  // nothing may arrive now: progress() exits on any byte
        }
        return false;
    }

    // Every pair once, at most `window` in flight.
    void exchange(std::size_t window, std::string& pendingInput) {
        std::vector<double> rtts;
        std::size_t next = 0, done = 0;
        while (next < pairs_ && next < window) begin(next++);
        std::vector<epoll_event> events(1024);
        while (done < pairs_) {
            const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 10000);
            // Ten seconds without any event, from clients or standard input, ends the run.
            if (n == 0) die("exchange timed out");
            for (int k = 0; k < n; ++k) {
                if (events[k].data.u64 == STDIN_ID) {
                    // Input that arrives mid-exchange is only buffered; nextCommand() handles it
                    // afterwards.
                    readInput(pendingInput);
                    continue;
                }
                if (advance(events[k].data.u64, rtts)) {
                    ++done;
                    if (next < pairs_) begin(next++);
                }
            }
        }
        const Stats s = stats(rtts);
        std::printf("exchange %zu %.1f %.1f\n", s.count, s.p50, s.p99);
        std::fflush(stdout);
    }

    // Round trips at `rate` per second in all, pair after pair, until "stop".
    void load(double rate, std::string& pendingInput) {
        std::vector<double> rtts;
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
        auto due = Clock::now();
        std::size_t next = 0, skipped = 0;
        std::vector<epoll_event> events(1024);
        bool stopping = false;
        std::size_t inFlight = 0;
        while (!stopping || inFlight > 0) {
            const auto now = Clock::now();
            // If the loop falls behind, every overdue slot is handled at once, so the average rate
            // holds.
            while (!stopping && due <= now) {
                if (state_[next].phase == 0) {
                    begin(next);
                    ++inFlight;
                } else {
                    ++skipped;
                }
                next = (next + 1) % pairs_;
                due += period;
            }
            // Sleep until the next round trip is due, to the microsecond: a
            // wait rounded down to whole milliseconds would spin and take
            // the CPU that the relay and the probes need.
            const auto wait = stopping ? std::chrono::nanoseconds(std::chrono::seconds(10))
                                       : std::clamp<std::chrono::nanoseconds>(
                                             due - Clock::now(), std::chrono::nanoseconds(0), std::chrono::milliseconds(100));
            // Splits nanoseconds into a timespec. For example, 1,500,000 ns becomes 0 s and
            // 1,500,000 ns.
            const timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                                   static_cast<long>(wait.count() % 1000000000)};
            // epoll_pwait2 takes a timespec, unlike epoll_wait's whole milliseconds. A null mask
            // leaves signal handling unchanged.
            const int n = ::epoll_pwait2(ep_, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
            // While draining, ten seconds with no event means round trips were lost.
            if (n == 0 && stopping) die("load did not drain");
            for (int k = 0; k < n; ++k) {
                if (events[k].data.u64 == STDIN_ID) {
                    readInput(pendingInput);
                    // "stop" is matched anywhere in the buffer, and everything buffered is dropped
                    // with it.
                    if (pendingInput.find("stop") != std::string::npos) {
                        pendingInput.clear();
                        stopping = true;
                    }
                    continue;
                }
                // Only a completed round trip lowers inFlight.
                if (advance(events[k].data.u64, rtts)) --inFlight;
            }
        }
        const Stats s = stats(rtts);
        // run() parses "load COUNT P50 P99 SKIPPED" by skipping the five characters of "load ".
        std::printf("load %zu %.1f %.1f %zu\n", s.count, s.p50, s.p99, skipped);
        std::fflush(stdout);
    }

    // One read of up to 256 bytes. End of input or an error adds nothing.
    void readInput(std::string& pending) {
        char buf[256];
        const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
        if (r > 0) pending.append(buf, static_cast<std::size_t>(r));
    }

    // Pair count, also the index where the B clients start.
    std::size_t pairs_;
    // Size 2 * pairs_: A clients first, then B clients, in pair order.
    std::vector<Client> clients_;
    // One entry per pair, indexed like the A clients.
    std::vector<PairState> state_;
    // Watches every client and standard input.
    int ep_ = -1;
};

// ---- Driver ----

struct Child {
    // The worker's pid, kept for waitpid in finish().
    pid_t pid = -1;
    FILE* in = nullptr;   // its standard input
    FILE* out = nullptr;  // its standard output
};

// Two pipes carry commands in and answers out. The O_CLOEXEC originals close at exec, while the
// dup2 copies on stdin and stdout survive. The child re-runs this binary through /proc/self/exe.
// The parent closes the child's ends, so it sees end of file when the worker exits.
Child spawnWorker(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], STDIN_FILENO);
        ::dup2(fromChild[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        // _exit skips flushing the stdio buffers the child copied from the parent.
        _exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    return Child{pid, ::fdopen(toChild[1], "w"), ::fdopen(fromChild[0], "r")};
}

// An empty command only reads the next line. The line is at most 255 bytes and keeps its "\n". End
// of file means the worker died, and the driver exits with status 2.
std::string ask(Child& c, const std::string& command) {
    if (!command.empty()) {
        std::fprintf(c.in, "%s\n", command.c_str());
        std::fflush(c.in);
    }
    char line[256];
    if (!std::fgets(line, sizeof line, c.out)) {
        std::fprintf(stderr, "chat_load: a worker failed\n");
        std::exit(2);
    }
    return line;
}

// Sends "quit", closes both streams, and reaps the worker so no zombie is left.
void finish(Child& c) {
    std::fprintf(c.in, "quit\n");
    std::fclose(c.in);
    std::fclose(c.out);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
}

// Runs `argv` with its output in `logPath` (or nowhere).
pid_t spawnProcess(const std::vector<std::string>& args, const std::string& logPath) {
    // Both stdout and stderr go to the log, or to /dev/null when the path is empty. execvp
    // searches PATH, which finds unshare and socat by name.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int log = ::open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Sends SIGTERM to the pid spawnProcess returned and waits for it to end.
void stopProcess(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Binding port 0 lets the kernel choose a free loopback port. The socket is closed again and only
// the number is returned.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A relay in a mount namespace of its own, with a tmpfs on /opt.
pid_t startRelay(const std::string& velmora, int port, const std::string& log) {
    const pid_t pid = spawnProcess({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                    "mount -t tmpfs tmpfs /opt && exec \"$0\" \"$@\"", velmora, "-s", "127.0.0.1",
                                    std::to_string(port)},
                                   log);
    ::close(dialWhenReady(port));
    return pid;
}

// kB of a /proc/PID/status field (VmRSS, VmHWM).
long memoryKb(pid_t pid, const std::string& field) {
    // A line such as "VmRSS:   12345 kB" yields 12345, because atol skips the spaces and stops at
    // " kB". The result is -1 when the field or the process is missing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// Sequential round trips through one pair: A sends, B echoes, A receives.
std::vector<double> pingPong(int a, int b, int rounds) {
    // 63 bytes of 'p' plus "\n", 64 bytes each way.
    std::string message(63, 'p');
    message += '\n';
    std::vector<double> rtts;
    // rounds = 2000 makes 2100 round trips, of which the last 2000 are recorded.
    for (int r = -100; r < rounds; ++r) {  // the first hundred warm up
        const auto start = Clock::now();
        sendAll(a, message);
        if (receiveExactly(b, message.size()) != message) die("probe got other bytes");
        sendAll(b, message);
        if (receiveExactly(a, message.size()) != message) die("probe got other bytes");
        if (r >= 0) rtts.push_back(micros(Clock::now() - start));
    }
    return rtts;
}

// A must see WAITING before B dials, so that A is the waiting side. Then both must see STARTED.
// Callers pass a fresh code each time, since a reused code would meet a different peer.
std::vector<double> probeRelay(int port, const std::string& code, int rounds) {
    const int a = dialWhenReady(port);
    sendAll(a, code + "\n");
    if (receiveExactly(a, WAITING.size()) != WAITING) die("probe: no waiting text");
    const int b = dialWhenReady(port);
    sendAll(b, code + "\n");
    if (receiveExactly(b, STARTED.size()) != STARTED || receiveExactly(a, STARTED.size()) != STARTED) {
        die("probe: no start text");
    }
    auto rtts = pingPong(a, b, rounds);
    ::close(a);
    ::close(b);
    return rtts;
}

// socat joins the first connection on one port to the first on another.
std::vector<double> probeSocat(int rounds) {
    // socat listens on p1 first and on p2 only after accepting there. dialWhenReady retries on p2
    // until that happens.
    const int p1 = freePort(), p2 = freePort();
    const pid_t socat = spawnProcess({"socat", "TCP-LISTEN:" + std::to_string(p1) + ",bind=127.0.0.1,reuseaddr",
                                      "TCP-LISTEN:" + std::to_string(p2) + ",bind=127.0.0.1,reuseaddr"},
                                     "");
    const int a = dialWhenReady(p1);
    const int b = dialWhenReady(p2);
    auto rtts = pingPong(a, b, rounds);
    ::close(a);
    ::close(b);
    // Once both sockets are closed, socat ends, and waitpid reaps it.
    int status = 0;
    ::waitpid(socat, &status, 0);
    return rtts;
}

void append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Alternates relay and socat probes so that both see the same noise.
void compare(const char* label, int port, const std::string& codePrefix, int rounds, int repeats) {
    // Each repeat runs one relay probe and then one socat probe, and the samples are pooled across
    // repeats. A ratio above 1 means the relay is slower; for example, p50 60 us against 40 us
    // prints 1.50.
    std::vector<double> relay, socat;
    for (int i = 0; i < repeats; ++i) {
        // The repeat index makes codes such as "probe-idle-0" unique per probe.
        append(relay, probeRelay(port, codePrefix + std::to_string(i), rounds));
        append(socat, probeSocat(rounds));
    }
    const Stats r = stats(relay), s = stats(socat);
    std::printf("round trip %-5s  velmora p50 %7.1f us  p99 %7.1f us | socat p50 %7.1f us  p99 %7.1f us | "
                "ratio p50 %.2f  p99 %.2f\n",
                label, r.p50, r.p99, s.p50, s.p99, r.p50 / s.p50, r.p99 / s.p99);
    std::fflush(stdout);
}

int run(int argc, char** argv) {
    // Options come as name and value pairs read with atof, then truncated, so "--parked 1e4" gives
    // 10000. Unknown names and a trailing lone argument are ignored.
    const std::string velmora = argv[2];
    std::size_t parked = 18000, pairs = 9000, workers = 2;
    int rounds = 2000, repeats = 3;
    double loadRate = 2000;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (opt == "--parked") parked = static_cast<std::size_t>(value);
        else if (opt == "--pairs") pairs = static_cast<std::size_t>(value);
        else if (opt == "--workers") workers = static_cast<std::size_t>(value);
        else if (opt == "--rounds") rounds = static_cast<int>(value);
        else if (opt == "--repeats") repeats = static_cast<int>(value);
        else if (opt == "--load-rate") loadRate = value;
    }
    // The relay logs go here; the directory is removed at the end.
    char dirTemplate[] = "/tmp/chat_scale-XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);
    // Each worker resolves this to the binary running in it, which is this program.
    const std::string self = "/proc/self/exe";

    // Idle round trips, and the relay holding many parked clients.
    int port = freePort();
    // A relay of its own for the parked phase.
    pid_t relay = startRelay(velmora, port, dir + "/relay-parked.log");
    std::printf("relay RSS at start: %ld KiB\n", memoryKb(relay, "VmRSS"));
    compare("idle", port, "probe-idle-", rounds, repeats);
    std::vector<Child> parkers;
    // Integer division splits the clients, so 18000 over 2 workers gives 9000 each.
    for (std::size_t w = 0; w < workers; ++w) {
        // The prefixes "park0-", "park1-", ... keep codes distinct across workers.
        parkers.push_back(spawnWorker({self, "park", std::to_string(port), std::to_string(parked / workers),
                                       "park" + std::to_string(w) + "-"}));
    }
    // Waits for each worker's "ready" line before memory is read.
    for (auto& w : parkers) ask(w, "");
    std::printf("parked: %zu clients held; relay RSS %ld KiB (peak %ld KiB)\n", parked, memoryKb(relay, "VmRSS"),
                memoryKb(relay, "VmHWM"));
    std::fflush(stdout);
    // Closes the parked clients before the relay is stopped.
    for (auto& w : parkers) finish(w);
    stopProcess(relay);

    // Pairs: a fresh relay, since parked clients that left linger until
    // their next reminder fails.
    port = freePort();
    relay = startRelay(velmora, port, dir + "/relay-pairs.log");
    std::vector<Child> pairers;
    for (std::size_t w = 0; w < workers; ++w) {
        // The defaults give 4500 pairs per worker, that is 9000 sockets in each worker.
        pairers.push_back(spawnWorker({self, "pairs", std::to_string(port), std::to_string(pairs / workers),
                                       "pair" + std::to_string(w) + "-"}));
    }
    for (auto& w : pairers) ask(w, "");
    std::printf("paired: %zu connections held (%zu pairs); relay RSS %ld KiB\n", 2 * pairs, pairs,
                memoryKb(relay, "VmRSS"));
    std::vector<std::string> answers;
    // The command goes to every worker before any answer is read, so all workers run at the same
    // time.
    for (auto& w : pairers) {
        std::fprintf(w.in, "exchange 256\n");
        std::fflush(w.in);
    }
    std::size_t delivered = 0;
    for (auto& w : pairers) {
        const std::string a = ask(w, "");
        // Skips "exchange " (9 characters) to read the delivered count.
        std::istringstream in(a.substr(9));
        std::size_t n = 0;
        in >> n;
        delivered += n;
        answers.push_back(a);
    }
    std::printf("exchange: %zu of %zu pairs delivered a message both ways, exactly; relay RSS %ld KiB (peak %ld KiB)\n",
                delivered, pairs, memoryKb(relay, "VmRSS"), memoryKb(relay, "VmHWM"));
    for (auto& a : answers) std::printf("  worker %s", a.c_str());
    std::fflush(stdout);

    // Under load: every pair keeps exchanging messages while probes run.
    for (auto& w : pairers) {
        // The total rate is split evenly; the default 2000 over 2 workers is 1000 each.
        std::fprintf(w.in, "load %f\n", loadRate / static_cast<double>(workers));
        std::fflush(w.in);
    }
    // The probes run against the same relay while the workers keep it loaded.
    compare("load", port, "probe-load-", rounds, repeats);
    for (auto& w : pairers) {
        // Each worker drains its round trips in flight, then prints its "load" line.
        std::fprintf(w.in, "stop\n");
        std::fflush(w.in);
    }
    std::size_t loadCount = 0;
    for (auto& w : pairers) {
        const std::string a = ask(w, "");
        // Skips "load " (5 characters).
        std::istringstream in(a.substr(5));
        std::size_t n = 0;
        double p50 = 0, p99 = 0;
        std::size_t skipped = 0;
        in >> n >> p50 >> p99 >> skipped;
        loadCount += n;
        std::printf("  load worker: %zu round trips, p50 %.1f us, p99 %.1f us, %zu skipped (pair busy)\n", n, p50, p99,
                    skipped);
    }
    std::printf("under load (%.0f round trips/s): %zu round trips; relay RSS %ld KiB (peak %ld KiB)\n", loadRate,
                loadCount, memoryKb(relay, "VmRSS"), memoryKb(relay, "VmHWM"));
    std::fflush(stdout);
    for (auto& w : pairers) finish(w);
    stopProcess(relay);
    // The removal's result is deliberately ignored.
    std::string cleanup = "rm -rf " + dir;
    if (std::system(cleanup.c_str()) != 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    // Each mode requires an exact argument count; anything else prints the usage line.
    if (mode == "run" && argc >= 3) return run(argc, argv);
    if (mode == "probe" && argc == 4) {
        // A standalone probe always uses the code "probe".
        const Stats r = stats(probeRelay(std::atoi(argv[2]), "probe", std::atoi(argv[3])));
        std::printf("round trip p50 %.1f us  p99 %.1f us\n", r.p50, r.p99);
        return 0;
    }
    if (mode == "park" && argc == 5) return park(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), argv[4]);
    if (mode == "pairs" && argc == 5) {
        Pairs pairs(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10), argv[4]);
        return pairs.serve();
    }
    std::fprintf(stderr, "usage: chat_load run VELMORA [--parked N] [--pairs N] [--workers N] [--rounds N] "
                         "[--repeats N] [--load-rate R]\n");
    return 2;
}
