// The chat window's text handling, which shows whatever a peer sends: the
// colour-tag parser, the escaping of control characters and invalid UTF-8,
// word wrapping, the chat area's stored lines, and the input line's editor.
//
// Checked for every input: shaped text holds only printable UTF-8 (never an
// escape or other control character, which would reach the terminal), its
// glyphs tile it exactly, wrapped rows cover the glyphs in order and fit the
// width, text without tags passes through unchanged, the tag parser agrees
// with a model of the colour names, the chat area shows at most its size,
// and the editor's cursor stays on a character boundary inside the text.
//
// Input: [0] bit 0 tags on, bit 1 centred, bit 2 follow the newest line,
// bits 3-7 the width less one (times three, for wider rows); [1] the
// height; [2] a seed for how the text is cut into appends; then the text,
// which also drives the editor (control bytes are keys, the rest is typed).
#include "clients/chat-window.h"
#include "fuzz/harness.h"

#include <clocale>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using clients::ui::Color;
using clients::ui::Glyph;
using clients::ui::Row;

std::string show(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += static_cast<char>(b);
        } else {
            out += "\\x";
            out += HEX[b >> 4];
            out += HEX[b & 0xf];
        }
    }
    return "\"" + out + "\"";
}

// The length of the well-formed UTF-8 character at the start of `s` and its
// code point, or a length of 0.
std::pair<std::size_t, char32_t> character(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return {0, 0};
    if (b(0) < 0x80) return {1, b(0)};
    const std::size_t length = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : 2;
    if (b(0) < 0xC2 || b(0) > 0xF4 || s.size() < length) return {0, 0};
    char32_t r = b(0) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) return {0, 0};
        r = r << 6 | (b(i) & 0x3F);
    }
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (r < least || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {length, r};
}

// Text that a terminal shows as it is: well-formed UTF-8 without C0 or C1
// control characters or DEL.
bool printableText(std::string_view text) {
    while (!text.empty()) {
        const auto [length, r] = character(text);
        if (length == 0 || r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
        text.remove_prefix(length);
    }
    return true;
}

// The colour a tag names, as the chat documents them.
std::optional<Color> modelColor(std::string_view name) {
    if (name == "-") return Color{};
    if (name.size() == 7 && name[0] == '#') {
        std::uint32_t value = 0;
        for (char c : name.substr(1)) {
            const char lower = static_cast<char>(c | 0x20);
            if (c >= '0' && c <= '9') {
                value = value << 4 | static_cast<std::uint32_t>(c - '0');
            } else if (lower >= 'a' && lower <= 'f') {
                value = value << 4 | static_cast<std::uint32_t>(lower - 'a' + 10);
            } else {
                return std::nullopt;
            }
        }
        return Color::rgb(value);
    }
    static constexpr std::pair<std::string_view, std::uint32_t> NAMES[] = {
        {"black", 0}, {"maroon", 1}, {"green", 2},    {"olive", 3}, {"navy", 4},  {"purple", 5},  {"teal", 6},
        {"silver", 7}, {"gray", 8},  {"red", 9},      {"lime", 10}, {"yellow", 11}, {"blue", 12}, {"fuchsia", 13},
        {"aqua", 14}, {"white", 15}, {"cyan", 14},    {"magenta", 13}, {"grey", 8},
    };
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [known, index] : NAMES) {
        if (lower == known) return Color::palette(index);
    }
    return std::nullopt;
}

void checkShaped(const clients::ui::ShapedText& shaped, std::string_view line) {
    FUZZ_CHECK(printableText(shaped.text), "shaped text " + show(shaped.text) + " of " + show(line));
    std::uint32_t next = 0;
    for (const Glyph& g : shaped.glyphs) {
        FUZZ_CHECK(g.offset == next && g.length > 0 && (g.width == 1 || g.width == 2),
                   "glyphs do not tile " + show(shaped.text) + " of " + show(line));
        next += g.length;
    }
    FUZZ_CHECK(next == shaped.text.size(), "glyphs cover part of " + show(shaped.text));
}

void checkRows(std::span<const Glyph> glyphs, int width, std::string_view line) {
    const auto rows = clients::ui::wrapGlyphs(glyphs, width);
    FUZZ_CHECK(!rows.empty(), "no rows for " + show(line));
    std::size_t at = 0;
    for (const Row& row : rows) {
        // Only spaces may fall between rows.
        for (; at < row.begin; ++at) {
            FUZZ_CHECK(glyphs[at].space, "wrapping lost a glyph of " + show(line));
        }
        FUZZ_CHECK(row.begin <= row.end && row.end <= glyphs.size(), "a row out of order in " + show(line));
        const int cells = clients::ui::rowWidth(glyphs, row);
        // A wide character alone in a one-cell row is the one overflow.
        FUZZ_CHECK(cells <= width || (row.end - row.begin == 1 && width == 1),
                   std::to_string(cells) + " cells in a row " + std::to_string(width) + " wide: " + show(line));
        at = row.end;
    }
    for (; at < glyphs.size(); ++at) FUZZ_CHECK(glyphs[at].space, "wrapping lost the end of " + show(line));
}

