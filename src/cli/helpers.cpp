#include "cli/cli.h"
#include "cli/messages.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

namespace cli {

const std::array<const char*, 30> WORDS = {
    "casa",  "perro", "gato",  "sol",   "luna",  "agua",  "fuego", "aire",  "tierra", "luz",
    "arbol", "flor",  "mesa",  "silla", "libro", "papel", "lapiz", "color", "cielo",  "mar",
    "pan",   "leche", "cafe",  "vino",  "jugo",  "rosa",  "azul",  "rojo",  "verde",  "negro",
};

namespace {

std::mutex randomLock;
std::mt19937_64& generator() {
    static std::mt19937_64 instance(std::random_device{}());
    return instance;
}

int uniform(int n) {
    std::uniform_int_distribution<int> pick(0, n - 1);
    return pick(generator());
}

// The quoted form of a text in a parse error.
std::string quoted(std::string_view text) {
    std::string out;
    for (char c : printable(text)) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out;
}

// Appends printf's "%*.*f" of `value`, but infinities and NaN read +Inf,
// -Inf and NaN. The progress display calls it for every piece of a
// transfer, so it avoids printf: to_chars rounds the same way (ties to
// even) and costs a fraction of it.
void appendFixed(std::string& out, double value, int width, int precision) {
    char digits[400];  // the widest double in fixed notation, with room to spare
    std::string_view text;
    if (std::isinf(value) || std::isnan(value)) {
        text = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
    } else {
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, precision);
        if (ec != std::errc()) {
            out += format("%*.*f", width, precision, value);
            return;
        }
        text = std::string_view(digits, static_cast<std::size_t>(end - digits));
    }
    if (text.size() < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - text.size(), ' ');
    out += text;
}

// Below this every integer is a double, and doubles this small round to
// whole numbers exactly.
constexpr double EXACT_LIMIT = 9007199254740992.0;  // 2^53

// appendFixed with no decimals: the same text, by rounding in the FPU
// (nearest, ties to even, as printf) instead of printing digits of a double.
void appendRounded(std::string& out, double value, int width) {
    if (!(std::fabs(value) < EXACT_LIMIT)) {
        appendFixed(out, value, width, 0);
        return;
    }
    const double rounded = std::nearbyint(value);
    char digits[24];
    char* end = digits;
    if (std::signbit(rounded)) *end++ = '-';  // printf keeps the sign of -0
    end = std::to_chars(end, digits + sizeof digits, static_cast<std::int64_t>(std::fabs(rounded))).ptr;
    const auto size = static_cast<std::size_t>(end - digits);
    if (size < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - size, ' ');
    out.append(digits, size);
}

// The text of humanizeBytes, appended to `out`.
void appendHumanized(std::string& out, std::int64_t bytes) {
    char digits[24];
    if (bytes < 1024) {
        out.append(digits, std::to_chars(digits, digits + sizeof digits, bytes).ptr);
        out += 'B';
        return;
    }
    std::int64_t n = bytes >> 10;
    int shift = 10;
    int exp = 0;
    while (n >= 1024) {
        n >>= 10;
        shift += 10;
        ++exp;
    }
    const std::int64_t div = std::int64_t{1} << shift;
    if (bytes < static_cast<std::int64_t>(EXACT_LIMIT)) {
        // bytes / div is exact as a double here, so rounding the exact
        // quotient to hundredths in integers gives printf's "%.2f" digits.
        const std::int64_t scaled = bytes * 100;
        std::int64_t hundredths = scaled >> shift;
        const std::int64_t rest = scaled & (div - 1);
        if (rest * 2 > div || (rest * 2 == div && hundredths % 2 == 1)) ++hundredths;
        out.append(digits, std::to_chars(digits, digits + sizeof digits, hundredths / 100).ptr);
        out += '.';
        out += static_cast<char>('0' + hundredths % 100 / 10);
        out += static_cast<char>('0' + hundredths % 10);
    } else {
        appendFixed(out, static_cast<double>(bytes) / static_cast<double>(div), 0, 2);
    }
    out += "KMGTPE"[exp];
    out += 'B';
}

// A printf format of "%s" and "%%" only, taken apart once so that filling
// it in costs no more than appending its pieces: the progress display's
// printf without printf's cost.
class StringFormat {
public:
    explicit StringFormat(std::string_view format) {
        std::string literal;
        for (std::size_t at = 0; at < format.size(); ++at) {
            if (format[at] == '%' && at + 1 < format.size() && format[at + 1] == 's') {
                literals_.push_back(std::move(literal));
                literal.clear();
                ++at;
            } else {
                literal += format[at];
                if (format[at] == '%' && at + 1 < format.size() && format[at + 1] == '%') ++at;
            }
        }
        literals_.push_back(std::move(literal));
    }
    // Appends the format with its n-th "%s" as what `fill(n)` appends.
    template <typename Fill>
    void append(std::string& out, const Fill& fill) const {
        for (std::size_t i = 0; i + 1 < literals_.size(); ++i) {
            out += literals_[i];
            fill(static_cast<int>(i));
        }
        out += literals_.back();
    }

private:
    std::vector<std::string> literals_;  // the text around the "%s"
};

// The progress line, appended to `out`.
void appendProgressLine(std::string& out, std::string_view addr, std::int64_t totalBytes, std::int64_t currentBytes,
                        double elapsedSeconds) {
    constexpr int CELLS = 50;
    static constexpr std::string_view FULL_BAR =
        "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588"
        "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588"
        "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588";
    static_assert(FULL_BAR.size() == CELLS * 3);
    const double percent = static_cast<double>(currentBytes) / static_cast<double>(totalBytes) * 100;
    double cells = percent * 0.5;
    if (std::isnan(cells) || cells < 0) cells = 0;
    const auto filled = static_cast<std::size_t>(cells >= CELLS ? CELLS : static_cast<int>(cells));
    const double speed = static_cast<double>(currentBytes) / 1024 / elapsedSeconds;
    static const StringFormat LINE(PROGRESS);
    LINE.append(out, [&](int index) {
        switch (index) {
        case 0: out += addr; break;
        case 1: appendRounded(out, percent, 3); break;
        case 2:
            out += FULL_BAR.substr(0, filled * 3);
            out.append(CELLS - filled, ' ');
            break;
        case 3: appendHumanized(out, currentBytes); break;
        case 4: appendHumanized(out, totalBytes); break;
        default: appendRounded(out, speed, 0); break;
        }
    });
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The byte length of a Unicode white-space character at the start (or
// the end) of `s`, or 0.
std::size_t spaceAtFront(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        return 1;
    case 0xC2:  // U+0085, U+00A0
        return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
        return s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000-U+200A, U+2028, U+2029, U+202F, U+205F
        if (s.size() < 3) return 0;
        if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
            return 3;
        }
        return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;
    case 0xE3:  // U+3000
        return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
        return 0;
    }
}

std::size_t spaceAtBack(std::string_view s) {
    for (std::size_t len : {1, 2, 3}) {
        if (s.size() >= len && spaceAtFront(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

// Cuts `line` to at most `columns` characters (every character of the
// display is one column wide).
std::string_view cutToColumns(std::string_view line, std::size_t columns) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;  // UTF-8 continuation
        if (count == columns) return line.substr(0, i);
        ++count;
    }
    return line;
}

// The width of the terminal on standard output, or 0 when it is none. A
// transfer redraws its progress for every piece of 4096 bytes, and a query
// per redraw would cost a system call each time, so the answer is kept for
// a quarter of a second; a resized window is followed within that time.
unsigned terminalColumns(std::chrono::steady_clock::time_point now) {
    constexpr std::int64_t KEEP_NS = 250'000'000;
    static std::atomic<std::int64_t> checkedAt{0};  // 0: never
    static std::atomic<unsigned> columns{0};
    const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t last = checkedAt.load(std::memory_order_acquire);
    if (last == 0 || nowNs - last >= KEEP_NS) {
        // The window-size query fails on anything but a terminal: one
        // system call answers both questions.
        winsize size{};
        columns.store(::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0u, std::memory_order_relaxed);
        checkedAt.store(nowNs == 0 ? 1 : nowNs, std::memory_order_release);
    }
    return columns.load(std::memory_order_relaxed);
}

}  // namespace

void seedRandom(std::uint64_t seed) {
    std::lock_guard lock(randomLock);
    generator().seed(seed);
}

std::string generateCode() {
    std::lock_guard lock(randomLock);
    const int first = uniform(10);
    const int second = uniform(10);
    const int word = uniform(static_cast<int>(WORDS.size()));
    return format("%s%d%d", WORDS[static_cast<std::size_t>(word)], first, second);
}

net::Result<std::int64_t> parseInteger(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    bool valid = !digits.empty();
    for (char c : digits) valid = valid && c >= '0' && c <= '9';
    if (!valid) return net::Error::message(format(PARSE_INVALID, quoted(text).c_str()));

    // Accumulate as a negative number: its range holds the most negative value.
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (char c : digits) {
        const int d = c - '0';
        if (value < (MIN + d) / 10) return net::Error::message(format(PARSE_RANGE, quoted(text).c_str()));
        value = value * 10 - d;
    }
    if (!negative) {
        if (value == MIN) return net::Error::message(format(PARSE_RANGE, quoted(text).c_str()));
        value = -value;
    }
    return value;
}

bool isIntegerText(std::string_view text) { return static_cast<bool>(parseInteger(text)); }

bool isValidIP(std::string_view address) {
    int parts = 0;
    for (;;) {
        const auto dot = address.find('.');
        const auto part = address.substr(0, dot);
        auto value = parseInteger(part);
        if (!value || *value < 0 || *value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        address.remove_prefix(dot + 1);
    }
    return parts == 4;
}

std::string_view finalElement(std::string_view path) {
    while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
    for (std::size_t i = path.size(); i > 0; --i) {
        if (isSeparator(path[i - 1])) return path.substr(i);
    }
    return path;
}

std::string_view baseName(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        path.remove_prefix(2);
    }
    return finalElement(path);
}

std::string_view trimSpace(std::string_view text) {
    while (std::size_t n = spaceAtFront(text)) text.remove_prefix(n);
    while (std::size_t n = spaceAtBack(text)) text.remove_suffix(n);
    return text;
}

asio::awaitable<net::Result<std::string>> readLine(net::Reader& reader) {
    auto line = co_await reader.readLine(MAX_LINE);
    if (!line) co_return line.error();
    co_return std::string(trimSpace(*line));
}

std::string decimal(double value, int precision) {
    std::string out;
    appendFixed(out, value, 0, precision);
    return out;
}

std::string humanizeBytes(std::int64_t bytes) {
    std::string text;
    appendHumanized(text, bytes);
    return text;
}

std::string progressLine(std::string_view addr, std::int64_t totalBytes, std::int64_t currentBytes,
                         double elapsedSeconds) {
    std::string line;
    appendProgressLine(line, addr, totalBytes, currentBytes, elapsedSeconds);
    return line;
}

void updateProgress(std::string_view addr, std::int64_t totalBytes, std::int64_t currentBytes,
                    std::chrono::steady_clock::time_point startTime) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - startTime).count();
    // One buffer per thread, reused: no allocation per redraw.
    thread_local std::string out;
    out.assign(ERASE_LINE);
    appendProgressLine(out, addr, totalBytes, currentBytes, seconds);
    if (const unsigned columns = terminalColumns(now); columns > 1) {
        // A line as wide as the terminal would wrap, and each redraw would
        // then leave a line behind; keep the cursor on this one.
        const std::size_t start = sizeof ERASE_LINE - 1;
        out.resize(start + cutToColumns(std::string_view(out).substr(start), columns - 1u).size());
    }
    writeOut(out);
}

}  // namespace cli
