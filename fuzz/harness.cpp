/*
 * Shared support for the fuzz targets: a failure that aborts with a message, a temporary sandbox
 * directory removed at exit, a scoped change of working directory, counts of open descriptors,
 * directory listing and clearing, loopback and socket-pair helpers, a seeded generator and a hash.
 * `expectedReceipt` models what a receiver should leave for a stream, and `checkReceipt` compares
 * a directory against it and then empties it, so each input starts from an empty directory.
 * Targets call `sandbox()` before anything else that uses it, and take `baselineDescriptors()`
 * once their long-lived state is set up.
 */
#include "fuzz/harness.h"

#include "cli/cli.h"

#include <asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

namespace fuzz {

// Writes the message and aborts; the engine reports the abort as a crash on the current input.
void fail(const std::string& what) {
    std::fprintf(stderr, "\nexpectation broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

namespace {

// Empty until `sandbox()` first succeeds, so `removeSandbox` removes nothing before then.
std::string sandboxPath;

void removeSandbox() {
    std::error_code ec;
    if (!sandboxPath.empty()) std::filesystem::remove_all(sandboxPath, ec);
}

}  // namespace

// Made on first call only: `mkdtemp` fills in the X's in place, and the removal at exit is
// registered once with it.
const std::string& sandbox() {
    if (sandboxPath.empty()) {
        char path[] = "/tmp/velmora-fuzz-XXXXXX";
        if (::mkdtemp(path) == nullptr) fail("cannot make a sandbox directory");
        sandboxPath = path;
        std::atexit(removeSandbox);
    }
    return sandboxPath;
}

// Opens "." before changing directory, so the destructor can go back by descriptor whatever path
// was entered.
WorkingDirectory::WorkingDirectory(const std::string& dir) : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (saved_ < 0 || ::chdir(dir.c_str()) != 0) fail("cannot enter " + dir);
}

WorkingDirectory::~WorkingDirectory() {
    if (::fchdir(saved_) != 0) fail("cannot return to the starting directory");
    ::close(saved_);
}

// After `dup2`, descriptor 1 points at /dev/null; the extra descriptor is closed so the descriptor
// count is unchanged.
void silenceStdout() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 1) < 0) fail("cannot silence standard output");
    ::close(null);
}

int openDescriptors() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) fail("cannot list /proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // Entries starting with '.' are "." and ".."; the one subtracted is the descriptor `opendir`
    // itself holds.
    return count - 1;  // the listing's own descriptor
}

extern "C" __attribute__((weak)) void __sanitizer_symbolize_pc(void* pc, const char* format, char* out,
                                                                std::size_t size);

int baselineDescriptors() {
    // The weak declaration resolves to null without a sanitizer runtime; otherwise one address is
    // symbolized before counting and the name is discarded.
    if (__sanitizer_symbolize_pc != nullptr) {
        char name[256];
        __sanitizer_symbolize_pc(reinterpret_cast<void*>(&baselineDescriptors), "%F", name, sizeof name);
    }
    return openDescriptors();
}

// Each open descriptor with its link target, or "?" when the link cannot be read; only used to
// explain a failed count.
std::string describeDescriptors() {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        text += " " + entry.path().filename().string() + "->" + (ec ? "?" : target.string());
    }
    return text;
}

void checkDescriptors(int baseline) {
    const int descriptors = openDescriptors();
    FUZZ_CHECK(descriptors == baseline, std::to_string(descriptors) + " descriptors open after an input, " +
                                            std::to_string(baseline) + " before:" + describeDescriptors());
}

// Every sandbox entry must carry the name `inside`: a file "x" written beside "received" fails.
void checkSandboxHoldsOnly(const std::string& inside, const std::string& who) {
    for (const auto& entry : listDirectory(sandbox())) {
        FUZZ_CHECK(entry.name == inside,
                   who + " wrote \"" + cli::printable(entry.name) + "\" outside its directory");
    }
}

