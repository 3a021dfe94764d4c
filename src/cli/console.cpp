/*
 * Console output in single writes, printf-style formatting into strings, and the UTF-8 decoding
 * behind printable, which escapes peer text before it reaches a terminal. say and format share
 * vformat; say passes the result to writeOut.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace cli {
namespace {

std::string vformat(const char* format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    // vsnprintf returns the full length needed, so only texts of 512 bytes or more need a second
    // pass. That pass uses the original args, which is why this first pass consumes a copy.
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) return {};
    if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, static_cast<std::size_t>(needed));
    // One extra byte for the NUL that vsnprintf writes; resize then drops it.
    std::string text(static_cast<std::size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(needed));
    return text;
}

}  // namespace

void writeOut(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // On a zero-byte write or any other error, the rest of the text is dropped.
        if (n <= 0) return;  // a console that is gone does not stop the role
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    writeOut(text);
}

std::string format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

Utf8Char decodeUtf8(std::string_view s) {
    // The caller must pass a non-empty s; s[0] is read unchecked.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length;
    char32_t rune;
    char32_t least;
    if ((b0 & 0xe0) == 0xc0) {
        length = 2, rune = b0 & 0x1f, least = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        length = 3, rune = b0 & 0x0f, least = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        length = 4, rune = b0 & 0x07, least = 0x10000;
    } else {
        return {};
    }
    if (s.size() < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xc0) != 0x80) return {};
        rune = rune << 6 | (b & 0x3f);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF and UTF-16
    // surrogates.
    if (rune < least || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return {};
    return {rune, length};
}

std::string printable(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const Utf8Char character = c >= 0x80 ? decodeUtf8(text.substr(i)) : Utf8Char{};
        const std::size_t length = character.length;
        const char32_t rune = character.rune;
        // U+0080-U+009F are controls too: a terminal may take U+009B for
        // the start of an escape sequence.
        if (length > 0 && rune > 0x9f) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // A control, or a byte that starts no character: a terminal that
        // is not in UTF-8 takes 0x9b alone for the same.
        for (const std::size_t end = i + std::max<std::size_t>(length, 1); i < end; ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += HEX[b >> 4];
            out += HEX[b & 0xf];
        }
    }
    return out;
}

}  // namespace cli
