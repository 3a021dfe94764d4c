/*
 * Helpers for fault tests that run the real relay and its clients as processes. A seeded byte
 * stream and a streaming 64-bit hasher let large files be written and checked without holding them
 * in memory, and RamDir gives scratch space, in /dev/shm when it has room. RelayBinary spawns the
 * relay with its output on a pipe, and a reader thread collects that output into a string under a
 * mutex; waitFor blocks on a condition variable until the text appears. Swarm runs many client
 * processes on pipes or pseudo-terminals and reads all their output through one epoll loop,
 * calling each child's callbacks. RawClient and the upload and download helpers speak the relay's
 * line protocol over loopback sockets.
 */
#include "faults/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace faults {
namespace {

// Clamped at 0, so poll and epoll_wait get 0, returning at once, after the deadline instead of a
// negative, endless timeout.
int remainingMs(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Only called with 27 and 31, both within 1 to 63.
std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Folds one 8-byte word into the running state: the word is multiplied, rotated and multiplied
// again, xored in, and the state rotated, scaled and offset.
std::uint64_t mixWord(std::uint64_t h, std::uint64_t w) {
    w *= 0x87c37b91114253d5u;
    w = rotl(w, 31);
    w *= 0x4cf5ad432745937fu;
    h ^= w;
    return rotl(h, 27) * 5 + 0x52dce729;
}

// memcpy reads a word from any alignment; byte order is the host's.
std::uint64_t loadWord(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Each call advances state by a fixed constant and returns a scrambled copy of it; state is a
// reference, so successive calls continue one stream.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

// Seeded content, piece by piece: the same seed gives the same stream
// whatever the pieces' sizes, since pieces are whole words but the last.
void fillSeeded(char* out, std::size_t size, std::uint64_t& state) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t w = splitmix(state);
        std::memcpy(out + i, &w, 8);
    }
    // A partial last word takes the low-address bytes of one more word; for 13 bytes, bytes 0 to 7
    // are one word and 8 to 12 are five bytes of the next.
    if (i < size) {
        const std::uint64_t w = splitmix(state);
        std::memcpy(out + i, &w, size - i);
    }
}

// posix_spawn with file actions and attributes made and freed in one place.
struct Spawn {
    Spawn() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // The pointers point into argv's strings, which must outlive the call; posix_spawnp searches
    // PATH and returns its error code rather than setting errno, hence strerror(rc).
    pid_t run(const std::vector<std::string>& argv, char* const* envp) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp);
        if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
        return pid;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// Exit code of a normal exit, or 128 plus the signal, as shells report it: SIGKILL gives 137.
int exitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

// ---- Content ----

void Hasher::update(std::string_view bytes) {
    // Bytes are folded in whole 8-byte words, so the digest is the same however the input is split
    // across calls.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    // The total length goes into the digest, so inputs differing only by trailing zero bytes still
    // differ.
    length_ += n;
    // A buffered partial word is completed first: with 5 bytes held and 10 arriving, 3 finish the
    // word, it is mixed, and 7 remain.
    if (tailSize_ > 0) {
        const std::size_t take = std::min(n, 8 - tailSize_);
        std::memcpy(tail_ + tailSize_, p, take);
        tailSize_ += take;
        p += take;
        n -= take;
        // Still short of a word: all input is held in tail_.
        if (tailSize_ < 8) return;
        state_ = mixWord(state_, loadWord(tail_));
        tailSize_ = 0;
    }
    for (; n >= 8; p += 8, n -= 8) state_ = mixWord(state_, loadWord(p));
    // Fewer than 8 bytes are left over; they wait for the next update or for digest.
    std::memcpy(tail_, p, n);
    tailSize_ = n;
}

std::uint64_t Hasher::digest() const {
    // Works on a copy, so update may continue afterwards; a partial word is zero-padded, the
    // length xored in, and the bits mixed by shifts and multiplies.
    std::uint64_t h = state_;
    if (tailSize_ > 0) {
        unsigned char last[8] = {};
        std::memcpy(last, tail_, tailSize_);
        h = mixWord(h, loadWord(last));
    }
    h ^= length_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53u;
    h ^= h >> 33;
    return h;
}

std::uint64_t hashBytes(std::string_view bytes) {
    Hasher h;
    h.update(bytes);
    return h.digest();
}

std::optional<FileDigest> hashFile(const std::string& path, std::int64_t limit) {
    // Returns nullopt if the file cannot be opened or a read fails; a negative limit reads to the
    // end, otherwise at most limit bytes, and size counts what was actually hashed, which is less
    // when the file is shorter.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Hasher h;
    FileDigest digest;
    std::vector<char> buf(1 << 20);
    for (;;) {
        std::size_t want = buf.size();
        // With a limit of 1.5 MiB, the first read asks for 1 MiB, the second for 0.5 MiB, and then
        // want is 0 and the loop ends.
        if (limit >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(limit - digest.size, static_cast<std::int64_t>(want)));
        if (want == 0) break;
        const ssize_t n = ::read(fd, buf.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        digest.size += n;
    }
    ::close(fd);
    digest.hash = h.digest();
    return digest;
}

FileDigest writeSeededFile(const std::string& path, std::int64_t size, std::uint64_t seed) {
    // Chunks are 1 MiB, a multiple of 8, so the file holds exactly seededBytes(size, seed); the
    // returned digest can be compared with hashFile's without reading the file back. Throws if the
    // file cannot be opened or flushed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    std::uint64_t state = seed;
    Hasher h;
    std::vector<char> buf(1 << 20);
    for (std::int64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - done, static_cast<std::int64_t>(buf.size())));
        fillSeeded(buf.data(), n, state);
        out.write(buf.data(), static_cast<std::streamsize>(n));
        h.update(std::string_view(buf.data(), n));
        done += static_cast<std::int64_t>(n);
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
    return FileDigest{size, h.digest()};
}

std::string seededBytes(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed;
    fillSeeded(bytes.data(), size, state);
    return bytes;
}

RamDir::RamDir(std::int64_t room) {
    struct statvfs shm;
    // Free space for unprivileged users is available blocks times fragment size; /dev/shm is used
    // only if that covers room, otherwise /tmp.
    const bool inRam = ::statvfs("/dev/shm", &shm) == 0 &&
                       static_cast<std::int64_t>(shm.f_bavail) * static_cast<std::int64_t>(shm.f_frsize) >= room;
    std::string pattern = inRam ? "/dev/shm/velmora-faults-XXXXXX" : "/tmp/velmora-faults-XXXXXX";
    // mkdtemp replaces the X's in pattern's own buffer, which path_ then copies.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

RamDir::~RamDir() {
    // Errors are ignored so the destructor never throws.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::size_t countOf(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    // Matches do not overlap: counting "aa" in "aaa" gives 1.
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// ("f", 3, ".bin") gives "f3.bin".
std::string numbered(std::string_view prefix, long long n, std::string_view suffix) {
    std::string text(prefix);
    text += std::to_string(n);
    text += suffix;
    return text;
}

// ---- The relay ----

RelayBinary::RelayBinary() : port_(support::freePort()) {
    // The relay's stdin is /dev/null and its stdout and stderr share the pipe's write end; dup2 in
    // the child clears close-on-exec on fds 1 and 2, so only those stay open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Spawn spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], 2);
    pid_ = spawn.run(support::isolatedRelay({"-s", "127.0.0.1", portText()}), environ);
    ::close(fds[1]);
    // The parent keeps only the read end, so drain sees end of file once the relay and anything
    // holding its output have exited.
    out_ = fds[0];
    // The reader starts before waitFor, which depends on it to fill console_.
    reader_ = std::thread([this] { drain(); });
    if (!waitFor("Directorio de archivos: /opt/brek/velmora\n", 10s)) {
        throw std::runtime_error("the relay did not start: " + console());
    }
}

RelayBinary::~RelayBinary() {
    // If alive has not already reaped the relay, it is killed and reaped here; the reader then
    // reaches end of file, so join returns.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    reader_.join();
    ::close(out_);
}

// Runs on reader_: each chunk is appended under the lock and waiters woken; end of file or an
// error sets ended_ so waitFor stops waiting on a relay that has gone.
void RelayBinary::drain() {
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(out_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(lock_);
        if (n <= 0) {
            ended_ = true;
            changed_.notify_all();
            return;
        }
        console_.append(buf.data(), static_cast<std::size_t>(n));
        changed_.notify_all();
    }
}

bool RelayBinary::waitFor(const std::string& text, std::chrono::milliseconds limit, int count, std::size_t from) {
    // Scans only what arrived since the last look: the console of a busy
    // relay grows by megabytes.
    int found = 0;
    // from skips earlier output; occurrences are counted without overlap from there.
    std::size_t next = from;
    std::unique_lock lock(lock_);
    const auto enough = [&] {
        for (auto at = console_.find(text, next); at != std::string::npos && found < count;
             at = console_.find(text, next)) {
            ++found;
            next = at + text.size();
        }
        // After a miss, the scan restarts where a match could still straddle old and new data:
        // with 10-byte text and 100 bytes of console, next becomes 91.
        if (found < count && console_.size() >= text.size()) {
            next = std::max(next, console_.size() - text.size() + 1);
        }
        // Ending early on ended_ keeps a dead relay from costing the whole limit; the result still
        // rests on found alone.
        return found >= count || ended_;
    };
    // The predicate runs under the lock before the first wait and after each wake.
    changed_.wait_for(lock, limit, enough);
    return found >= count;
}

std::string RelayBinary::console() {
    std::lock_guard lock(lock_);
    // A copy, so the caller holds no lock while reading it.
    return console_;
}

std::size_t RelayBinary::consoleSize() {
    std::lock_guard lock(lock_);
    return console_.size();
}

// Reaps without blocking and keeps the status, after which the destructor no longer kills the
// relay.
bool RelayBinary::alive() {
    if (status_) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = exitStatus(raw);
        return false;
    }
    return true;
}

int RelayBinary::openDescriptors() const {
    // Counts the relay's open descriptors in /proc, skipping "." and ".."; -1 when the directory
    // cannot be opened.
    const std::string path = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return -1;
    int n = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n;
}

int RelayBinary::waitDescriptors(int count, std::chrono::milliseconds limit) const {
    // The relay closes a connection a moment after its client has seen the
    // end; nothing to wait on but the count itself.
    const auto until = Clock::now() + limit;
    for (;;) {
        const int n = openDescriptors();
        // On timeout the last count is still returned, so the caller sees how many remain.
        if (n <= count || Clock::now() >= until) return n;
        std::this_thread::sleep_for(10ms);
    }
}

long RelayBinary::statusKiB(const char* field) const {
    // Reads a KiB field such as VmRSS from /proc/<pid>/status; strtol skips the spaces after the
    // colon and stops before " kB". -1 when the field is absent.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

// ---- Many client processes ----

Swarm::Swarm() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // One epoll set watches every child's output descriptor.
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
}

Swarm::~Swarm() {
    // Children not yet reaped by finish are killed, reaped and their descriptors closed.
    for (auto& child : children_) {
        if (child->status) continue;
        ::kill(child->pid, SIGKILL);
        int raw = 0;
        while (::waitpid(child->pid, &raw, 0) < 0 && errno == EINTR) {
        }
        if (child->fd >= 0) ::close(child->fd);
    }
    ::close(epoll_);
}

Swarm::Child& Swarm::add(pid_t pid, int fd, bool terminal) {
    auto child = std::make_unique<Child>();
    // The id is the child's index in children_.
    child->id = static_cast<int>(children_.size());
    child->pid = pid;
    child->fd = fd;
    child->terminal = terminal;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    // The event carries the Child itself; it stays put because children_ holds unique_ptrs, and
    // growth of the vector moves only the pointers.
    event.data.ptr = child.get();
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) throw std::runtime_error("epoll_ctl failed");
    children_.push_back(std::move(child));
    peakRunning_ = std::max(peakRunning_, ++running_);
    return *children_.back();
}

Swarm::Child& Swarm::spawn(const std::vector<std::string>& argv, const std::string& workDir, int pipeSize,
                           std::string_view prefill) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    // Sets the pipe's capacity; the kernel rounds it up to whole pages.
    if (pipeSize > 0) ::fcntl(fds[0], F_SETPIPE_SZ, pipeSize);
    // Prefill sits in the pipe before the child writes, leaving it less room: with 4096 bytes of
    // capacity and 4000 of prefill, the child can write 96 before runUntil must read.
    if (!prefill.empty() && ::write(fds[1], prefill.data(), prefill.size()) != static_cast<ssize_t>(prefill.size())) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("the pipe does not take the prefill");
    }
    Spawn spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, fds[1], 2);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&spawn.actions, workDir.c_str());
    pid_t pid;
    try {
        pid = spawn.run(argv, environ);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    return add(pid, fds[0], false);
}