// `lstat` keeps a symlink from counting as regular; sorting by name makes `entries[0]` the same on
// every run.
std::vector<Entry> listDirectory(const std::string& dir) {
    std::vector<Entry> entries;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) fail("cannot list " + dir);
    while (const dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        const bool regular = ::lstat((dir + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
        entries.push_back({name, regular});
    }
    ::closedir(handle);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

void clearDirectory(const std::string& dir) {
    for (const auto& entry : listDirectory(dir)) {
        std::error_code ec;
        std::filesystem::remove_all(dir + "/" + entry.name, ec);
        if (ec) fail("cannot remove " + dir + "/" + entry.name + ": " + ec.message());
    }
}

// Nullopt when opening or any read fails; an empty file gives an empty string.
std::optional<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    return bytes;
}

std::pair<int, int> socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
    return {fds[0], fds[1]};
}

net::ConnectionPtr adopt(asio::io_context& io, int fd) {
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fd);
    return std::make_shared<net::Connection>(std::move(socket));
}

std::pair<net::ConnectionPtr, net::ConnectionPtr> connectionPair(asio::io_context& io) {
    const auto [a, b] = socketPair();
    return {adopt(io, a), adopt(io, b)};
}

// Three xor-shifts by 12, 25 and 27 bits, then a multiply for the output; the state itself is not
// multiplied.
std::uint64_t Random::next() {
    // xorshift64*
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
}

