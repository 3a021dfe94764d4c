/*
 * A small terminal toolkit on ncursesw plus the chat window built from it. Lines are shaped into
 * glyphs (UTF-8 bytes with a cell width and a colour, driven by optional "[colour]" tags), wrapped
 * into rows and drawn through a Canvas, while Flex splits an area among child widgets by fixed
 * sizes and proportions. Application::run opens the Terminal and then loops in pollOnce, which
 * waits with ppoll on standard input and an eventfd Wakeup, turns input into keys for the focus
 * target and redraws. Other threads only append to a TextView under its mutex and wake the loop;
 * sends run on the connection's executor while waitUntil keeps polling with keys held back.
 */
#include "clients/chat-window.h"

#include "cli/cli.h"
#include "clients/messages.h"

#include <sys/eventfd.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <langinfo.h>

// Without its macros (erase(), move(), clear(), timeout() ...), which would
// collide with the standard library.
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace clients {
namespace ui {
namespace {

// A colour name and its palette index; several names share an index (aqua and cyan are 14, fuchsia
// and magenta 13, gray and grey 8).
struct NamedColor {
    const char* name;
    int index;
};
// Searched in order by parseColor against the lower-cased name; no name here is longer than the
// 8-byte cut parseColor applies first.
constexpr NamedColor NAMED_COLORS[] = {
    {"black", 0},   {"maroon", 1},  {"green", 2},    {"olive", 3},   {"navy", 4},    {"purple", 5},
    {"teal", 6},    {"silver", 7},  {"gray", 8},     {"red", 9},     {"lime", 10},   {"yellow", 11},
    {"blue", 12},   {"fuchsia", 13}, {"aqua", 14},   {"white", 15},  {"cyan", 14},   {"magenta", 13},
    {"grey", 8},
};

// xterm's first sixteen colours.
constexpr std::array<std::uint32_t, 16> BASIC_RGB = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xc0c0c0,
    0x808080, 0xff0000, 0x00ff00, 0xffff00, 0x0000ff, 0xff00ff, 0x00ffff, 0xffffff,
};

// Maps a 256-colour index to 0xRRGGBB: 0 to 15 from BASIC_RGB, 16 to 231 a 6x6x6 cube whose base-6
// digits pick the red, green and blue levels, and 232 up a gray ramp. Example: 196 gives i = 180,
// digits 5,0,0, so 0xff0000; 232 gives 0x080808 and 255 gives gray 238. Callers in this file pass
// 0 to 255.
std::uint32_t paletteRgb(int index) {
    if (index < 16) return BASIC_RGB[static_cast<std::size_t>(index)];
    if (index < 232) {
        static constexpr int LEVELS[] = {0, 95, 135, 175, 215, 255};
        const int i = index - 16;
        return static_cast<std::uint32_t>(LEVELS[i / 36] << 16 | LEVELS[i / 6 % 6] << 8 | LEVELS[i % 6]);
    }
    const auto gray = static_cast<std::uint32_t>(8 + 10 * (index - 232));
    return gray << 16 | gray << 8 | gray;
}

// Returns -1 for anything but a hex digit, which makes parseColor reject the whole "#rrggbb".
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// UTF-8 by range of the code point, one to four bytes. Example: U+00E9 is 0xe9, under 0x800, so it
// becomes 0xc0|3 = 0xc3 then 0x80|0x29 = 0xa9.
void encode(char32_t rune, std::string& out) {
    if (rune < 0x80) {
        out += static_cast<char>(rune);
    } else if (rune < 0x800) {
        out += static_cast<char>(0xc0 | rune >> 6);
        out += static_cast<char>(0x80 | (rune & 0x3f));
    } else if (rune < 0x10000) {
        out += static_cast<char>(0xe0 | rune >> 12);
        out += static_cast<char>(0x80 | (rune >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (rune & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | rune >> 18);
        out += static_cast<char>(0x80 | (rune >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (rune >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (rune & 0x3f));
    }
}

// C0 controls, DEL and the C1 range.
bool isControl(char32_t rune) { return rune < 0x20 || (rune >= 0x7f && rune <= 0x9f); }

// Cells a printable rune takes (0 for a mark that combines with the one
// before it), or -1 when the terminal could not place it.
int runeWidth(char32_t rune) {
    // Controls are never placed; shapeLine escapes them and InputField refuses them.
    if (isControl(rune)) return -1;
    // Printable ASCII is one cell without asking the locale.
    if (rune < 0x7f) return 1;
    // wcwidth follows LC_CTYPE, which useUtf8Locale sets before any drawing; it gives -1 for a
    // rune it cannot print.
    return ::wcwidth(static_cast<wchar_t>(rune));
}

// A glyph may carry a few combining marks; the terminal keeps no more.
constexpr std::uint32_t MAX_GLYPH_BYTES = 16;

// Glyph i covers text[offset, offset + length); appending the bytes in glyph order keeps every
// glyph's bytes contiguous with the next, which drawShaped relies on.
void addGlyph(ShapedText& out, std::string_view bytes, int width, bool space, Color color) {
    Glyph g;
    g.offset = static_cast<std::uint32_t>(out.text.size());
    g.length = static_cast<std::uint32_t>(bytes.size());
    g.width = static_cast<std::uint8_t>(width);
    g.space = space;
    g.color = color;
    out.text.append(bytes);
    out.glyphs.push_back(g);
}

// Each byte becomes four one-cell glyphs "\xNN" in lower-case hex, so an invalid byte 0xff shows
// as \xff; none of them count as a space for wrapping.
void addEscaped(ShapedText& out, std::string_view bytes, Color color) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        const char escaped[] = {'\\', 'x', HEX[b >> 4], HEX[b & 0xf]};
        for (char c : escaped) addGlyph(out, std::string_view(&c, 1), 1, false, color);
    }
}

// The text of `glyphs` [begin, end) as a shaped text of its own.
ShapedText slice(const ShapedText& from, Row row, Color defaultColor) {
    // Bytes are copied and offsets rebased onto the new text, and Default colours become
    // `defaultColor` so drawing gets a concrete colour. `row` must lie within `from.glyphs`.
    ShapedText out;
    for (std::size_t i = row.begin; i < row.end; ++i) {
        Glyph g = from.glyphs[i];
        if (g.color.kind == Color::Kind::Default) g.color = defaultColor;
        const std::string_view bytes(from.text.data() + g.offset, g.length);
        g.offset = static_cast<std::uint32_t>(out.text.size());
        out.text.append(bytes);
        out.glyphs.push_back(g);
    }
    return out;
}

int cellsOf(const ShapedText& shaped) {
    int cells = 0;
    for (const auto& g : shaped.glyphs) cells += g.width;
    return cells;
}

// Draws runs of equal colour with one call each.
void drawShaped(Canvas& canvas, int x, int y, const ShapedText& shaped, Color bg) {
    // Because glyph bytes are contiguous, a run's text is the span from its first glyph's offset
    // to the end of its last; the run's cell count goes with it so the canvas can clip the run as
    // a whole.
    std::size_t i = 0;
    while (i < shaped.glyphs.size()) {
        const Color color = shaped.glyphs[i].color;
        const std::size_t first = i;
        int cells = 0;
        while (i < shaped.glyphs.size() && shaped.glyphs[i].color == color) cells += shaped.glyphs[i++].width;
        const auto& a = shaped.glyphs[first];
        const auto& b = shaped.glyphs[i - 1];
        canvas.text(x, y, std::string_view(shaped.text.data() + a.offset, b.offset + b.length - a.offset), cells,
                    color, bg);
        x += cells;
    }
}

// The glyph boundary (a rune and the marks that combine with it) after or
// before the byte offset `at` of valid UTF-8.
std::size_t nextBoundary(const std::string& text, std::size_t at) {
    // At least one byte is stepped even when the byte does not decode, so the cursor always moves;
    // then zero-width runes (marks) are swallowed. An invalid byte or a rune of any other width
    // ends the glyph.
    if (at >= text.size()) return text.size();
    at += std::max<std::size_t>(1, cli::decodeUtf8(std::string_view(text).substr(at)).length);
    while (at < text.size()) {
        const cli::Utf8Char d = cli::decodeUtf8(std::string_view(text).substr(at));
        if (d.length == 0 || runeWidth(d.rune) != 0) break;
        at += d.length;
    }
    return at;
}

// Walks back over continuation bytes (10xxxxxx) to a rune's start; a mark keeps the walk going so
// the base rune and its marks go together. Example: "e" plus U+0301 (2 bytes) with at = 3 finds
// the mark at 1, continues, stops at 'e' and returns 0.
std::size_t previousBoundary(const std::string& text, std::size_t at) {
    while (at > 0) {
        std::size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        const cli::Utf8Char d = cli::decodeUtf8(std::string_view(text).substr(start));
        at = start;
        if (d.length == 0 || runeWidth(d.rune) != 0) break;  // not a mark: the glyph starts here
    }
    return at;
}

}  // namespace

// ---- Colours ----

std::optional<Color> parseColor(std::string_view name) {
    // "-" is the default-constructed Color, which shapeLine uses to return to the view's text
    // colour.
    if (name == "-") return Color{};
    // Exactly "#" and six hex digits; "#ff8000" gives Color::rgb(0xff8000).
    if (name.size() == 7 && name[0] == '#') {
        std::uint32_t value = 0;
        for (char c : name.substr(1)) {
            const int d = hexDigit(c);
            if (d < 0) return std::nullopt;
            value = value << 4 | static_cast<std::uint32_t>(d);
        }
        return Color::rgb(value);
    }
    // No name in the table is this long, so the copy is skipped.
    if (name.size() > 8) return std::nullopt;
    std::string lower(name);
    // ASCII-only lower-casing, so "Red" and "RED" both match.
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& named : NAMED_COLORS) {
        if (lower == named.name) return Color::palette(static_cast<std::uint32_t>(named.index));
    }
    return std::nullopt;
}

// Picks the palette entry with the least squared RGB distance among the first min(colors, 256);
// ties keep the lower index and colors <= 0 returns 0. Example: 0xff8000 is nearest the cube level
// 135 for green (7 off, against 33 for 95), giving 16 + 36*5 + 6*2 = 208 at distance 49.
int nearestPaletteColor(std::uint32_t rgb, int colors) {
    colors = std::min(colors, 256);
    int best = 0;
    // -1 marks that no entry has been measured yet.
    long bestDistance = -1;
    for (int i = 0; i < colors; ++i) {
        const std::uint32_t p = paletteRgb(i);
        const long dr = static_cast<long>(rgb >> 16 & 0xff) - static_cast<long>(p >> 16 & 0xff);
        const long dg = static_cast<long>(rgb >> 8 & 0xff) - static_cast<long>(p >> 8 & 0xff);
        const long db = static_cast<long>(rgb & 0xff) - static_cast<long>(p & 0xff);
        const long distance = dr * dr + dg * dg + db * db;
        if (bestDistance < 0 || distance < bestDistance) best = i, bestDistance = distance;
    }
    return best;
}

// -1 asks ncurses for the terminal's default colour, which use_default_colors allows. With direct
// colour the RGB value is the colour number, so any value under 8, such as black 0x000000, is
// raised to 8 to keep clear of the eight numbers the comment below names.
int terminalColor(Color color, const ColorSupport& support) {
    if (color.kind == Color::Kind::Default || support.colors <= 0) return -1;
    if (support.direct) {
        // Numbers below 8 stay the terminal's own eight colours.
        if (color.kind == Color::Kind::Palette) {
            if (color.value < 8) return static_cast<int>(color.value);
            // Palette numbers above 255 are clamped before the lookup.
            color = Color::rgb(paletteRgb(static_cast<int>(std::min<std::uint32_t>(color.value, 255))));
        }
        return static_cast<int>(std::max<std::uint32_t>(color.value, 8));
    }
    if (color.kind == Color::Kind::Palette) {
        // An index the terminal has is used as it is; on an 8- or 16-colour terminal a bright 8 to
        // 15 folds onto 0 to 7 (9 becomes 1); anything else goes to the nearest colour it has.
        const auto index = static_cast<int>(std::min<std::uint32_t>(color.value, 255));
        if (index < support.colors) return index;
        if (index < 16 && support.colors >= 8) return index % 8;
        return nearestPaletteColor(paletteRgb(index), support.colors);
    }
    // The slot setUpColors redefined holds exactly this RGB, so that colour is drawn exact; other
    // RGB values are matched against the standard palette.
    if (support.redefinedSlot >= 0 && color.value == support.redefinedRgb) return support.redefinedSlot;
    return nearestPaletteColor(color.value, support.colors);
}

// ---- Text ----

ShapedText shapeLine(std::string_view line, Color& color, bool tags) {
    // `color` comes in as the colour at the line's start and leaves as the colour after its last
    // tag, which is how TextView carries a tag's colour into later lines. Example: "[red]hi[-]!"
    // gives h and i in palette 9 and '!' in the default colour, with no glyphs for the tags.
    ShapedText out;
    out.glyphs.reserve(line.size());
    std::size_t i = 0;
    while (i < line.size()) {
        if (tags && line[i] == '[') {
            const std::size_t close = line.find(']', i + 1);
            // At most 7 bytes may sit between the brackets, room for "#rrggbb"; a '[' with no
            // valid tag after it is drawn as itself.
            if (close != std::string_view::npos && close - i <= 8) {
                if (auto tagged = parseColor(line.substr(i + 1, close - i - 1))) {
                    color = *tagged;
                    i = close + 1;
                    continue;
                }
            }
        }
        const cli::Utf8Char d = cli::decodeUtf8(line.substr(i));
        // A byte that does not start valid UTF-8 is escaped alone and decoding resumes at the next
        // byte.
        if (d.length == 0) {
            addEscaped(out, line.substr(i, 1), color);
            ++i;
            continue;
        }
        const std::string_view bytes = line.substr(i, d.length);
        i += d.length;
        const int width = runeWidth(d.rune);
        // Unplaceable runes and anything wider than two cells are shown as escapes.
        if (width < 0 || width > 2) {
            addEscaped(out, bytes, color);
        } else if (width == 0) {
            // A combining mark joins the character before it; alone it
            // would have nothing to sit on.
            if (out.glyphs.empty()) {
                // A mark at the very start has no glyph to join.
                addEscaped(out, bytes, color);
            } else if (out.glyphs.back().length + bytes.size() <= MAX_GLYPH_BYTES &&
                       out.glyphs.back().offset + out.glyphs.back().length == out.text.size()) {
                // The mark joins only within MAX_GLYPH_BYTES and only when the last glyph's bytes
                // end the text; a mark that fails either test is dropped.
                out.text.append(bytes);
                out.glyphs.back().length += static_cast<std::uint32_t>(bytes.size());
            }
        } else {
            // Only U+0020 counts as a space, so wrapping breaks nowhere else.
            addGlyph(out, bytes, width, d.rune == ' ', color);
        }
    }
    return out;
}

// Rows are glyph index ranges, filled greedily; a row ends before the word that does not fit when
// a space precedes it, trailing spaces are cut and the next row's leading spaces skipped. Example
// "ab cd" at width 4: a,b,space,c fit, d does not, so the break moves back to c and the rows are
// {0,2} and {3,5}. No glyphs give one empty row so a blank line still takes a line; width < 1
// gives none.
std::vector<Row> wrapGlyphs(std::span<const Glyph> glyphs, int width) {
    std::vector<Row> rows;
    if (width < 1) return rows;
    const std::size_t n = glyphs.size();
    if (n == 0) {
        rows.push_back({0, 0});
        return rows;
    }
    std::size_t i = 0;
    while (i < n) {
        const std::size_t start = i;
        int used = 0;
        std::size_t j = i;
        while (j < n && used + glyphs[j].width <= width) used += glyphs[j++].width;
        if (j == n) {
            rows.push_back({start, n});
            break;
        }
        std::size_t end = j;
        std::size_t next = j;
        if (!glyphs[j].space) {
            // Break before the word that does not fit, if a space precedes it.
            std::size_t k = j;
            while (k > start && !glyphs[k - 1].space) --k;
            if (k > start) end = next = k;
        }
        while (end > start && glyphs[end - 1].space) --end;
        while (next < n && glyphs[next].space) ++next;
        // A glyph wider than the whole row still gets a row alone, so the loop always advances;
        // that row is wider than `width`.
        if (end == start && next == start) end = next = start + 1;  // a wide glyph in a 1-cell row
        rows.push_back({start, end});
        i = next;
    }
    return rows;
}

int rowWidth(std::span<const Glyph> glyphs, Row row) {
    int cells = 0;
    for (std::size_t i = row.begin; i < row.end; ++i) cells += glyphs[i].width;
    return cells;
}

// ---- Geometry ----

std::vector<int> distribute(int total, std::span<const Share> items) {
    // Fixed sizes are taken first; each proportional item then gets left * proportion /
    // proportions of what is still left, so the last one takes the rounding remainder. Example:
    // total 10, items fixed 3, proportion 1, proportion 2 gives 3, 7*1/3 = 2, then 5*2/2 = 5. When
    // fixed sizes exceed the total, proportional items get 0 and the fixed ones keep their sizes.
    int left = total;
    int proportions = 0;
    for (const auto& item : items) {
        if (item.fixedSize > 0) {
            left -= item.fixedSize;
        } else {
            proportions += item.proportion;
        }
    }
    std::vector<int> sizes;
    for (const auto& item : items) {
        int size = item.fixedSize;
        if (size <= 0) {
            size = 0;
            if (proportions > 0 && left > 0) {
                size = left * item.proportion / proportions;
                left -= size;
                proportions -= item.proportion;
            }
        }
        sizes.push_back(std::max(size, 0));
    }
    return sizes;
}

// ---- Widgets ----

void Widget::draw(Canvas& canvas, Rect area) {
    // Borders are drawn doubled while the widget has focus. The title is shaped without tags, only
    // its first wrapped row is kept and it is centred on the top edge: width 20 and a 4-cell title
    // start at x + 1 + (18 - 4) / 2 = x + 8. The content goes into what contentArea leaves.
    if (area.width <= 0 || area.height <= 0) return;
    canvas.fill(area, background_);
    if (border_) {
        // Inclusive edges; the straight lines run between the corners and the corners are drawn
        // last over them.
        const int right = area.x + area.width - 1;
        const int bottom = area.y + area.height - 1;
        const Color bg = background_;
        for (int x = area.x + 1; x < right; ++x) {
            canvas.border(x, area.y, BorderPart::Horizontal, focused_, borderColor_, bg);
            canvas.border(x, bottom, BorderPart::Horizontal, focused_, borderColor_, bg);
        }
        for (int y = area.y + 1; y < bottom; ++y) {
            canvas.border(area.x, y, BorderPart::Vertical, focused_, borderColor_, bg);
            canvas.border(right, y, BorderPart::Vertical, focused_, borderColor_, bg);
        }
        canvas.border(area.x, area.y, BorderPart::TopLeft, focused_, borderColor_, bg);
        canvas.border(right, area.y, BorderPart::TopRight, focused_, borderColor_, bg);
        canvas.border(area.x, bottom, BorderPart::BottomLeft, focused_, borderColor_, bg);
        canvas.border(right, bottom, BorderPart::BottomRight, focused_, borderColor_, bg);
        if (!title_.empty() && area.width > 2) {
            Color color = titleColor_;
            ShapedText shaped = shapeLine(title_, color, false);
            const auto rows = wrapGlyphs(shaped.glyphs, area.width - 2);
            if (!rows.empty()) {
                ShapedText first = slice(shaped, rows.front(), titleColor_);
                drawShaped(canvas, area.x + 1 + (area.width - 2 - cellsOf(first)) / 2, area.y, first, bg);
            }
        }
    }
    const Rect content = contentArea(area);
    if (content.width > 0 && content.height > 0) drawContent(canvas, content);
}

// `focus` marks the item focusTarget prefers.
void Flex::addItem(Widget* widget, int fixedSize, int proportion, bool focus) {
    items_.push_back({widget, {fixedSize, proportion}, focus});
}

std::vector<Rect> Flex::layout(Rect area) const { return layoutContent(contentArea(area)); }

// Sizes run along the direction and each child gets the full cross size; positions accumulate so
// children touch with no gap.
std::vector<Rect> Flex::layoutContent(Rect content) const {
    std::vector<Share> shares;
    for (const auto& item : items_) shares.push_back(item.share);
    const bool column = direction_ == Direction::Column;
    const auto sizes = distribute(column ? content.height : content.width, shares);
    std::vector<Rect> rects;
    int at = column ? content.y : content.x;
    for (int size : sizes) {
        if (column) {
            rects.push_back({content.x, at, content.width, size});
        } else {
            rects.push_back({at, content.y, size, content.height});
        }
        at += size;
    }
    return rects;
}

// The first flagged item wins: if it is a Flex with a target of its own, that target, otherwise
// the item itself. With no flagged item, the first nested Flex that has a target is used; null
// means nothing takes keys.
Widget* Flex::focusTarget() const {
    for (const auto& item : items_) {
        if (!item.focus) continue;
        if (auto* inner = dynamic_cast<Flex*>(item.widget)) {
            if (Widget* target = inner->focusTarget()) return target;
        }
        return item.widget;
    }
    for (const auto& item : items_) {
        if (auto* inner = dynamic_cast<Flex*>(item.widget)) {
            if (Widget* target = inner->focusTarget()) return target;
        }
    }
    return nullptr;
}

// A negative width or height after clipping makes Widget::draw return at once.
void Flex::drawContent(Canvas& canvas, Rect content) {
    const auto rects = layoutContent(content);
    const int right = content.x + content.width;
    const int bottom = content.y + content.height;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        // Items that do not fit are cut at the flex's edge.
        Rect r = rects[i];
        r.width = std::min(r.width, right - r.x);
        r.height = std::min(r.height, bottom - r.y);
        items_[i].widget->draw(canvas, r);
    }
}

// The handler runs after the lock is released, so it is never called with textLock_ held.
void TextView::setText(std::string_view text) {
    {
        std::lock_guard lock(textLock_);
        lines_.clear();
        partial_ = false;
        color_ = Color{};
        bytes_ = 0;
        appendLocked(text);
    }
    if (changed_) changed_();
}

// Called from the network thread by receiveLines as well as from the UI thread.
void TextView::append(std::string_view text) {
    {
        std::lock_guard lock(textLock_);
        appendLocked(text);
    }
    if (changed_) changed_();
}

// Not locked: it must be set before another thread can append, as RunChatUI does before starting
// receiveLines.
void TextView::setChangedHandler(std::function<void()> handler) { changed_ = std::move(handler); }

// Splits at '\n'; `partial_` means the last stored line is still open, so text without a newline
// joins it ("a\nb" then "c\n" stores "a" and "bc"). On each newline with tags on, the finished
// line is shaped only to learn its closing colour, which becomes the next line's start. `bytes_`
// counts text without newlines.
void TextView::appendLocked(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t newline = text.find('\n', at);
        const std::string_view piece = text.substr(at, newline == std::string_view::npos ? std::string_view::npos
                                                                                         : newline - at);
        if (!partial_) {
            lines_.push_back({std::string(piece), color_});
            partial_ = true;
        } else {
            lines_.back().text.append(piece);
        }
        bytes_ += piece.size();
        if (newline == std::string_view::npos) break;
        if (tags_) {
            Color end = lines_.back().start;
            shapeLine(lines_.back().text, end, true);
            color_ = end;
        }
        partial_ = false;
        at = newline + 1;
    }
    // Oldest lines go first until both bounds hold, but one line always stays, even if it alone
    // exceeds MAX_BYTES.
    while ((lines_.size() > MAX_LINES || bytes_ > MAX_BYTES) && lines_.size() > 1) {
        bytes_ -= lines_.front().text.size();
        lines_.pop_front();
    }
}