void shapeLines(std::string_view text, bool tags, int width) {
    Color color;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        const Color before = color;
        const auto shaped = clients::ui::shapeLine(line, color, tags);
        checkShaped(shaped, line);
        checkRows(shaped.glyphs, width, line);
        if (!tags) {
            FUZZ_CHECK(color == before, "a colour changed with tags off: " + show(line));
            bool plain = true;
            for (char c : line) plain = plain && c >= 0x20 && c < 0x7f;
            FUZZ_CHECK(!plain || shaped.text == line, "plain text came out as " + show(shaped.text));
        }
        // A tag is "[" name "]" with a name of at most seven bytes; the last
        // one in the line sets the colour that carries over.
        for (std::size_t open = line.find('['); tags && open != std::string_view::npos;
             open = line.find('[', open + 1)) {
            const std::size_t close = line.find(']', open + 1);
            if (close == std::string_view::npos || close - open > 8) continue;
            FUZZ_CHECK(modelColor(line.substr(open + 1, close - open - 1)) ==
                           clients::ui::parseColor(line.substr(open + 1, close - open - 1)),
                       "the tag " + show(line.substr(open, close - open + 1)) + " was read otherwise");
        }
        at = end + 1;
    }
}

void showInChatArea(std::string_view text, std::uint8_t flags, int width, int height, std::uint64_t seed) {
    clients::ui::TextView view;
    view.setTags(flags & 1);
    view.setAlign(flags & 2 ? clients::ui::Align::Center : clients::ui::Align::Left);
    view.setFollowNewest(flags & 4);
    fuzz::Random random(seed);
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t n = std::min(rest.size(), random.between(1, 64));
        view.append(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    const auto lines = view.visibleLines(width, height);
    FUZZ_CHECK(lines.size() <= static_cast<std::size_t>(height), "the chat area shows more lines than it has");
    for (const auto& line : lines) {
        checkShaped(line.shaped, text);
        int cells = 0;
        for (const Glyph& g : line.shaped.glyphs) cells += g.width;
        FUZZ_CHECK(line.indent >= 0 && (line.indent + cells <= width || (cells == 2 && width == 1)),
                   "a row of " + std::to_string(cells) + " cells at " + std::to_string(line.indent) +
                       " in a chat area " + std::to_string(width) + " wide");
    }
}

bool characterBoundary(const std::string& text, std::size_t at) {
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

void edit(std::string_view keys, int width) {
    clients::ui::LineEditor editor;
    for (std::size_t step = 0; !keys.empty(); ++step) {
        const auto [length, r] = character(keys);
        keys.remove_prefix(std::max<std::size_t>(length, 1));
        switch (length == 0 ? 0 : r) {
        case 0: break;
        case 0x01: editor.home(); break;
        case 0x02: editor.left(); break;
        case 0x05: editor.end(); break;
        case 0x06: editor.right(); break;
        case 0x08: editor.backspace(); break;
        case 0x7F: editor.deleteForward(); break;
        case 0x15: editor.clear(); break;
        default:
            if (r >= 0x20 && !(r >= 0x7F && r <= 0x9F)) editor.insert(r);
            break;
        }
        const std::string& text = editor.text();
        FUZZ_CHECK(editor.cursor() <= text.size() && characterBoundary(text, editor.cursor()),
                   "the cursor at " + std::to_string(editor.cursor()) + " in " + show(text));
        // The field is drawn from the whole text: after each of the first 64
        // keys, then after key 128, 256, ... and the last one, so that a long
        // input does not cost the square of its length.
        if (step >= 64 && (step & (step - 1)) != 0 && !keys.empty()) continue;
        FUZZ_CHECK(printableText(text), "the edited text became " + show(text));
        const auto view = editor.view(width);
        FUZZ_CHECK(view.cells <= width && view.cursorColumn >= 0 && view.cursorColumn < std::max(width, 1),
                   "the field " + std::to_string(width) + " wide shows " + std::to_string(view.cells) +
                       " cells with the cursor at " + std::to_string(view.cursorColumn) + ": " + show(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The window always works in UTF-8, whatever the locale says.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t flags = data[0];
    const int width = (flags >> 3) * 3 + 1;
    const int height = data[1] % 64 + 1;
    const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

    if (text.size() <= 9) {
        FUZZ_CHECK(modelColor(text) == clients::ui::parseColor(text), "the colour " + show(text) + " was read otherwise");
    }
    shapeLines(text, flags & 1, width);
    showInChatArea(text, flags, width, height, data[2]);
    edit(text, width);
    return 0;
}
