#include "cli/cli.h"
#include "cli/messages.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <random>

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

// printf's "%*.*f", but infinities and NaN read +Inf, -Inf and NaN.
std::string fixed(double value, int width, int precision) {
    if (std::isinf(value) || std::isnan(value)) {
        const char* word = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
        return format("%*s", width, word);
    }
    return format("%*.*f", width, precision, value);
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
        if (b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) return 3;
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

std::string humanizeBytes(std::int64_t bytes) {
    if (bytes < 1024) return format("%lldB", static_cast<long long>(bytes));
    std::int64_t n = bytes >> 10;
    std::int64_t div = 1024;
    int exp = 0;
    while (n >= 1024) {
        n >>= 10;
        div *= 1024;
        ++exp;
    }
    return format("%.2f%cB", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
}

std::string progressLine(std::string_view addr, std::int64_t totalBytes, std::int64_t currentBytes,
                         double elapsedSeconds) {
    constexpr int CELLS = 50;
    static constexpr char FULL_BLOCK[] = "\u2588";
    const double percent = static_cast<double>(currentBytes) / static_cast<double>(totalBytes) * 100;
    double cells = percent * 0.5;
    if (std::isnan(cells) || cells < 0) cells = 0;
    const int filled = cells >= CELLS ? CELLS : static_cast<int>(cells);
    std::string bar;
    bar.reserve(CELLS * 3);
    for (int i = 0; i < filled; ++i) bar += FULL_BLOCK;
    bar.append(static_cast<std::size_t>(CELLS - filled), ' ');
    const double speed = static_cast<double>(currentBytes) / 1024 / elapsedSeconds;
    return format(PROGRESS, std::string(addr).c_str(), fixed(percent, 3, 0).c_str(), bar.c_str(),
                  humanizeBytes(currentBytes).c_str(), humanizeBytes(totalBytes).c_str(),
                  fixed(speed, 0, 0).c_str());
}

void updateProgress(std::string_view addr, std::int64_t totalBytes, std::int64_t currentBytes,
                    std::chrono::steady_clock::time_point startTime) {
    const auto elapsed = std::chrono::steady_clock::now() - startTime;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::string out = ERASE_LINE;
    const std::string line = progressLine(addr, totalBytes, currentBytes, seconds);
    winsize size{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        // A line as wide as the terminal would wrap, and each redraw would
        // then leave a line behind; keep the cursor on this one.
        out += cutToColumns(line, size.ws_col - 1u);
    } else {
        out += line;
    }
    writeOut(out);
}

}  // namespace cli
