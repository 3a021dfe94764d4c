// Fixtures shared by the tests: temporary directories, files, raw loopback
// clients and servers, and the real binary run as a child process. Every
// wait has a limit (5 s unless told otherwise) that only fails a test; none
// paces one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace support {

using namespace std::chrono_literals;
inline constexpr auto WAIT = 5s;

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);
// Deterministic pseudo-random bytes.
std::string randomBytes(std::size_t n, std::uint32_t seed = 1);

// A blocking TCP client on loopback.
// A descriptor of an accepted connection, for LineClient to take over.
struct Accepted {
    int fd;
};

class LineClient {
public:
    explicit LineClient(std::uint16_t port, const std::string& host = "127.0.0.1");
    // The far end of a connection accepted by a test (a relay stand-in).
    explicit LineClient(Accepted accepted) : fd_(accepted.fd) {}
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    void send(const std::string& bytes);
    // The next line without its "\n"; nullopt at end of stream or after the limit.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = WAIT);
    // Exactly n bytes, or fewer if the stream ends or the limit passes.
    std::string readExactly(std::size_t n, std::chrono::milliseconds limit = WAIT);
    // Everything until the peer closes (or the limit passes).
    std::string readAll(std::chrono::milliseconds limit = WAIT);
    // True when the peer closes within the limit with no bytes arriving
    // first; bytes that do arrive are appended to `extra`.
    bool waitClosed(std::chrono::milliseconds limit = WAIT, std::string* extra = nullptr);
    // True when nothing arrives within `quiet` (and the peer has not closed).
    bool staysQuiet(std::chrono::milliseconds quiet);
    void shutdownWrite();
    // Closes with a reset instead of an orderly end.
    void reset();
    void close();
    int fd() const { return fd_; }

private:
    // Waits for bytes; false after the limit or at end of stream.
    bool fill(std::chrono::steady_clock::time_point until);
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// A listening socket on 127.0.0.1 with a port of the system's choosing.
class TestListener {
public:
    TestListener();
    ~TestListener();
    std::uint16_t port() const { return port_; }
    // Accepts one connection; returns its descriptor (owned by the caller),
    // or -1 after the limit.
    int accept(std::chrono::milliseconds limit = WAIT);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port that was free a moment ago (for the real binary, which
// must be told its port).
std::uint16_t freePort();

// The real binary as a child process with standard input and output on
// pipes (standard error joins standard output).
class Process {
public:
    // Runs `argv` (argv[0] is the program) in `workDir` (empty: the test's).
    explicit Process(const std::vector<std::string>& argv, const std::string& workDir = {});
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Waits until the output holds `text` (`count` times); false after the
    // limit.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = WAIT, int count = 1);
    // Waits for the exit; the status, or nullopt after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit = WAIT);
    // Everything printed so far (reads what is waiting first).
    const std::string& output();
    void writeInput(const std::string& bytes);
    void closeInput();
    void kill(int signal = 9);
    pid_t pid() const { return pid_; }

private:
    void pump(std::chrono::steady_clock::time_point until);
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string output_;
    std::optional<int> status_;
};

// The path of the velmora binary under test.
std::string binary();
// argv that runs velmora with `args` in a mount namespace of its own where
// /opt is an empty tmpfs, so the relay's fixed storage directory is private
// to it; see storagePath().
std::vector<std::string> isolatedRelay(const std::vector<std::string>& args);
// The path through which the test sees a file in the storage directory of
// a relay started with isolatedRelay().
std::string storagePath(pid_t relayPid, const std::string& name = {});

}  // namespace support

#include "relay/relay.h"

#include <mutex>
#include <thread>

namespace support {

// Catches what the process writes to standard output (fd 1) while it
// lives; gtest's own lines between tests are not caught.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    // Waits until the output holds `text` (`count` times); false after the limit.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = WAIT, int count = 1);
    std::string text();

private:
    int saved_ = -1;
    int readEnd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::string text_;
};

// An in-process relay on 127.0.0.1 with a port of the system's choice and
// the given storage directory. It is listening when the constructor returns.
class TestRelay {
public:
    explicit TestRelay(const std::string& storageDir, relay::Timings timings = {});
    ~TestRelay();
    std::uint16_t port() const { return server_.port(); }

private:
    relay::Server server_;
    std::thread thread_;
};

}  // namespace support