Swarm::Child& Swarm::spawnOnTerminal(const std::vector<std::string>& argv, const std::string& workDir) {
    // A pseudo-terminal whose master the parent keeps; its window is set to 24 rows by 80 columns
    // before the child starts.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no terminal");
    char slave[128];
    if (::ptsname_r(master, slave, sizeof slave) != 0) throw std::runtime_error("no terminal name");
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ::ioctl(master, TIOCSWINSZ, &size);

    // The parent's environment with TERM, LANG and LC_ALL replaced, so the child sees the same
    // terminal type and locale on every run.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("TERM=") || entry.starts_with("LANG=") || entry.starts_with("LC_ALL=")) continue;
        env.emplace_back(entry);
    }
    env.emplace_back("TERM=xterm-256color");
    env.emplace_back("LANG=C.UTF-8");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Spawn spawn;
    // A session of its own, whose terminal becomes the controlling one when
    // it opens it.
    posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSID);
    // The terminal is opened as fd 0 and duplicated to 1 and 2; the master both receives the
    // child's output and takes typed input.
    posix_spawn_file_actions_addopen(&spawn.actions, 0, slave, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, 0, 2);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&spawn.actions, workDir.c_str());
    const pid_t pid = spawn.run(argv, envp.data());
    return add(pid, master, true);
}

