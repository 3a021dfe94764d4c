// Fixtures of the fault and load suite: the real relay binary in a mount
// namespace of its own with its console drained as it goes, many client
// processes at once driven by one event loop (on pipes or on terminals),
// raw protocol clients that can cut a conversation anywhere, and hashing of
// seeded content. Every wait has a limit that only fails a test.
#pragma once

#include "support/support.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace faults {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Content ----

// A 64-bit digest of a byte stream, fed in pieces of any size.
class Hasher {
public:
    void update(std::string_view bytes);
    std::uint64_t digest() const;

private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15u;
    std::uint64_t length_ = 0;
    unsigned char tail_[8] = {};
    std::size_t tailSize_ = 0;
};

std::uint64_t hashBytes(std::string_view bytes);

struct FileDigest {
    std::int64_t size = 0;
    std::uint64_t hash = 0;
    bool operator==(const FileDigest&) const = default;
};
// The digest of the first `limit` bytes of the file (all of it when
// negative); nullopt when it cannot be read.
std::optional<FileDigest> hashFile(const std::string& path, std::int64_t limit = -1);
// Writes `size` pseudo-random bytes drawn from `seed` to `path`.
FileDigest writeSeededFile(const std::string& path, std::int64_t size, std::uint64_t seed);
// The same bytes, in memory.
std::string seededBytes(std::size_t size, std::uint64_t seed);

// A fresh directory in RAM (/dev/shm) when that has `room` bytes free,
// else under /tmp; removed with its contents at the end. The load moves
// hundreds of MiB that no disk needs to see.
class RamDir {
public:
    explicit RamDir(std::int64_t room = 0);
    ~RamDir();
    RamDir(const RamDir&) = delete;
    RamDir& operator=(const RamDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::size_t countOf(std::string_view text, std::string_view what);
// `prefix`, the number, `suffix` (built by appending: g++ 12 sees overlaps
// in a literal plus a temporary where there are none).
std::string numbered(std::string_view prefix, long long n, std::string_view suffix = {});

// ---- The relay ----

// `velmora -s 127.0.0.1 PORT` with a private /opt (support::isolatedRelay).
// A thread reads its console for as long as it runs, so a busy relay never
// stalls on a full pipe. Killed at the end.
class RelayBinary {
public:
    // Returns once the relay listens; throws if it does not within the limit.
    RelayBinary();
    ~RelayBinary();
    RelayBinary(const RelayBinary&) = delete;
    RelayBinary& operator=(const RelayBinary&) = delete;

    std::uint16_t port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    pid_t pid() const { return pid_; }

    // Waits until the console holds `text` `count` times, counting from
    // byte `from` of the console; false after the limit.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = support::WAIT, int count = 1,
                 std::size_t from = 0);
    std::string console();
    std::size_t consoleSize();
    // True while the process runs.
    bool alive();
    // Entries of /proc/PID/fd.
    int openDescriptors() const;
    // Waits until the relay holds at most `count` descriptors; the last
    // count seen.
    int waitDescriptors(int count, std::chrono::milliseconds limit = support::WAIT) const;
    // A field of /proc/PID/status in KiB ("VmHWM", "VmRSS").
    long statusKiB(const char* field) const;
    // The path of a stored file as the test sees it.
    std::string stored(const std::string& name = {}) const { return support::storagePath(pid_, name); }

private:
    void drain();

    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string console_;
    bool ended_ = false;
    std::optional<int> status_;
};

// ---- Many client processes ----

// Client processes driven by one event loop in the calling thread: their
// output is read as it comes (a child never stalls on a full pipe unless
// the pipe is made small on purpose), callbacks see new output and each
// end. Children still running at the end are killed.
class Swarm {
public:
    struct Child {
        int id = 0;
        pid_t pid = -1;
        int fd = -1;  // output (a pipe, or a terminal's master side)
        bool terminal = false;
        std::string output;
        std::optional<int> status;  // exit status, or 128 + signal
        bool killed = false;        // a kill was sent while it ran
        // New output arrived (and `output` holds it).
        std::function<void(Child&)> onOutput;
        // The child ended and its output is complete.
        std::function<void(Child&)> onExit;
    };

    Swarm();
    ~Swarm();
    Swarm(const Swarm&) = delete;
    Swarm& operator=(const Swarm&) = delete;

    // Runs `argv` (argv[0] a path) in `workDir`. `pipeSize` sets the output
    // pipe's capacity (0 leaves the system's): a small pipe holds a child
    // back until the test has read what it printed. `prefill` goes into the
    // pipe first, so that the child's own output meets a full pipe at a
    // chosen point; it then starts the child's output.
    Child& spawn(const std::vector<std::string>& argv, const std::string& workDir, int pipeSize = 0,
                 std::string_view prefill = {});
    // Runs `argv` on a terminal of its own, 80x24, TERM=xterm-256color.
    Child& spawnOnTerminal(const std::vector<std::string>& argv, const std::string& workDir);
    // Types `bytes` on a terminal child.
    void type(Child& child, std::string_view bytes);
    // SIGKILL, if it still runs.
    void kill(Child& child);

    // Serves output and ends until `done()` holds (asked after every event)
    // or the limit passes; false then.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Until every child has ended.
    bool runAll(std::chrono::milliseconds limit);
    std::size_t running() const { return running_; }
    std::size_t peakRunning() const { return peakRunning_; }

private:
    Child& add(pid_t pid, int fd, bool terminal);
    void finish(Child& child);

    int epoll_ = -1;
    std::vector<std::unique_ptr<Child>> children_;
    std::unordered_map<int, Child*> byFd_;
    std::size_t running_ = 0;
    std::size_t peakRunning_ = 0;
};

// ---- Raw protocol clients ----

// How a connection ended, seen from the client.
enum class Ending { Closed, Reset, Open };
const char* endingName(Ending ending);

// A blocking loopback client that tolerates a peer that has gone: sends
// report failure instead of throwing.
class RawClient {
public:
    explicit RawClient(std::uint16_t port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // False when the peer has gone or nothing moves within the limit.
    bool send(std::string_view bytes, std::chrono::milliseconds limit = support::WAIT);
    void shutdownWrite();
    // Waits until the peer has acknowledged every byte sent: a reset
    // throws away what has not left yet. False after the limit.
    bool waitSent(std::chrono::milliseconds limit = support::WAIT);
    // Closes with a reset instead of an orderly end.
    void reset();
    void close();
    // Everything until the peer closes, and how it ended (Open when the
    // limit passed first).
    std::pair<std::string, Ending> readToEnd(std::chrono::milliseconds limit = support::WAIT);
    // Exactly n bytes, or fewer if the stream ends or the limit passes.
    std::string readExactly(std::size_t n, std::chrono::milliseconds limit = support::WAIT);
    // The next line with its "\n"; empty at the end or after the limit.
    std::string readLine(std::chrono::milliseconds limit = support::WAIT);
    int fd() const { return fd_; }

private:
    // Waits for bytes; false at the end of the stream or after the limit.
    bool fill(Clock::time_point until);
    int fd_ = -1;
    std::string pending_;
    Ending ending_ = Ending::Open;
};

// A complete upload by raw client: the relay's answer until it closes.
std::string uploadRaw(std::uint16_t port, const std::string& code, const std::string& name,
                      std::string_view content);
// A complete download request: everything the relay sends until it closes.
std::string downloadRaw(std::uint16_t port, const std::string& code);
// What a download of a stored file answers: name, size, content.
std::string downloadAnswer(const std::string& name, std::string_view content);

}  // namespace faults
