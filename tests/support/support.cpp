/*
 * Test helpers for driving the relay: temporary directories and files, a blocking socket client
 * that buffers what it reads and waits against deadlines, a loopback listener, a child-process
 * runner with captured output, a redirect of the process's standard output, and an in-process
 * relay on its own thread. Each wait turns its relative limit into one steady-clock deadline and
 * passes that down. Repeated polls therefore share a single budget instead of each getting the
 * full limit. LineClient keeps unread bytes in pending_ and an end flag that stays set, so
 * different kinds of read can be mixed.
 */
#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at zero because poll treats a negative timeout as "wait forever". A deadline already past
// becomes one non-blocking check.
int remainingMs(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is readable; false after `until`.
bool readable(int fd, Clock::time_point until) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, remainingMs(until));
        // An interrupted poll is retried with the remaining time recomputed, so signals never
        // stretch the deadline.
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the six X characters in place with a unique name and creates the directory.
    char pattern[] = "/tmp/velmora-test-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside a destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
    struct stat info;
    // Uses lstat rather than stat, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &info) == 0;
}

std::string randomBytes(std::size_t n, std::uint32_t seed) {
    // The same seed gives the same bytes: each byte is the low eight bits of one generator output.
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen() & 0xff);
    return bytes;
}

LineClient::LineClient(std::uint16_t port, const std::string& host) {
    // A colon in the host marks an IPv6 literal; any other host is parsed as IPv4.
    fd_ = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (host.find(':') != std::string::npos) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
}

LineClient::~LineClient() { close(); }

void LineClient::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error, thrown below, instead
        // of a SIGPIPE that would kill the test binary. Partial sends loop until every byte is
        // out.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send failed: " + std::string(std::strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
}

bool LineClient::fill(Clock::time_point until) {
    // Each call does one poll and at most one 64 KiB recv. A timeout returns false and leaves eof_
    // alone. A peer end or a receive error sets eof_, and from then on every call returns false at
    // once.
    if (eof_ || !readable(fd_, until)) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> LineClient::readLine(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        // The newline is dropped but a carriage return before it is kept. Bytes after it, or a
        // partial line when the wait fails, stay in pending_ for the next read.
        const auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (!fill(until)) return std::nullopt;
    }
}

std::string LineClient::readExactly(std::size_t n, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    // May return fewer than n bytes if the deadline passes or the peer ends first, so callers
    // compare the result.
    while (pending_.size() < n && fill(until)) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
}

std::string LineClient::readAll(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (fill(until)) {
    }
    std::string out;
    out.swap(pending_);
    return out;
}

bool LineClient::waitClosed(std::chrono::milliseconds limit, std::string* extra) {
    const auto until = Clock::now() + limit;
    while (fill(until)) {
    }
    // True only for an end with nothing unread. Unread bytes, or a deadline reached while the
    // connection is still open, give false. Leftover bytes go to extra when it is given and are
    // dropped either way.
    const bool quietClose = eof_ && pending_.empty();
    if (extra) *extra += pending_;
    pending_.clear();
    return quietClose;
}

bool LineClient::staysQuiet(std::chrono::milliseconds quiet) {
    // Order matters here: fill runs before eof_ is read, so an end that arrives during the quiet
    // period counts as not quiet.
    return pending_.empty() && !fill(Clock::now() + quiet) && !eof_;
}

void LineClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void LineClient::reset() {
    // Lingering with a zero timeout makes close send a reset instead of an orderly end.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void LineClient::close() {
    // Idempotent: a close or reset followed by the destructor releases the descriptor only once.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

TestListener::TestListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port zero lets the kernel choose, and getsockname below reads the chosen port back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
        throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

TestListener::~TestListener() { ::close(fd_); }

int TestListener::accept(std::chrono::milliseconds limit) {
    // Returns -1 when nothing connects before the limit.
    if (!readable(fd_, Clock::now() + limit)) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::uint16_t freePort() {
    // The probe closes when it leaves scope, releasing the kernel-chosen port for the caller to
    // bind.
    TestListener probe;
    return probe.port();
}

Process::Process(const std::vector<std::string>& argv, const std::string& workDir) {
    int outPipe[2];
    int inPipe[2];
    // Both pipes are close-on-exec, so the child's copies of the original descriptors vanish at
    // exec. The dup2 copies on 0, 1 and 2 stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(inPipe[0], 0);
        ::dup2(outPipe[1], 1);
        ::dup2(outPipe[1], 2);
        // 126 and 127 follow the shell's codes for "cannot run" and "not found".
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(inPipe[0]);
    // Room for the progress redraws of a few MiB transferred while the test
    // waits on another process; a full pipe would stall the child.
    ::fcntl(outPipe[0], F_SETPIPE_SZ, 1 << 20);
    // The parent keeps only the output's read end and the input's write end. Having closed the
    // others, it sees end of output once the child side closes it.
    out_ = outPipe[0];
    in_ = inPipe[1];
}

Process::~Process() {
    // A child that has not been reaped yet is killed and waited for here.
    if (!status_) {
        kill();
        wait(WAIT);
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
}

void Process::pump(Clock::time_point until) {
    if (out_ < 0 || !readable(out_, until)) return;
    char buf[65536];
    // A zero-byte read or an error closes the output for good, and later pumps and waits then see
    // out_ below zero.
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
        ::close(out_);
        out_ = -1;
        return;
    }
    output_.append(buf, static_cast<std::size_t>(n));
}

bool Process::waitFor(const std::string& text, std::chrono::milliseconds limit, int count) {
    const auto until = Clock::now() + limit;
    const auto found = [&] {
        int n = 0;
        // Counts non-overlapping matches and stops at count. A match split across two reads is
        // found once both halves have been appended.
        for (auto at = output_.find(text); at != std::string::npos && n < count; at = output_.find(text, at + text.size())) {
            ++n;
        }
        return n >= count;
    };
    while (!found()) {
        if (out_ < 0 || Clock::now() >= until) return false;
        pump(until);
    }
    return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!status_) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // A death by signal maps to 128 plus the signal number, for example 137 for SIGKILL
            // (9), the way shells report it.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        if (Clock::now() >= until) return std::nullopt;
        // Reading the output also paces the wait: it returns when the child
        // prints or closes its output.
        if (out_ >= 0) {
            pump(std::min(until, Clock::now() + 50ms));
        } else {
            ::usleep(10000);
        }
    }
    while (out_ >= 0) pump(Clock::now() + 1s);
    return status_;
}