// Rows are shaped and wrapped afresh on every call under the lock, and copies are returned so
// drawing needs no lock. Centred rows get half the spare cells as indent.
std::vector<TextView::Line> TextView::visibleLines(int width, int height) const {
    std::vector<Line> shown;
    if (width < 1 || height < 1) return shown;
    std::lock_guard lock(textLock_);
    auto rowsOf = [&](const Stored& stored, std::vector<Line>& into) {
        Color color = stored.start;
        const ShapedText shaped = shapeLine(stored.text, color, tags_);
        for (const Row& row : wrapGlyphs(shaped.glyphs, width)) {
            Line line{slice(shaped, row, textColor_), 0};
            if (align_ == Align::Center) line.indent = (width - cellsOf(line.shaped)) / 2;
            into.push_back(std::move(line));
        }
    };
    const auto limit = static_cast<std::size_t>(height);
    // Example with height 3, where the last two stored lines wrap to two rows each: both rows of
    // the last line are taken, then the second row of the one before, and the reversal puts them
    // back in reading order.
    if (followNewest_) {
        // Only the newest lines can show: wrap from the end until full.
        std::vector<Line> reversed;
        for (auto it = lines_.rbegin(); it != lines_.rend() && reversed.size() < limit; ++it) {
            std::vector<Line> rows;
            rowsOf(*it, rows);
            for (auto r = rows.rbegin(); r != rows.rend() && reversed.size() < limit; ++r) {
                reversed.push_back(std::move(*r));
            }
        }
        shown.assign(std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
    } else {
        for (const auto& stored : lines_) {
            if (shown.size() >= limit) break;
            rowsOf(stored, shown);
        }
        // The last line may have wrapped past the height; its extra rows are cut.
        if (shown.size() > limit) shown.resize(limit);
    }
    return shown;
}

void TextView::drawContent(Canvas& canvas, Rect area) {
    int y = area.y;
    for (const auto& line : visibleLines(area.width, area.height)) {
        drawShaped(canvas, area.x + line.indent, y++, line.shaped, background());
    }
}

// `cursor_` is a byte offset into `text_`; it moves past the inserted bytes, so a mark typed after
// its base stays in the same glyph.
void LineEditor::insert(char32_t rune) {
    std::string bytes;
    encode(rune, bytes);
    text_.insert(cursor_, bytes);
    cursor_ += bytes.size();
}

// Removes the whole glyph before the cursor, base and marks together.
void LineEditor::backspace() {
    if (cursor_ == 0) return;
    const std::size_t start = previousBoundary(text_, cursor_);
    text_.erase(start, cursor_ - start);
    cursor_ = start;
}

void LineEditor::deleteForward() {
    if (cursor_ >= text_.size()) return;
    text_.erase(cursor_, nextBoundary(text_, cursor_) - cursor_);
}

void LineEditor::left() {
    if (cursor_ > 0) cursor_ = previousBoundary(text_, cursor_);
}

// At the end nextBoundary returns the size, so the cursor stays put.
void LineEditor::right() { cursor_ = nextBoundary(text_, cursor_); }

void LineEditor::clear() {
    text_.clear();
    cursor_ = scroll_ = 0;
}

// `scroll_` is the byte offset of the first shown glyph and persists between calls so the text
// does not jump. It is clamped to the cursor, snapped to a glyph start, raised until the text
// before the cursor plus one cursor cell fits, then lowered while the whole tail still fits.
// Example: width 5, "abcdefgh", cursor at 8: earliest becomes 4, the tail from 3 needs 6 cells, so
// "efgh" shows with the cursor in column 4.
LineEditor::View LineEditor::view(int width) {
    View out;
    if (width < 1) return out;
    // Cells of the glyph that starts at `at` (which ends at `next`).
    auto cellsAt = [this](std::size_t at, std::size_t next) {
        Color unused;
        // Widths are measured the way the text is drawn, so an invalid byte counts as the four
        // cells of its escape.
        return cellsOf(shapeLine(std::string_view(text_).substr(at, next - at), unused, false));
    };
    // Every step below looks at no more than a field's width of text, so a
    // very long line costs no more per key than a short one.
    scroll_ = std::min(scroll_, cursor_);
    if (scroll_ > 0) scroll_ = previousBoundary(text_, nextBoundary(text_, scroll_));
    // The cursor needs a cell of its own after the text before it.
    std::size_t earliest = cursor_;
    for (int used = 0; earliest > 0;) {
        const std::size_t before = previousBoundary(text_, earliest);
        used += cellsAt(before, earliest);
        if (used + 1 > width) break;
        earliest = before;
    }
    scroll_ = std::max(scroll_, earliest);
    // Show more of the start when the end leaves room.
    auto fitsFrom = [&](std::size_t from) {
        int used = 1;
        for (std::size_t at = from; at < text_.size();) {
            const std::size_t next = nextBoundary(text_, at);
            used += cellsAt(at, next);
            if (used > width) return false;
            at = next;
        }
        return true;
    };
    while (scroll_ > 0 && fitsFrom(previousBoundary(text_, scroll_))) scroll_ = previousBoundary(text_, scroll_);

    for (std::size_t at = scroll_; at < text_.size();) {
        const std::size_t next = nextBoundary(text_, at);
        const int cells = cellsAt(at, next);
        // Counted before the width check so the column stays right even when the loop stops early.
        if (at < cursor_) out.cursorColumn += cells;
        if (out.cells + cells > width) break;
        out.cells += cells;
        out.text.append(text_, at, next - at);
        at = next;
    }
    return out;
}

// Returns whether the key was used. Enter, Escape, Tab and Backtab change nothing here; the done
// handler decides, and RunChatUI clears the field itself after a send.
bool InputField::handleKey(const Key& key) {
    switch (key.kind) {
    case Key::Kind::Rune:
        if (runeWidth(key.rune) < 0) return false;
        editor_.insert(key.rune);
        return true;
    case Key::Kind::Backspace: editor_.backspace(); return true;
    case Key::Kind::Delete: editor_.deleteForward(); return true;
    case Key::Kind::Left: editor_.left(); return true;
    case Key::Kind::Right: editor_.right(); return true;
    case Key::Kind::Home: editor_.home(); return true;
    case Key::Kind::End: editor_.end(); return true;
    case Key::Kind::Enter:
    case Key::Kind::Escape:
    case Key::Kind::Tab:
    case Key::Kind::Backtab:
        if (done_) done_(key.kind);
        return true;
    default:
        return false;
    }
}

// Only the label's first row is drawn and the field takes the rest of the first line; the cursor
// is kept on the field's last cell at most.
void InputField::drawContent(Canvas& canvas, Rect area) {
    Color color = textColor_;
    ShapedText label = shapeLine(label_, color, false);
    const auto labelRows = wrapGlyphs(label.glyphs, area.width);
    int labelCells = 0;
    if (!labelRows.empty()) {
        ShapedText shown = slice(label, labelRows.front(), textColor_);
        labelCells = cellsOf(shown);
        drawShaped(canvas, area.x, area.y, shown, background());
    }
    const Rect field{area.x + labelCells, area.y, area.width - labelCells, 1};
    if (field.width <= 0) return;
    canvas.fill(field, fieldBackground_);
    const LineEditor::View view = editor_.view(field.width);
    canvas.text(field.x, field.y, view.text, view.cells, textColor_, fieldBackground_);
    if (focused_) canvas.cursor(field.x + std::min(view.cursorColumn, field.width - 1), field.y);
}

// ---- The event loop ----

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// `fd_` is negative when eventfd failed.
Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}