void Swarm::type(Child& child, std::string_view bytes) {
    // Stops once the child is finished; EAGAIN waits up to 100 ms for room, and any error other
    // than EINTR or EAGAIN gives up without reporting.
    while (!bytes.empty() && !child.status) {
        const ssize_t n = ::write(child.fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{child.fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

void Swarm::kill(Child& child) {
    // Only sends the signal; the status is set later by finish, when runUntil sees the output end;
    // killed records that the test caused the death.
    if (child.status) return;
    ::kill(child.pid, SIGKILL);
    child.killed = true;
}

void Swarm::finish(Child& child) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, child.fd, nullptr);
    ::close(child.fd);
    child.fd = -1;
    int raw = 0;
    while (::waitpid(child.pid, &raw, 0) < 0 && errno == EINTR) {
    }
    child.status = exitStatus(raw);
    --running_;
    if (child.onExit) child.onExit(child);
}

bool Swarm::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    std::vector<char> buf(1 << 16);
    epoll_event events[256];
    while (!done()) {
        if (Clock::now() >= until) return false;
        // Waits at most a second at a time, so done() and the deadline are checked even when no
        // child writes.
        const int n = ::epoll_wait(epoll_, events, 256, std::min(remainingMs(until), 1000));
        if (n < 0 && errno != EINTR) throw std::runtime_error("epoll_wait failed");
        for (int i = 0; i < n; ++i) {
            Child& child = *static_cast<Child*>(events[i].data.ptr);
            // A child that has already finished is skipped.
            if (child.fd < 0) continue;
            bool ended = false;
            bool fresh = false;
            for (;;) {
                const ssize_t got = ::read(child.fd, buf.data(), buf.size());
                if (got > 0) {
                    child.output.append(buf.data(), static_cast<std::size_t>(got));
                    fresh = true;
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                // A terminal's master reads EIO once the child's side is gone.
                ended = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                break;
            }
            // onOutput runs once per wake, after all readable bytes are appended.
            if (fresh && child.onOutput) child.onOutput(child);
            if (ended && child.fd >= 0) finish(child);
        }
    }
    return true;
}

bool Swarm::runAll(std::chrono::milliseconds limit) {
    return runUntil([this] { return running_ == 0; }, limit);
}

// ---- Raw protocol clients ----

const char* endingName(Ending ending) {
    switch (ending) {
    case Ending::Closed:
        return "closed";
    case Ending::Reset:
        return "reset";
    case Ending::Open:
        return "still open";
    }
    return "?";
}

RawClient::RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(err));
    }
}