const std::string& Process::output() {
    // Takes only what is ready now; a poll timeout of zero never blocks.
    while (out_ >= 0) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        pump(Clock::now());
    }
    return output_;
}

void Process::writeInput(const std::string& bytes) {
    if (in_ >= 0 && ::write(in_, bytes.data(), bytes.size()) < 0) {
        // The child may have ended already; the test sees that elsewhere.
    }
}

void Process::closeInput() {
    // Closing the input gives the child end of file on its standard input.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void Process::kill(int signal) {
    // Signals only before the child is reaped, since after that its pid may belong to another
    // process.
    if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

std::string binary() {
#ifdef VELMORA_BINARY
    // Set at build time; otherwise execvp looks the name up on PATH.
    return VELMORA_BINARY;
#else
    return "velmora";
#endif
}

std::vector<std::string> isolatedRelay(const std::vector<std::string>& args) {
    // unshare -m gives the child a private mount namespace, and private propagation keeps the
    // tmpfs over /opt from reaching the host. In the sh script, $0 is the binary and "$@" its
    // arguments. exec makes the relay replace the shell under the same pid.
    std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                     "mount -t tmpfs tmpfs /opt && exec \"$0\" \"$@\"", binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string storagePath(pid_t relayPid, const std::string& name) {
    // Path into the relay's storage through /proc/<pid>/root, which resolves inside that process's
    // mount namespace.
    std::string path = "/proc/" + std::to_string(relayPid) + "/root/opt/brek/velmora";
    return name.empty() ? path : path + "/" + name;
}

}  // namespace support

namespace support {

StdoutCapture::StdoutCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The real stdout is saved so the destructor can put it back. From here on, anything written
    // to descriptor 1 goes into the pipe.
    saved_ = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    readEnd_ = fds[0];
    // The reader thread drains the pipe so writers never block on a full pipe. It appends under
    // lock_ because waitFor and text read at the same time.
    reader_ = std::thread([this] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(readEnd_, buf, sizeof buf)) > 0) {
            std::lock_guard lock(lock_);
            text_.append(buf, static_cast<std::size_t>(n));
        }
    });
}

StdoutCapture::~StdoutCapture() {
    ::dup2(saved_, 1);  // closes the pipe's last write end: the reader sees its end
    ::close(saved_);
    // The join comes after the restore; until then the reader never sees the end of the pipe and
    // the join would hang.
    reader_.join();
    ::close(readEnd_);
    // gtest reports failures on standard output too: show them, and what the
    // code under test printed, when the test has failed.
    if (::testing::Test::HasFailure()) {
        const std::string report = "---- captured output ----\n" + text_ + "\n---- end of captured output ----\n";
        if (::write(1, report.data(), report.size()) < 0) {
        }
    }
}

bool StdoutCapture::waitFor(const std::string& text, std::chrono::milliseconds limit, int count) {
    const auto until = Clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(lock_);
            int found = 0;
            // Counting non-overlapping matches lets callers wait for the nth occurrence of a
            // repeated message.
            for (auto at = text_.find(text); at != std::string::npos; at = text_.find(text, at + text.size())) {
                ++found;
            }
            if (found >= count) return true;
        }
        if (Clock::now() >= until) return false;
        // Checks every two milliseconds while the reader thread fills text_ in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string StdoutCapture::text() {
    std::lock_guard lock(lock_);
    return text_;
}

namespace {

relay::Settings testSettings(const std::string& storageDir, relay::Timings timings) {
    relay::Settings settings;
    // Only the storage directory and timings are set; every other setting keeps its default.
    settings.storageDir = storageDir;
    settings.timings = timings;
    return settings;
}

}  // namespace

TestRelay::TestRelay(const std::string& storageDir, relay::Timings timings)
    : server_(testSettings(storageDir, timings)) {
    // Listens on loopback port 0, leaving the choice to the kernel, and throws if start fails, so
    // no test runs against a relay that is not listening.
    if (!server_.start("127.0.0.1", 0)) throw std::runtime_error("relay did not start");
    // start runs before the thread is made, so the listener already exists when the constructor
    // returns.
    thread_ = std::thread([this] { server_.run(); });
}

TestRelay::~TestRelay() {
    // stop comes before join because the join waits for run to return.
    server_.stop();
    thread_.join();
}

}  // namespace support