// Called from any thread; the empty branch only discards write's result.
void Wakeup::wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the loop.
    if (::write(fd_, &one, sizeof one) < 0) {
    }
}

// Without EFD_SEMAPHORE one read resets the counter to zero, so many wakes cost one loop turn; the
// descriptor is nonblocking, so an empty counter does not block.
void Wakeup::drain() {
    std::uint64_t count;
    if (::read(fd_, &count, sizeof count) < 0) {
    }
}

// The terminal as a canvas: ncursesw on standard input and output.
class Application::Terminal : public Canvas {
public:
    // Also undoes an open that failed after newterm.
    ~Terminal() override { close(); }

    // Checks that need no undoing come first; the locale must be set before newterm for wide
    // characters to work.
    net::Error open() {
        if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
            return net::Error::message("standard input and output are not a terminal");
        }
        const char* term = std::getenv("TERM");
        if (!term || !*term) return net::Error::message("TERM is not set");
        useUtf8Locale();
        // newterm returns null on failure where initscr would exit, so the error can be reported.
        screen_ = ::newterm(term, stdout, stdin);
        if (!screen_) return net::Error::message("unknown terminal type \"" + cli::printable(term) + "\"");
        ::set_term(screen_);
        // ncurses learns of a new size from SIGWINCH, and only a signal that
        // interrupts our wait makes us look. One that came while we drew
        // would be noticed at the next key or message only, so it is let in
        // during the wait alone (waitMask()).
        sigset_t winch;
        sigemptyset(&winch);
        sigaddset(&winch, SIGWINCH);
        ::pthread_sigmask(SIG_BLOCK, &winch, &savedMask_);
        waitMask_ = savedMask_;
        sigdelset(&waitMask_, SIGWINCH);
        masked_ = true;
        // tigetstr gives null for an absent capability and (char*)-1 for one that is not a string.
        const char* cup = ::tigetstr(const_cast<char*>("cup"));
        if (!cup || cup == reinterpret_cast<const char*>(-1)) {
            close();
            return net::Error::message("the terminal \"" + cli::printable(term) + "\" cannot move its cursor");
        }
        // Ctrl-C must reach us as a key, and Enter as a carriage return.
        ::raw();
        ::noecho();
        ::nonl();
        ::keypad(stdscr, TRUE);
        ::nodelay(stdscr, TRUE);
        ::set_escdelay(25);
        setUpColors();
        return {};
    }

    // Safe to call twice: screen_ is cleared, and the mask is restored only if open set it.
    void close() {
        if (!screen_) return;
        ::endwin();
        ::delscreen(screen_);
        screen_ = nullptr;
        if (masked_) ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        masked_ = false;
    }

    // The signal mask to wait with: the thread's own, SIGWINCH let in.
    const sigset_t& waitMask() const { return waitMask_; }

    // The next key, if one is waiting; `resized` is set for a new size.
    std::optional<Key> readKey(bool& resized) {
        // Unlisted function keys and controls keep the Key's default kind. A resize sets `resized`
        // and still returns a key.
        wint_t ch = 0;
        const int status = ::wget_wch(stdscr, &ch);
        if (status == ERR) return std::nullopt;
        Key key;
        if (status == KEY_CODE_YES) {
            switch (ch) {
            case KEY_RESIZE: resized = true; break;
            case KEY_BACKSPACE: key.kind = Key::Kind::Backspace; break;
            case KEY_DC: key.kind = Key::Kind::Delete; break;
            case KEY_LEFT: key.kind = Key::Kind::Left; break;
            case KEY_RIGHT: key.kind = Key::Kind::Right; break;
            case KEY_HOME: key.kind = Key::Kind::Home; break;
            case KEY_END: key.kind = Key::Kind::End; break;
            case KEY_ENTER: key.kind = Key::Kind::Enter; break;
            case KEY_BTAB: key.kind = Key::Kind::Backtab; break;
            default: break;
            }
            return key;
        }
        switch (ch) {
        // In raw mode Ctrl-C arrives as byte 3 instead of raising SIGINT.
        case 3: key.kind = Key::Kind::CtrlC; break;
        case '\r':
        case '\n': key.kind = Key::Kind::Enter; break;
        case 27: key.kind = Key::Kind::Escape; break;
        case '\t': key.kind = Key::Kind::Tab; break;
        case 8:
        case 127: key.kind = Key::Kind::Backspace; break;
        default:
            if (!isControl(static_cast<char32_t>(ch))) {
                key.kind = Key::Kind::Rune;
                key.rune = static_cast<char32_t>(ch);
            }
        }
        return key;
    }

    // With no cursor request in a frame, endFrame hides the cursor.
    void beginFrame() { cursor_.reset(); }

    // The cursor is placed after all drawing, which moves ncurses' own cursor.
    void endFrame() {
        if (cursor_) {
            ::wmove(stdscr, cursor_->second, cursor_->first);
            ::curs_set(1);
        } else {
            ::curs_set(0);
        }
        ::wrefresh(stdscr);
    }

    // ncurses updates COLS and LINES when it handles a resize.
    int width() const override { return COLS; }
    int height() const override { return LINES; }

    // Clipped to the screen row by row.
    void fill(Rect area, Color background) override {
        cchar_t blank = cell(L' ', A_NORMAL, Color::palette(15), background);
        for (int y = std::max(area.y, 0); y < std::min(area.y + area.height, LINES); ++y) {
            const int x = std::max(area.x, 0);
            const int n = std::min(area.x + area.width, COLS) - x;
            if (n > 0) ::mvwhline_set(stdscr, y, x, &blank, n);
        }
    }

    // A run that would cross the right edge is dropped whole, so a wide glyph is never split. The
    // pair goes through the opts pointer, which allows pair numbers past a short, and the default
    // pair is restored afterwards.
    void text(int x, int y, std::string_view utf8, int cells, Color fg, Color bg) override {
        if (utf8.empty() || y < 0 || y >= LINES || x < 0 || x + cells > COLS) return;
        int pair = pairFor(fg, bg);
        ::wattr_set(stdscr, A_NORMAL, 0, &pair);
        ::mvwaddnstr(stdscr, y, x, utf8.data(), static_cast<int>(utf8.size()));
        int none = 0;
        ::wattr_set(stdscr, A_NORMAL, 0, &none);
    }

    // Takes the character of ncurses' line-drawing cell and redraws it with this border's colours.
    void border(int x, int y, BorderPart part, bool doubled, Color fg, Color bg) override {
        if (x < 0 || y < 0 || x >= COLS || y >= LINES) return;
        const cchar_t* base = nullptr;
        switch (part) {
        case BorderPart::Horizontal: base = doubled ? WACS_D_HLINE : WACS_HLINE; break;
        case BorderPart::Vertical: base = doubled ? WACS_D_VLINE : WACS_VLINE; break;
        case BorderPart::TopLeft: base = doubled ? WACS_D_ULCORNER : WACS_ULCORNER; break;
        case BorderPart::TopRight: base = doubled ? WACS_D_URCORNER : WACS_URCORNER; break;
        case BorderPart::BottomLeft: base = doubled ? WACS_D_LLCORNER : WACS_LLCORNER; break;
        case BorderPart::BottomRight: base = doubled ? WACS_D_LRCORNER : WACS_LRCORNER; break;
        }
        wchar_t wch[CCHARW_MAX + 1] = {};
        attr_t attrs = 0;
        short unusedPair = 0;
        ::getcchar(base, wch, &attrs, &unusedPair, nullptr);
        cchar_t c = cell(wch[0], attrs, fg, bg);
        ::mvwadd_wch(stdscr, y, x, &c);
    }

    // Only recorded; endFrame places it.
    void cursor(int x, int y) override { cursor_ = {x, y}; }