RawClient::~RawClient() { close(); }

bool RawClient::send(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE;
        // MSG_DONTWAIT and poll keep the whole send within limit. A false result may follow a
        // partial send.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, remainingMs(until)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Half-close: the peer sees end of file, while its reply can still be read.
void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::waitSent(std::chrono::milliseconds limit) {
    // The kernel says nothing when its send queue empties, so this looks.
    const auto until = Clock::now() + limit;
    for (;;) {
        int queued = 0;
        // SIOCOUTQ gives the bytes still in the send queue; a failing ioctl counts as sent.
        if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued == 0) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
}

void RawClient::reset() {
    // Linger on with a zero timeout makes close send a reset and drop unsent data instead of a
    // normal close.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void RawClient::close() {
    // Closing twice is harmless, since fd_ becomes -1.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawClient::fill(Clock::time_point until) {
    // One recv per call after poll reports data; false on timeout, after an ending, or once
    // closed. A zero read marks Closed and any recv error Reset, and the ending stays.
    if (ending_ != Ending::Open || fd_ < 0) return false;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, remainingMs(until));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        break;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    ending_ = n == 0 ? Ending::Closed : Ending::Reset;
    return false;
}

std::pair<std::string, Ending> RawClient::readToEnd(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    // Reads until the peer ends or the deadline passes; on timeout the ending is still Open.
    while (fill(until)) {
    }
    std::string out;
    out.swap(pending_);
    return {out, ending_};
}

