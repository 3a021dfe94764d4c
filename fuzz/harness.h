// Shared by the fuzz targets: a private working directory, a silenced
// console, descriptor counts, connections over a socket pair, and small
// models of the protocol's text rules written apart from the product's own,
// so that a target can tell a wrong answer from a right one.
#pragma once

#include "net/net.h"

#include <asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzz {

// Reports a broken expectation on standard error and aborts, so libFuzzer
// keeps the input as a crash.
[[noreturn]] void fail(const std::string& what);
// The message is built only when the check fails: the checks run on every
// step of every input.
#define FUZZ_CHECK(condition, message)          \
    do {                                        \
        if (!(condition)) ::fuzz::fail(message); \
    } while (false)

// A fresh directory under /tmp, made on first use and removed when the
// process ends normally.
const std::string& sandbox();
// Makes `dir` the working directory while it lives. Only around the code
// under test: libFuzzer itself writes its corpus and findings by paths
// relative to the directory it was started in.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string& dir);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    int saved_;
};
// Sends standard output to /dev/null: the roles print a line or more per
// step, which would swamp the fuzzer's own report and slow it down.
void silenceStdout();

// The number of descriptors the process has open.
int openDescriptors();
// openDescriptors() for a baseline: first starts the sanitizer's symbolizer,
// which libFuzzer otherwise starts (with pipes of its own) the first time it
// names a newly covered function.
int baselineDescriptors();
// Each open descriptor and what it refers to, for a report.
std::string describeDescriptors();
// Fails unless exactly `baseline` descriptors are open.
void checkDescriptors(int baseline);
// Fails unless the sandbox holds nothing but `inside`, the directory that
// `who` may write in.
void checkSandboxHoldsOnly(const std::string& inside, const std::string& who);

struct Entry {
    std::string name;
    bool regular = false;
};
// The entries of `dir`, sorted by name, "." and ".." left out.
std::vector<Entry> listDirectory(const std::string& dir);
// Removes everything inside `dir` (its subdirectories too).
void clearDirectory(const std::string& dir);
std::optional<std::string> readFile(const std::string& path);

// Two connected stream sockets, standing in for a TCP connection: the same
// byte-stream behaviour, without loopback's TIME_WAIT churn at thousands of
// connections a second. Both descriptors block.
std::pair<int, int> socketPair();
// A connection on `io` over the descriptor `fd`, which it takes over.
net::ConnectionPtr adopt(asio::io_context& io, int fd);
// Both ends of a socket pair as connections on `io`.
std::pair<net::ConnectionPtr, net::ConnectionPtr> connectionPair(asio::io_context& io);

// Deterministic pseudo-random numbers from the input itself.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint64_t next();
    // Uniform in [low, high].
    std::size_t between(std::size_t low, std::size_t high) { return low + next() % (high - low + 1); }

private:
    std::uint64_t state_;
};
std::uint64_t hashBytes(std::string_view bytes);

// ---- Models of the text rules ----

// Removes white space from both ends: ASCII white space and the other
// Unicode White_Space characters, decoded as UTF-8 (an invalid byte is
// never white space).
std::string_view trimmed(std::string_view text);
// An optional sign and one or more ASCII digits, within 64 signed bits.
std::optional<std::int64_t> integerValue(std::string_view text);
// The last path element: trailing "/" and "\" dropped, then what follows
// the last of them.
std::string_view lastElement(std::string_view path);
// lastElement after a drive prefix ("C:") is dropped.
std::string_view outputName(std::string_view path);

// One line of a byte stream as a protocol reader takes it: through the
// next "\n", at most `limit` bytes before it.
struct ModelLine {
    enum class Outcome { Line, TooLong, End } outcome;
    std::string_view text;  // with its "\n" when a Line
    std::size_t next = 0;   // where the following read starts
};
ModelLine modelLine(std::string_view stream, std::size_t at, std::size_t limit);

// The file that a receiver of a name line, a size line and content (the
// download client, the direct receiver) must leave in its directory for
// `stream`: the last element of the name (a drive prefix dropped) holding
// the announced number of bytes or as many as came. None when the header
// cannot be read, the name is refused (empty, "ERR" where `errMeansNone`,
// a NUL byte, no element) or too long for a directory entry.
struct Receipt {
    std::string name;
    std::string_view content;
};
std::optional<Receipt> expectedReceipt(std::string_view stream, bool errMeansNone);

// Checks that `dir` holds exactly `receipt` (or nothing), then empties it.
void checkReceipt(const std::string& dir, const std::optional<Receipt>& receipt, std::string_view stream);

// Starts a blocking loopback TCP connection to 127.0.0.1:`port`, or fails.
// libFuzzer's timeout alarm interrupts blocking calls: every blocking call
// of a target retries on EINTR.
int connectLoopback(std::uint16_t port);

}  // namespace fuzz