private:
    static void useUtf8Locale() {
        // Text on the wire is UTF-8, so the window speaks it even where the
        // locale names another character set.
        std::setlocale(LC_CTYPE, "");
        if (std::strcmp(::nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    }

    // Direct colour means at least 2^24 colours. Otherwise, on a terminal that can redefine
    // colours, the last slot (255 of 256) becomes BG_COLOR; the scale maps 0xff to (255000 + 127)
    // / 255 = 1000 and 0x80 to 502.
    void setUpColors() {
        if (!::has_colors()) return;
        ::start_color();
        ::use_default_colors();
        support_.colors = COLORS;
        support_.direct = COLORS >= 0x1000000;
        if (!support_.direct && COLORS > 16 && ::can_change_color()) {
            // The background gets a palette slot of its own; ncurses puts the
            // terminal's colours back when it ends.
            const std::uint32_t rgb = BG_COLOR.value;
            support_.redefinedSlot = std::min(COLORS, 256) - 1;
            support_.redefinedRgb = rgb;
            // ncurses takes 0..1000 per channel; rounding keeps 8 bits exact.
            auto scale = [](std::uint32_t v) { return static_cast<short>(((v & 0xff) * 1000 + 127) / 255); };
            ::init_color(static_cast<short>(support_.redefinedSlot), scale(rgb >> 16), scale(rgb >> 8), scale(rgb));
        }
    }

    // alloc_pair finds or makes a pair for this foreground and background; when it cannot, the
    // default pair 0 is used.
    int pairFor(Color fg, Color bg) {
        if (support_.colors <= 0) return 0;
        const int pair = ::alloc_pair(terminalColor(fg, support_), terminalColor(bg, support_));
        return pair < 0 ? 0 : pair;
    }

    cchar_t cell(wchar_t ch, attr_t attrs, Color fg, Color bg) {
        const wchar_t text[2] = {ch, L'\0'};
        int pair = pairFor(fg, bg);
        cchar_t c;
        ::setcchar(&c, text, attrs, 0, &pair);
        return c;
    }

    // Null when the screen is closed.
    SCREEN* screen_ = nullptr;
    // The thread's mask before open, put back by close.
    sigset_t savedMask_{};
    sigset_t waitMask_{};
    bool masked_ = false;
    ColorSupport support_;
    // Column and row for the cursor in the frame being drawn.
    std::optional<std::pair<int, int>> cursor_;
};

// Shared so handlers and other threads can wake the loop.
Application::Application() : wakeup_(std::make_shared<Wakeup>()) {}
Application::~Application() = default;

// The first frame is drawn before the first wait so the window shows at once; the loop ends on
// Ctrl-C or a failure, which pollOnce stores in failure_.
net::Error Application::run() {
    if (!root_) return net::Error::message("nothing to show");
    terminal_ = std::make_unique<Terminal>();
    if (net::Error e = terminal_->open()) {
        terminal_.reset();
        return e;
    }
    if (Widget* target = root_->focusTarget()) target->setFocused(true);
    stopped_ = false;
    failure_ = {};
    draw();
    while (!stopped_ && pollOnce(false)) {
    }
    terminal_->close();
    terminal_.reset();
    return failure_;
}

// Run from inside a key handler: keys are held instead of dispatched so the handler is not entered
// again, while Ctrl-C still stops. False means a stop or a terminal failure.
bool Application::waitUntil(const std::function<bool()>& ready) {
    while (!ready()) {
        if (stopped_ || !pollOnce(true)) return false;
    }
    return !stopped_;
}

// The focus target is looked up for each key.
void Application::dispatch(const Key& key) {
    if (key.kind == Key::Kind::CtrlC) {
        stopped_ = true;
        return;
    }
    if (Widget* target = root_->focusTarget()) target->handleKey(key);
}

// The whole tree is drawn every frame; wrefresh sends only changed cells.
void Application::draw() {
    terminal_->beginFrame();
    root_->draw(*terminal_, Rect{0, 0, terminal_->width(), terminal_->height()});
    terminal_->endFrame();
}

bool Application::pollOnce(bool holdKeys) {
    if (!holdKeys) {
        // Keys held during a waitUntil are replayed in order before new input.
        while (!heldKeys_.empty() && !stopped_) {
            const Key key = heldKeys_.front();
            heldKeys_.pop_front();
            dispatch(key);
        }
        if (stopped_) return true;
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeup_->fd(), POLLIN, 0}};
    // ncurses may hold the rest of a key sequence already read: look first.
    bool resized = false;
    // With nothing ready, ppoll waits with SIGWINCH let in for the wait alone; EINTR is the usual
    // resize.
    if (::poll(fds, 2, 0) == 0) {
        const int r = ::ppoll(fds, 2, nullptr, &terminal_->waitMask());
        if (r < 0 && errno != EINTR) {
            failure_ = net::Error::message(std::string("terminal: ") + std::strerror(errno));
            return false;
        }
    }
    // Drained before reading, so a wake after this point makes the next wait return.
    if (fds[1].revents & POLLIN) wakeup_->drain();
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        failure_ = net::Error::message("the terminal has gone");
        return false;
    }
    // A resize arrives as a signal that interrupts the poll, then as a key.
    while (auto key = terminal_->readKey(resized)) {
        if (key->kind == Key::Kind::CtrlC) {
            stopped_ = true;
            return true;
        }
        if (key->kind == Key::Kind::Other) continue;
        if (holdKeys) {
            heldKeys_.push_back(*key);
        } else {
            dispatch(*key);
            if (stopped_) return true;
        }
    }
    // Redrawn each turn, including after a wake for new chat text.
    draw();
    return true;
}

}  // namespace ui