// 64-bit FNV-1a: each byte is xored in before the multiply.
std::uint64_t hashBytes(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char b : bytes) {
        hash ^= b;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

namespace {

// Tab to carriage return, space, NEL, no-break space and the Unicode space separators.
bool whiteSpaceRune(std::uint32_t r) {
    return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
           (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
           r == 0x3000;
}

// Decodes one UTF-8 character of exactly `s`; nullopt when `s` is not one
// well-formed character.
std::optional<std::uint32_t> decodeExactly(std::string_view s) {
    // Example: "\xC3\xA9" gives 0xE9; "\xE0\x80\x80" decodes to 0, below 0x800, and is rejected as
    // overlong.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.size() == 1) return b(0) < 0x80 ? std::optional<std::uint32_t>(b(0)) : std::nullopt;
    std::size_t want;
    std::uint32_t r;
    if (b(0) >= 0xC2 && b(0) <= 0xDF) {
        want = 2;
        r = b(0) & 0x1F;
    } else if (b(0) >= 0xE0 && b(0) <= 0xEF) {
        want = 3;
        r = b(0) & 0x0F;
    } else if (b(0) >= 0xF0 && b(0) <= 0xF4) {
        want = 4;
        r = b(0) & 0x07;
    } else {
        return std::nullopt;
    }
    if (s.size() != want) return std::nullopt;
    for (std::size_t i = 1; i < want; ++i) {
        if ((b(i) & 0xC0) != 0x80) return std::nullopt;
        r = (r << 6) | (b(i) & 0x3F);
    }
    const std::uint32_t least = want == 2 ? 0x80 : want == 3 ? 0x800 : 0x10000;
    if (r < least || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
    return r;
}

// The length of the white-space character that `s` begins with, or 0.
std::size_t leadingSpace(std::string_view s) {
    // The shortest prefix that decodes decides; "\xC2\xA0x" fails at one byte and gives 0xA0 at
    // two, so 2. An invalid byte gives 0 and stops trimming there.
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
        if (auto r = decodeExactly(s.substr(0, n))) return whiteSpaceRune(*r) ? n : 0;
    }
    return 0;
}

// The same at the end: the character that starts at the last lead byte.
std::size_t trailingSpace(std::string_view s) {
    // For "\xE3\x80\x80" (U+3000) at the end, the last two bytes are continuations, the third from
    // last leads, and 3 is returned.
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
        const auto b = static_cast<unsigned char>(s[s.size() - n]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        auto r = decodeExactly(s.substr(s.size() - n));
        return r && whiteSpaceRune(*r) ? n : 0;
    }
    return 0;
}

bool separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string_view trimmed(std::string_view text) {
    while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

// An optional sign then only digits, no spaces. The 128-bit magnitude stops as soon as it passes
// 2^63, so "-9223372036854775808" is accepted but "9223372036854775808" is not.
std::optional<std::int64_t> integerValue(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    unsigned __int128 magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        if (magnitude > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
    }
    if (negative) return static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
    if (magnitude > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Trailing separators go first: "a/b//" gives "b", "/" gives "".
std::string_view lastElement(std::string_view path) {
    while (!path.empty() && separator(path.back())) path.remove_suffix(1);
    const auto at = path.find_last_of("/\\");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string_view outputName(std::string_view path) {
    // A drive prefix like "C:" is dropped before the last element is taken: "C:x" gives "x".
    if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) {
        path.remove_prefix(2);
    }
    return lastElement(path);
}

ModelLine modelLine(std::string_view stream, std::size_t at, std::size_t limit) {
    const std::string_view rest = stream.substr(std::min(at, stream.size()));
    const auto newline = rest.find('\n');
    // The newline may sit at offset `limit`, so a line of exactly `limit` bytes plus its newline
    // counts; `text` keeps the newline.
    if (newline != std::string_view::npos && newline <= limit) {
        return {ModelLine::Outcome::Line, rest.substr(0, newline + 1), at + newline + 1};
    }
    // No end of line within the limit: too long if more bytes than the limit
    // came, otherwise the stream ended first.
    if (rest.size() > limit) return {ModelLine::Outcome::TooLong, {}, stream.size()};
    return {ModelLine::Outcome::End, {}, stream.size()};
}

// A name line and a size line, each trimmed, then the content. Example: "dir/a.txt\n3\nhello"
// gives "a.txt" holding "hel"; with "9" it holds all of "hello", and a negative size gives an
// empty file. "ERR" means no file only when `errMeansNone`.
std::optional<Receipt> expectedReceipt(std::string_view stream, bool errMeansNone) {
    const ModelLine nameLine = modelLine(stream, 0, 65536);
    if (nameLine.outcome != ModelLine::Outcome::Line) return std::nullopt;
    const std::string_view value = trimmed(nameLine.text);
    if (value.empty() || (errMeansNone && value == "ERR")) return std::nullopt;
    const ModelLine sizeLine = modelLine(stream, nameLine.next, 65536);
    if (sizeLine.outcome != ModelLine::Outcome::Line) return std::nullopt;
    const auto size = integerValue(trimmed(sizeLine.text));
    if (!size) return std::nullopt;
    const std::string_view name = outputName(value);
    if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = stream.substr(sizeLine.next);
    return Receipt{std::string(name), rest.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(*size, 0)))};
}

// A directory that matches is cleared before returning; any mismatch aborts, so the next input
// always starts empty. The context shows at most the first 200 bytes.
void checkReceipt(const std::string& dir, const std::optional<Receipt>& receipt, std::string_view stream) {
    const auto entries = listDirectory(dir);
    const std::string context = " for the stream \"" + std::string(stream.substr(0, 200)) + "\"";
    if (!receipt) {
        if (!entries.empty()) fail("a file \"" + entries[0].name + "\" where none was due" + context);
        return;
    }
    if (entries.size() != 1 || entries[0].name != receipt->name || !entries[0].regular) {
        fail("the directory does not hold just \"" + receipt->name + "\"" + context);
    }
    const auto content = readFile(dir + "/" + receipt->name);
    if (!content || *content != receipt->content) {
        fail("\"" + receipt->name + "\" holds " + std::to_string(content ? content->size() : 0) + " bytes, " +
             std::to_string(receipt->content.size()) + " were due or differ" + context);
    }
    clearDirectory(dir);
}

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0) fail("cannot make a socket: " + std::to_string(errno));
    int error = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    // After an interrupted `connect`, the connection completes on its own; writability marks the
    // outcome, and SO_ERROR holds it.
    if (error == EINTR) {
        // The connection goes on without the call: wait for its outcome.
        pollfd ready{fd, POLLOUT, 0};
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
        }
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error != 0) fail("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::to_string(error));
    return fd;
}

}  // namespace fuzz
