// Command line: the argument grammar of every mode (which role to start
// with which values, or which error to print with which exit status) and
// the small helpers that every role shares: console output, pairing codes,
// integer text, sizes, the progress display, protocol line reading and the
// escaping of text that came from the network.
//
// Nothing here owns a connection; readLine works on the caller's reader.
#pragma once

#include "net/net.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

inline constexpr std::int64_t DEFAULT_SERVER_PORT = 443;
// Every mode that is given no host uses it; a relay started without a host
// therefore listens on loopback only.
inline constexpr char DEFAULT_SERVER_HOST[] = "localhost";
inline constexpr char DEFAULT_LISTEN_HOST[] = "0.0.0.0";
// The longest protocol line we accept, "\n" not counted.
inline constexpr std::size_t MAX_LINE = 65536;

// ---- Argument grammar ----

struct RunServer {
    std::string host;
    std::int64_t port;
};
struct SendFiles {
    std::vector<std::string> files;
    std::string host;
    std::int64_t port;
    std::string code;  // empty: a fresh code per file
};
struct ReceiveFile {
    std::string code;
    std::string host;
    std::int64_t port;
};
struct Chat {
    std::string host;
    std::int64_t port;
    std::string code;
};
struct DirectSend {
    std::string file;
    std::string host;
    std::int64_t port;
};
struct DirectReceive {
    std::string host;
    std::int64_t port;
};
using Role = std::variant<RunServer, SendFiles, ReceiveFile, Chat, DirectSend, DirectReceive>;

// What the command line asks for: `output` is printed first (errors, the
// usage block, the notice lines); then `role` is started, or, when there is
// none, the process ends with `status`.
struct Invocation {
    std::string output;
    std::optional<Role> role;
    int status = 0;
};

// `args` is the whole argument vector, the program's path first. Makes (and
// shows) a pairing code for -m when none is given.
Invocation parseArguments(const std::vector<std::string>& args);

// The usage block, eight lines.
std::string usage();

// ---- Console ----

// One write of the formatted message to standard output, never buffered:
// lines of many tasks never mix, and a reader on a pipe sees each at once.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, returning the text.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes `bytes` to standard output with one write (retrying a short one).
void writeOut(std::string_view bytes);
// One UTF-8 character at the start of a non-empty `s`: its code point and
// length; length 0 for a byte that starts no well-formed character (a stray
// or missing continuation byte, an overlong form, a surrogate, past
// U+10FFFF).
struct Utf8Char {
    char32_t rune = 0;
    std::size_t length = 0;
};
Utf8Char decodeUtf8(std::string_view s);

// Peer-supplied text made safe to print: control characters (0x00-0x1F,
// 0x7F and U+0080-U+009F) and bytes that are not part of well-formed UTF-8
// become "\xNN", byte by byte; everything else passes unchanged.
std::string printable(std::string_view text);

// ---- Codes and numbers ----

// Seeds the process-wide generator that generateCode draws from.
void seedRandom(std::uint64_t seed);
// One of the thirty words, then two decimal digits ("casa42").
std::string generateCode();
extern const std::array<const char*, 30> WORDS;

// Integer text: an optional sign and ASCII digits, fitting 64 signed bits.
// The error reads `parsing "abc": invalid syntax` or
// `parsing "9223372036854775808": value out of range`.
net::Result<std::int64_t> parseInteger(std::string_view text);
bool isIntegerText(std::string_view text);
// Four dot-separated integer texts, each from 0 to 255.
bool isValidIP(std::string_view address);

// ---- Names and lines ----

// The final element of a path: trailing separators ignored, "/" and "\"
// both separate. Empty when the path is only separators.
std::string_view finalElement(std::string_view path);
// finalElement after dropping a drive prefix such as "C:".
std::string_view baseName(std::string_view path);
// Removes ASCII and Unicode white space from both ends.
std::string_view trimSpace(std::string_view text);
// One protocol line through `reader`, trimmed. Fails with the reader's
// error (end of stream included) or when the line is longer than MAX_LINE.
asio::awaitable<net::Result<std::string>> readLine(net::Reader& reader);

// ---- Sizes and progress ----

// printf's "%.Nf" of `value` with N = `precision`, but infinities and NaN
// read "+Inf", "-Inf" and "NaN", like the rest of the program's numbers.
std::string decimal(double value, int precision);
// "1023B", "1.50KB", "1024.00KB", "8.00EB"; negative counts as "-5B".
std::string humanizeBytes(std::int64_t bytes);
// The progress line without the erase sequence: label, percent, 50-cell
// bar, sizes and speed. `elapsedSeconds` of 0 shows the speed as +Inf.
std::string progressLine(std::string_view addr, std::int64_t totalBytes, std::int64_t currentBytes,
                         double elapsedSeconds);
// Redraws the progress display in place: "\r\033[2K" and the line, no line
// end. On a terminal the line is cut to the terminal's width.
void updateProgress(std::string_view addr, std::int64_t totalBytes, std::int64_t currentBytes,
                    std::chrono::steady_clock::time_point startTime);

}  // namespace cli