// ---- The chat window ----

namespace {

// Shared by the sending coroutine and the UI thread, which polls `done` in waitUntil.
struct SendOutcome {
    std::mutex lock;  // guards done and error
    bool done = false;
    net::Error error;
};

// Writes one message and flushes it; runs on the connection's executor.
asio::awaitable<void> sendMessage(std::shared_ptr<net::Writer> writer, std::string line,
                                  std::shared_ptr<SendOutcome> outcome, std::shared_ptr<ui::Wakeup> wakeup) {
    // A write error skips the flush; the result is stored before the wake, so the UI sees it when
    // it looks.
    const net::IoResult put = co_await writer->write(std::string_view(line));
    net::Error error = put.error;
    if (!error) error = co_await writer->flush();
    {
        std::lock_guard lock(outcome->lock);
        outcome->done = true;
        outcome->error = error;
    }
    wakeup->wake();
}

// Shows every line from the relay until the stream ends. A line longer
// than the bound is shown in pieces, each a line of its own.
asio::awaitable<void> receiveLines(net::ConnectionPtr conn, std::shared_ptr<ui::TextView> chatArea) {
    // Each piece is closed with '\n' so TextView stores it as a line of its own; the chat area has
    // tags on, so colour tags in peer text are applied.
    net::Reader reader(conn);
    for (;;) {
        net::Result<std::string> line = co_await reader.readLinePiece(cli::MAX_LINE);
        if (!line) {
            // After our own close nobody is left to read the error.
            if (line.error().kind() != net::ErrorKind::EndOfStream && !conn->isClosed()) {
                chatArea->append(cli::format(READ_ERROR_LINE, line.error().text().c_str()));
            }
            co_return;
        }
        std::string& text = line.value();
        if (text.empty() || text.back() != '\n') text += '\n';
        chatArea->append(PEER_PREFIX + text);
    }
}

}  // namespace