std::string RawClient::readExactly(std::size_t n, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    // Gives fewer than n bytes on timeout or ending; bytes beyond n stay for later reads.
    while (pending_.size() < n && fill(until)) {
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
}

std::string RawClient::readLine(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        const auto newline = pending_.find('\n');
        // The line keeps its '\n'; on timeout or ending the result is empty and a partial line
        // stays in pending_.
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline + 1);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (!fill(until)) return {};
    }
}

std::string uploadRaw(std::uint16_t port, const std::string& code, const std::string& name,
                      std::string_view content) {
    RawClient client(port);
    // "FILE SEND", the code, the name and the decimal size, one per line, then the raw bytes.
    std::string request = "FILE SEND\n" + code + "\n" + name + "\n" + std::to_string(content.size()) + "\n";
    request.append(content);
    if (!client.send(request)) return "(send failed)";
    // The whole reply up to the relay's close, or whatever arrived by readToEnd's default limit.
    return client.readToEnd().first;
}

std::string downloadRaw(std::uint16_t port, const std::string& code) {
    RawClient client(port);
    // The request is "FILE RECV" and the code, one per line.
    if (!client.send("FILE RECV\n" + code + "\n")) return "(send failed)";
    return client.readToEnd().first;
}

std::string downloadAnswer(const std::string& name, std::string_view content) {
    // The reply a download expects: ("a.txt", "hi") gives "a.txt\n2\nhi".
    std::string answer = name + "\n" + std::to_string(content.size()) + "\n";
    answer.append(content);
    return answer;
}

}  // namespace faults
