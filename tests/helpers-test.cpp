/*
 * Checks the cli helpers against fixed cases and against printf: word-plus-digits code generation,
 * integer and dotted-quad parsing, byte sizes and decimals, last path element and base name,
 * whitespace trimming, escaping of control and malformed bytes, and the progress line with its
 * redraw. The printf comparisons draw thousands of inputs from fixed-seed generators, so any
 * failing value reproduces and is printed with the assertion. The redraw test points standard
 * output at a pipe and must restore it before reading back what was written.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>

namespace {

TEST(GenerateCode, WordFromTheListThenTwoDigits) {
    const std::set<std::string> words(cli::WORDS.begin(), cli::WORDS.end());
    // Thirty distinct entries in the set prove the list has no repeats; the length bounds of 5 to
    // 8 below then allow words of three to six characters before the two digits.
    ASSERT_EQ(words.size(), 30u);
    EXPECT_EQ(std::string(cli::WORDS[0]), "casa");
    EXPECT_EQ(std::string(cli::WORDS[8]), "tierra");
    EXPECT_EQ(std::string(cli::WORDS[29]), "negro");
    std::set<std::string> seen;
    // With 30 words and 100 digit pairs there are 3000 possible codes, so more than 1000 distinct
    // ones among 2000 draws shows the choice is not stuck on a few values.
    for (int i = 0; i < 2000; ++i) {
        const std::string code = cli::generateCode();
        ASSERT_GE(code.size(), 5u);
        ASSERT_LE(code.size(), 8u);
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(code[code.size() - 1])));
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(code[code.size() - 2])));
        EXPECT_EQ(words.count(code.substr(0, code.size() - 2)), 1u) << code;
        seen.insert(code);
    }
    EXPECT_GT(seen.size(), 1000u);  // the draws really vary
}

TEST(GenerateCode, SameSeedSameSequence) {
    cli::seedRandom(7);
    // Concatenating two draws compares both in one check; reseeding with the same value must
    // replay them exactly.
    const std::string a = cli::generateCode() + cli::generateCode();
    cli::seedRandom(7);
    EXPECT_EQ(cli::generateCode() + cli::generateCode(), a);
}

TEST(ParseInteger, SignedDecimalThatFits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
        const char* error;
    };
    // The error text is always "parsing \"<input>\": " plus a reason; one past either int64 limit
    // is a range error, while spaces, hex, underscores or a doubled sign are syntax errors. The
    // escape byte appears escaped as \x1b in the message.
    const Case cases[] = {
        {"0", 0, nullptr},
        {"-12", -12, nullptr},
        {"+5", 5, nullptr},
        {"007", 7, nullptr},
        {"-0", 0, nullptr},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), nullptr},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), nullptr},
        {"9223372036854775808", {}, "parsing \"9223372036854775808\": value out of range"},
        {"-9223372036854775809", {}, "parsing \"-9223372036854775809\": value out of range"},
        {"abc", {}, "parsing \"abc\": invalid syntax"},
        {"", {}, "parsing \"\": invalid syntax"},
        {"+", {}, "parsing \"+\": invalid syntax"},
        {"4x", {}, "parsing \"4x\": invalid syntax"},
        {" 4", {}, "parsing \" 4\": invalid syntax"},
        {"0x10", {}, "parsing \"0x10\": invalid syntax"},
        {"1_000", {}, "parsing \"1_000\": invalid syntax"},
        {"--1", {}, "parsing \"--1\": invalid syntax"},
        {"1\x1b", {}, "parsing \"1\\x1b\": invalid syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = cli::parseInteger(c.text);
        if (c.want) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
        }
    }
}

TEST(IsValidIP, DottedQuadOfBytes) {
    struct Case {
        const char* text;
        bool want;
    };
    // Each of four fields must parse as a number from 0 to 255, so a sign or leading zeros pass
    // ("+1", "-0", "010") but "-1" and "256" fail.
    const Case cases[] = {
        {"0.0.0.0", true},      {"255.255.255.255", true}, {"010.0.0.1", true},  {"+1.2.3.4", true},
        {"1.2.3.-0", true},     {"127.0.0.1", true},       {"256.1.1.1", false}, {"1.2.3", false},
        {"1.2.3.4.5", false},   {"1..2.3", false},         {"localhost", false}, {"1.2.3.4.", false},
        {"1.2. 3.4", false},    {"", false},               {"::1", false},       {"1.2.3.-1", false},
        {".1.2.3", false},      {"1.2.3.4x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cli::isValidIP(c.text), c.want);
    }
}

TEST(HumanizeBytes, StatedValues) {
    struct Case {
        std::int64_t bytes;
        const char* want;
    };
    // Values below 1024, and every negative value including the int64 minimum, print as plain
    // bytes; 1048575 is 1023 whole KB by integer division, but 1023.999 rounds up to show as
    // "1024.00KB".
    const Case cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.00KB"},
        {1152, "1.12KB"},  // an exact tie goes to the even digit
        {1536, "1.50KB"},
        {1048575, "1024.00KB"},
        {1048576, "1.00MB"},
        {-5, "-5B"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808B"},
        {std::int64_t{1} << 40, "1.00TB"},
        {std::numeric_limits<std::int64_t>::max(), "8.00EB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(cli::humanizeBytes(c.bytes), c.want);
    }
}

// The sizes and the progress numbers are printed without printf, for speed;
// they must read exactly as printf's "%.2f" and "%.0f" would.
TEST(HumanizeBytes, DigitsAreThoseOfPrintf) {
    std::mt19937_64 gen(5);
    for (int i = 0; i < 20000; ++i) {
        // A bit length from 1 to 63 and a right shift of the 64-bit draw give values under 2^bits,
        // spreading the inputs over every unit instead of mostly exabytes.
        const int bits = static_cast<int>(gen() % 63) + 1;
        const auto bytes = static_cast<std::int64_t>(gen() >> (64 - bits));
        if (bytes < 1024) continue;
        std::int64_t div = 1024;
        int exp = 0;
        // The unit is picked by integer division, as in the helper: 1073741823 / 1024 is still at
        // least 1024, but 1073741823 / 1048576 is 1023, so the unit is MB and printf shows
        // 1024.00.
        while (bytes / div >= 1024) {
            div *= 1024;
            ++exp;
        }
        char want[64];
        std::snprintf(want, sizeof want, "%.2f%cB", static_cast<double>(bytes) / static_cast<double>(div), "KMGTPE"[exp]);
        ASSERT_EQ(cli::humanizeBytes(bytes), want) << bytes;
    }
    EXPECT_EQ(cli::humanizeBytes(1179648), "1.12MB");  // 1.125: a tie goes to the even digit
    EXPECT_EQ(cli::humanizeBytes(1441792), "1.38MB");  // 1.375
    EXPECT_EQ(cli::humanizeBytes(1073741823), "1024.00MB");
}

TEST(Progress, RoundedNumbersAreThoseOfPrintf) {
    std::mt19937_64 gen(6);
    for (int i = 0; i < 20000; ++i) {
        // Current may exceed total, giving percents above 100, and seconds may be exactly zero,
        // where the speed is +Inf, or NaN when current is also zero.
        const auto total = static_cast<std::int64_t>(gen() % 5000) + 1;
        const auto current = static_cast<std::int64_t>(gen() % 20000);
        const double seconds = static_cast<double>(gen() % 1000) / 997.0;
        const std::string line = cli::progressLine("h:1", total, current, seconds);
        char percent[64];
        char speed[64];
        std::snprintf(percent, sizeof percent, "h:1 %3.0f%% ", static_cast<double>(current) / static_cast<double>(total) * 100);
        std::snprintf(speed, sizeof speed, " %.0fkB/s", static_cast<double>(current) / 1024 / seconds);
        // rfind at position 0 returning 0 means the line starts with the printf prefix.
        ASSERT_EQ(line.rfind(percent, 0), 0u) << line;
        ASSERT_TRUE(line.ends_with(seconds == 0 ? std::string(current == 0 ? " NaNkB/s" : " +InfkB/s") : std::string(speed)))
            << line;
    }
}

TEST(Decimal, PrintfDigitsAndReadableInfinities) {
    struct Case {
        double value;
        int precision;
        const char* want;
    };
    const Case cases[] = {
        {1.0, 2, "1.00"},
        {1.125, 2, "1.12"},  // ties to even, as printf
        {0.005, 2, "0.01"},  // 0.005 is a little above the tie as a double
        {12345.678, 2, "12345.68"},
        {-0.5, 0, "-0"},
        {HUGE_VAL, 2, "+Inf"},
        {-HUGE_VAL, 2, "-Inf"},
        {NAN, 2, "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(cli::decimal(c.value, c.precision), c.want);
    }
}

TEST(Names, FinalElementAndBaseName) {
    struct Case {
        const char* path;
        const char* final;
        const char* base;
    };
    // Both slash kinds separate, and trailing separators are dropped first; baseName also drops a
    // drive prefix such as "C:", which finalElement keeps.
    const Case cases[] = {
        {"report.pdf", "report.pdf", "report.pdf"},
        {"dir/x.txt", "x.txt", "x.txt"},
        {"..\\x.txt", "x.txt", "x.txt"},
        {"../../notes.txt", "notes.txt", "notes.txt"},
        {"C:\\data\\notes.txt", "notes.txt", "notes.txt"},
        {"C:notes.txt", "C:notes.txt", "notes.txt"},
        {"docs/", "docs", "docs"},
        {"a/b\\\\//", "b", "b"},
        {"///", "", ""},
        {"", "", ""},
        {"..", "..", ".."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cli::finalElement(c.path), c.final);
        EXPECT_EQ(cli::baseName(c.path), c.base);
    }
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
    EXPECT_EQ(cli::trimSpace(" \t FILE SEND\r\n"), "FILE SEND");
    // No-break space, ideographic space, paragraph separator and next line are all trimmed as
    // space from either end.
    EXPECT_EQ(cli::trimSpace("\u00a0\u3000x y\u2029\u0085"), "x y");
    EXPECT_EQ(cli::trimSpace(" \r\n\v\f"), "");
    EXPECT_EQ(cli::trimSpace("\xc2"), "\xc2");  // half a character is not space
    EXPECT_EQ(cli::trimSpace("caf\xc3\xa9"), "caf\xc3\xa9");
}

// E2 80 followed by an ASCII byte is a broken sequence, not one of the
// spaces U+2000-U+200A: the ASCII byte belongs to the value.
TEST(TrimSpace, BrokenSequenceDoesNotTakeTheNextByteAsSpace) {
    EXPECT_EQ(cli::trimSpace("\xe2\x80" "code"), "\xe2\x80" "code");
    EXPECT_EQ(cli::trimSpace("name\xe2\x80" "A"), "name\xe2\x80" "A");
    // Here E2 80 is not space and stays, so the newline after it lies inside the value and nothing
    // is trimmed.
    EXPECT_EQ(cli::trimSpace("\xe2\x80\x0a" "x"), "\xe2\x80\x0a" "x");
    EXPECT_EQ(cli::trimSpace("\xe2\x80\x8a" "x\xe2\x80\x80"), "x");  // U+200A and U+2000 are space
}

TEST(Printable, ControlBytesBecomeVisible) {
    EXPECT_EQ(cli::printable("ok.txt"), "ok.txt");
    // The length 10 keeps the embedded NUL and the z after it; built from the literal alone the
    // string would end at the NUL.
    EXPECT_EQ(cli::printable(std::string("a\x1b[2Jb\x7f\n\0z", 10)), "a\\x1b[2Jb\\x7f\\x0a\\x00z");
    EXPECT_EQ(cli::printable("caf\xc3\xa9"), "caf\xc3\xa9");
}

// U+009B is a control sequence introducer to many terminals, in UTF-8
// (C2 9B) and, in an 8-bit terminal, as the byte 9B alone.
TEST(Printable, C1ControlsAndBrokenUtf8BecomeVisible) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Every byte of a malformed or C1 sequence is escaped on its own; the last case, valid two-,
    // three- and four-byte characters, passes unchanged.
    const Case cases[] = {
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},
        {"a\xc2\x85z", "a\\xc2\\x85z"},
        {"\x9b" "2J", "\\x9b2J"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\x80", "\\xc0\\x80"},              // overlong NUL
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},     // a surrogate
        {"\xe2\x82", "\\xe2\\x82"},              // cut short
        {"\xc2\xa0\xc4\x81\xe2\x82\xac\xf0\x9f\x98\x80", "\xc2\xa0\xc4\x81\xe2\x82\xac\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(cli::printable(c.text), c.want);
    }
}

const std::string FULL = "\u2588";

// The expected bar is always 50 cells wide: `filled` full blocks, then spaces.
std::string bar(int filled) {
    std::string out;
    for (int i = 0; i < filled; ++i) out += FULL;
    return out + std::string(static_cast<std::size_t>(50 - filled), ' ');
}

TEST(Progress, LineFields) {
    struct Case {
        std::int64_t total, current;
        double seconds;
        std::string want;
    };
    // In these cases the bar holds current/total*50 cells rounded down, capped at 50: 999 of 1000
    // shows 100% with 49 cells, 250% shows 50. The 15 and 25 of 1000 cases are 1.5% and 2.5%,
    // which both print as 2.
    const Case cases[] = {
        {2048, 2048, 1.0, "h:1 100% " + bar(50) + " 2.00KB/2.00KB 2kB/s"},
        {1 << 30, 1, 1.0, "h:1   0% " + bar(0) + " 1B/1.00GB 0kB/s"},
        {1000, 999, 1.0, "h:1 100% " + bar(49) + " 999B/1000B 1kB/s"},
        {4096, 1024, 0.5, "h:1  25% " + bar(12) + " 1.00KB/4.00KB 2kB/s"},
        {10, 1, 0.0, "h:1  10% " + bar(5) + " 1B/10B +InfkB/s"},
        {10, 25, 1.0, "h:1 250% " + bar(50) + " 25B/10B 0kB/s"},
        {1000, 15, 1.0, "h:1   2% " + bar(0) + " 15B/1000B 0kB/s"},  // exact ties go to the even digit
        {1000, 25, 1.0, "h:1   2% " + bar(1) + " 25B/1000B 0kB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(cli::progressLine("h:1", c.total, c.current, c.seconds), c.want);
    }
}

// updateProgress writes to standard output; catch it through a pipe.
TEST(Progress, RedrawErasesTheLineAndEndsWithoutNewline) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Descriptor 1 is saved and restored, and both write ends are closed before reading, so read
    // sees end of file; with any write end still open the loop would block. The two short lines
    // fit in the pipe buffer, so nothing needs to read while they are written.
    const int saved = ::dup(1);
    ::dup2(fds[1], 1);
    const auto start = std::chrono::steady_clock::now();
    cli::updateProgress("127.0.0.1:9", 100, 50, start);
    cli::updateProgress("127.0.0.1:9", 100, 100, start);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);

    const std::string erase = "\r\033[2K";
    ASSERT_EQ(got.rfind(erase, 0), 0u);
    const auto second = got.find(erase, erase.size());
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(got.substr(erase.size(), 23), "127.0.0.1:9  50% " + bar(25).substr(0, 6));
    EXPECT_EQ(got.substr(second + erase.size(), 17), "127.0.0.1:9 100% ");
    // No newline anywhere, so each redraw returns to and overwrites the same terminal line.
    EXPECT_EQ(got.find('\n'), std::string::npos);
}

}  // namespace