// The title and input have fixed sizes and mainFlex takes the rest; inside it the code view is
// fixed at 20 and the chat takes the rest. Only the input is flagged, so focusTarget gives it the
// keys; chatArea is shared so receiveLines keeps it alive.
ChatWindow::ChatWindow(const std::string& code) {
    using namespace ui;
    flex.setBackground(BG_COLOR);
    flex.setBorder(true);
    flex.setBorderColor(ACCENT);

    title.setText(HEADING);
    title.setAlign(Align::Center);
    title.setTextColor(ACCENT);
    title.setBackground(BG_COLOR);

    codeView.setText(code);
    codeView.setAlign(Align::Center);
    codeView.setBorder(true);
    codeView.setTitle("Code");
    codeView.setTitleColor(ACCENT);
    codeView.setBackground(BG_COLOR);

    chatArea->setTags(true);
    chatArea->setFollowNewest(true);
    chatArea->setBorder(true);
    chatArea->setTitle("Chat");
    chatArea->setTitleColor(ACCENT);
    chatArea->setBackground(BG_COLOR);

    input.setLabel("> ");
    input.setBorder(true);
    input.setBackground(BG_COLOR);
    input.setFieldBackground(BG_COLOR);

    mainFlex.addItem(&codeView, 20, 1, false);
    mainFlex.addItem(chatArea.get(), 0, 1, false);
    mainFlex.setBackground(BG_COLOR);
    flex.addItem(&title, 1, 1, false);
    flex.addItem(&mainFlex, 0, 1, false);
    flex.addItem(&input, 3, 1, true);
}

// The changed handler is set before receiveLines starts, so no append misses its wake.
net::Error RunChatUI(net::ConnectionPtr conn, const std::string& code) {
    ui::Application app;
    ChatWindow window(code);
    std::shared_ptr<ui::Wakeup> wakeup = app.wakeup();
    window.chatArea->setChangedHandler([wakeup] { wakeup->wake(); });

    auto writer = std::make_shared<net::Writer>(conn);
    // Captures by reference; everything captured outlives app.run.
    window.input.setDoneHandler([&](ui::Key::Kind key) {
        if (key != ui::Key::Kind::Enter) return;
        const std::string text = window.input.text();
        if (text.empty()) return;
        auto outcome = std::make_shared<SendOutcome>();
        // One writer serves every send, and waitUntil returns only when the send is done or the
        // user stopped, so one send is in flight at a time; `outcome` stays alive through the
        // coroutine if the window closes first.
        net::spawn(conn->executor(), sendMessage(writer, text + "\n", outcome, wakeup));
        // A blocked write must not take Ctrl-C away from the user.
        const bool sent = app.waitUntil([&] {
            std::lock_guard lock(outcome->lock);
            return outcome->done;
        });
        // False means Ctrl-C: the window is closing, so the text is neither shown nor cleared.
        if (!sent) return;
        if (outcome->error) window.chatArea->append(cli::format(SEND_ERROR_LINE, outcome->error.text().c_str()));
        window.chatArea->append(YOU_PREFIX + text + "\n");
        window.input.clear();
    });

    // Lines are received on the network thread while the window runs here.
    net::spawn(conn->executor(), receiveLines(conn, window.chatArea));
    app.setRoot(&window.flex);
    return app.run();
}

}  // namespace clients
