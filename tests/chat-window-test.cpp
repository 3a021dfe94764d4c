/*
 * Tests the chat client's terminal UI pieces, one behaviour per test: colour names and terminal
 * colour numbers, line shaping with colour tags and escaped bytes, word wrapping, size
 * distribution, whole-window drawing, the scrolling text view, the line editor and the input
 * field. Drawing is checked through GridCanvas, which records every cell, colour, background and
 * cursor position the window writes and fails the test on any cell outside the screen. A global
 * environment switches the character-type locale to UTF-8 before any test runs, because glyph
 * widths depend on it. The helpers wrapped and visibleText turn shaped or wrapped output back into
 * plain strings for comparison.
 */
#include "clients/chat-window.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

using clients::ui::Align;
using clients::ui::BorderPart;
using clients::ui::Color;
using clients::ui::ColorSupport;
using clients::ui::Glyph;
using clients::ui::Key;
using clients::ui::Rect;
using clients::ui::Share;

// Character widths come from the locale, as they do in the window.
class Utf8Locale : public ::testing::Environment {
public:
    // Runs once before the first test, so every width computed afterwards uses the UTF-8 character
    // table.
    void SetUp() override { std::setlocale(LC_CTYPE, "C.UTF-8"); }
};
// Google Test takes ownership of the environment; the variable exists only so that registration
// happens during static initialisation, before the tests start.
const auto* const utf8Locale = ::testing::AddGlobalTestEnvironment(new Utf8Locale);

// A screen in memory: one UTF-8 string and one colour per cell.
class GridCanvas : public clients::ui::Canvas {
public:
    // Every cell starts as one space with a default-constructed Color for both foreground and
    // background.
    GridCanvas(int width, int height)
        : width_(width), height_(height), cells_(static_cast<std::size_t>(width * height), " "),
          colors_(cells_.size()), backgrounds_(cells_.size()) {}

    int width() const override { return width_; }
    int height() const override { return height_; }
    // Cells are cleared to spaces with the default foreground; nothing is clipped here, so an area
    // reaching off the screen trips the bounds check in put.
    void fill(Rect area, Color background) override {
        for (int y = area.y; y < area.y + area.height; ++y) {
            for (int x = area.x; x < area.x + area.width; ++x) put(x, y, " ", {}, background);
        }
    }
    // The string is re-shaped with tags off, so the colour is never changed and each glyph's bytes
    // land in one cell. A width-2 glyph also writes an empty string to the next cell, so rows()
    // shows it once. The final check ties the window's cell count to the glyph widths, e.g. one
    // wide glyph plus "x" must be drawn as 3 cells.
    void text(int x, int y, std::string_view utf8, int cells, Color fg, Color bg) override {
        Color ignored;
        const auto shaped = clients::ui::shapeLine(utf8, ignored, false);
        int at = x;
        for (const auto& g : shaped.glyphs) {
            put(at, y, shaped.text.substr(g.offset, g.length), fg, bg);
            if (g.width == 2) put(at + 1, y, "", fg, bg);
            at += g.width;
        }
        EXPECT_EQ(at - x, cells) << utf8;
    }
    // Both tables are indexed by the integer value of BorderPart, so their entry order must follow
    // that enum: horizontal, vertical, then the four corners.
    void border(int x, int y, BorderPart part, bool doubled, Color fg, Color bg) override {
        static const char* single[] = {"─", "│", "┌", "┐", "└", "┘"};
        static const char* twice[] = {"═", "║", "╔", "╗", "╚", "╝"};
        put(x, y, (doubled ? twice : single)[static_cast<int>(part)], fg, bg);
    }
    // Only the latest position is kept; the initial -1,-1 shows whether the cursor was ever
    // placed.
    void cursor(int x, int y) override { cursor_ = {x, y}; }

    // Cells are joined with no separator; the empty strings behind wide glyphs keep each row equal
    // to the literal strings the tests expect.
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (int y = 0; y < height_; ++y) {
            std::string row;
            for (int x = 0; x < width_; ++x) row += cells_[index(x, y)];
            out.push_back(row);
        }
        return out;
    }
    Color color(int x, int y) const { return colors_[index(x, y)]; }
    Color background(int x, int y) const { return backgrounds_[index(x, y)]; }
    std::pair<int, int> cursorAt() const { return cursor_; }

private:
    std::size_t index(int x, int y) const { return static_cast<std::size_t>(y * width_ + x); }
    // ASSERT_TRUE returns from this void function on failure, so a cell off the screen is recorded
    // as a fatal failure and never indexes past the vectors.
    void put(int x, int y, std::string_view cell, Color fg, Color bg) {
        ASSERT_TRUE(x >= 0 && y >= 0 && x < width_ && y < height_) << "drawn outside at " << x << "," << y;
        cells_[index(x, y)] = std::string(cell);
        colors_[index(x, y)] = fg;
        backgrounds_[index(x, y)] = bg;
    }
    int width_;
    int height_;
    std::vector<std::string> cells_;
    std::vector<Color> colors_;
    std::vector<Color> backgrounds_;
    std::pair<int, int> cursor_{-1, -1};
};

// These match what parseColor returns for "red" and for "#00ff00".
constexpr Color RED = Color::palette(9);
constexpr Color GREEN = Color::rgb(0x00ff00);

// What a shaped line shows.
std::string shown(const clients::ui::ShapedText& shaped) { return shaped.text; }

// wrapGlyphs returns each row as a half-open range [begin, end) of glyph indices; a row is rebuilt
// by concatenating its glyphs' bytes. Width 0 gives no rows, so the result is empty.
std::vector<std::string> wrapped(std::string_view text, int width) {
    Color color;
    const auto shaped = clients::ui::shapeLine(text, color, false);
    std::vector<std::string> rows;
    for (const auto& row : clients::ui::wrapGlyphs(shaped.glyphs, width)) {
        std::string line;
        for (std::size_t i = row.begin; i < row.end; ++i) {
            line += shaped.text.substr(shaped.glyphs[i].offset, shaped.glyphs[i].length);
        }
        rows.push_back(line);
    }
    return rows;
}

// Names match without regard to case, "aqua" and "cyan" share a slot, "#" needs exactly six hex
// digits, and "-" alone means the default colour; every other string gives an empty optional.
TEST(ChatColors, NamesHexAndDefault) {
    struct Case {
        const char* name;
        std::optional<Color> want;
    };
    const Case cases[] = {
        {"red", Color::palette(9)},      {"RED", Color::palette(9)},       {"aqua", Color::palette(14)},
        {"cyan", Color::palette(14)},    {"maroon", Color::palette(1)},    {"white", Color::palette(15)},
        {"#ff8000", Color::rgb(0xff8000)}, {"#FF8000", Color::rgb(0xff8000)}, {"-", Color{}},
        {"#ff800", {}},                  {"#ff80000", {}},                 {"#gg0000", {}},
        {"redd", {}},                    {"", {}},                         {"re d", {}},
        {"--", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clients::ui::parseColor(c.name), c.want);
    }
}

// A result of -1 means the terminal's default colour. With 8 colours a bright palette entry falls
// back to its dim twin (14 becomes 6). In direct mode a palette colour comes back as its RGB
// value, except palette 0, which gives 0, and an RGB value small enough to read as a palette
// number (0x000003) is expected as 8 instead.
TEST(ChatColors, TerminalNumbersForWhatTheTerminalCanShow) {
    const Color background = clients::BG_COLOR;
    const ColorSupport none{};
    const ColorSupport eight{8};
    const ColorSupport sixteen{16};
    const ColorSupport palette{256};
    const ColorSupport direct{0x1000000, true};
    const ColorSupport redefinable{256, false, 255, 0x282A36};
    struct Case {
        const char* what;
        Color color;
        ColorSupport support;
        int want;
    };
    const Case cases[] = {
        {"no colours", Color::palette(14), none, -1},
        {"default", Color{}, palette, -1},
        {"accent, 256", Color::palette(14), palette, 14},
        {"accent, 8: its dim twin", Color::palette(14), eight, 6},
        {"background, 256: nearest grey", background, palette, 236},
        {"background, 16: black", background, sixteen, 0},
        {"background, direct", background, direct, 0x282A36},
        {"background, redefined slot", background, redefinable, 255},
        {"accent, direct: its RGB", Color::palette(14), direct, 0x00ffff},
        {"black, direct: palette 0", Color::palette(0), direct, 0},
        {"near black RGB, direct: above the palette numbers", Color::rgb(0x000003), direct, 8},
        {"orange, 256", Color::rgb(0xff8700), palette, 208},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clients::ui::terminalColor(c.color, c.support), c.want);
    }
}

// The colour argument is in-out: it holds the colour at the start of the line and is left at the
// colour in effect at its end. A tag counts only when the whole bracket content is a valid colour,
// so "[ red]", "[1]" and "[#12345]" stay as text, and in "[[red]]" only the inner tag is taken,
// leaving "[]".
TEST(ChatShape, ColourTagsAndTextThatOnlyLooksLikeOne) {
    struct Case {
        const char* line;
        const char* text;  // what is shown
        Color end;         // the colour in effect after the line
    };
    const Case cases[] = {
        {"[red]Error", "Error", RED},
        {"a[#00ff00]b", "ab", GREEN},
        {"[red]x[-]y", "xy", Color{}},
        {"[not a tag] [red", "[not a tag] [red", Color{}},
        {"[]x", "[]x", Color{}},
        {"[ red]", "[ red]", Color{}},
        {"see [1] and [blue]", "see [1] and ", Color::palette(12)},
        {"[[red]]", "[]", RED},
        {"[#12345]", "[#12345]", Color{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Color color;
        EXPECT_EQ(shown(clients::ui::shapeLine(c.line, color, true)), c.text);
        EXPECT_EQ(color, c.end);
    }
    // Without tag handling the brackets are plain text.
    Color color;
    EXPECT_EQ(shown(clients::ui::shapeLine("[red]x", color, false)), "[red]x");
    EXPECT_EQ(color, Color{});
}

// Each glyph keeps the colour current when it was read; the value passed in covers the glyphs
// before the first tag.
TEST(ChatShape, ColourOfEachGlyphFollowsTheTags) {
    Color color = RED;  // carried over from an earlier line
    const auto shaped = clients::ui::shapeLine("a[#00ff00]b[-]c", color, true);
    ASSERT_EQ(shaped.glyphs.size(), 3u);
    EXPECT_EQ(shaped.glyphs[0].color, RED);
    EXPECT_EQ(shaped.glyphs[1].color, GREEN);
    EXPECT_EQ(shaped.glyphs[2].color, Color{});
}

// Each C0 control byte, DEL, UTF-8 encoded C1 control and invalid or truncated sequence is shown
// as a backslash, "x" and two lowercase hex digits per byte, while valid multibyte text passes
// through unchanged.
TEST(ChatShape, ControlBytesAndBrokenUtf8AreShownAsEscapes) {
    struct Case {
        std::string line;
        std::string text;
    };
    const Case cases[] = {
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"bell\a", "bell\\x07"},
        {"tab\there", "tab\\x09here"},
        {"cr\r", "cr\\x0d"},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},  // C1 control in UTF-8
        {"bad\xff", "bad\\xff"},
        {"cut\xe2\x82", "cut\\xe2\\x82"},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Color color;
        EXPECT_EQ(shown(clients::ui::shapeLine(c.line, color, true)), c.text);
    }
    // An escape followed by a tag: the escape shows, the tag still colours.
    Color color;
    // Escaping the 0x1b byte does not swallow what follows: the tag right after it is still parsed
    // and sets the colour.
    EXPECT_EQ(shown(clients::ui::shapeLine("\x1b[red]x", color, true)), "\\x1bx");
    EXPECT_EQ(color, RED);
}

// A combining mark joins the glyph of its letter, so that glyph spans 1 + 2 = 3 bytes yet keeps
// width 1.
TEST(ChatShape, WideAndCombiningCharactersTakeTheirCells) {
    Color color;
    const auto shaped = clients::ui::shapeLine("\xe7\x95\x8c" "e\xcc\x81!", color, false);  // 界, e + acute, !
    ASSERT_EQ(shaped.glyphs.size(), 3u);
    EXPECT_EQ(shaped.glyphs[0].width, 2);
    EXPECT_EQ(shaped.glyphs[1].width, 1);
    EXPECT_EQ(shaped.glyphs[1].length, 3u);  // the mark rides on its letter
    EXPECT_EQ(shaped.glyphs[2].width, 1);
}

// Rows break at spaces, the spaces at a break are dropped, leading spaces are kept, and a word
// longer than the width is cut. In "a verylongword b" at width 5, the cut pieces "veryl" and
// "ongwo" are followed by "rd b", which fits in 4 cells. A glyph wider than the width gets a row
// of its own.
TEST(ChatWrap, BreaksAtSpacesAndInsideLongWords) {
    struct Case {
        const char* text;
        int width;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"hello world", 11, {"hello world"}},
        {"hello world", 10, {"hello", "world"}},
        {"hello world", 5, {"hello", "world"}},
        {"hello world", 6, {"hello", "world"}},
        {"ab   cd", 3, {"ab", "cd"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"a verylongword b", 5, {"a", "veryl", "ongwo", "rd b"}},
        {"   x", 10, {"   x"}},
        {"   ", 10, {"   "}},
        {"", 10, {""}},
        {"one two three", 0, {}},
        {"\xe7\x95\x8c\xe7\x95\x8c\xe7\x95\x8c", 3, {"\xe7\x95\x8c", "\xe7\x95\x8c", "\xe7\x95\x8c"}},
        {"\xe7\x95\x8c" "x", 1, {"\xe7\x95\x8c", "x"}},  // too wide for any row: alone on one
        {"Peer: hello there friend", 12, {"Peer: hello", "there friend"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.width));
        EXPECT_EQ(wrapped(c.text, c.width), c.want);
    }
}

// In each Share a nonzero first field is a fixed size taken first; a zero means a part of what
// remains, weighted by the second field. Ten cells at 1:2 give 3 and 7, at 1:1:1 give 3, 3 and 4,
// the remainder going to the last item. When the fixed sizes exceed the total, they are still
// given in full and the flexible item gets 0.
TEST(ChatLayout, FixedSizesFirstThenProportions) {
    struct Case {
        const char* what;
        int total;
        std::vector<Share> items;
        std::vector<int> want;
    };
    const Case cases[] = {
        {"code box and chat", 78, {{20, 1}, {0, 1}}, {20, 58}},
        {"heading, middle, input", 22, {{1, 1}, {0, 1}, {3, 1}}, {1, 18, 3}},
        {"too small: the middle gets nothing", 3, {{1, 1}, {0, 1}, {3, 1}}, {1, 0, 3}},
        {"proportions 1:2", 10, {{0, 1}, {0, 2}}, {3, 7}},
        {"rounding leaves nothing out", 10, {{0, 1}, {0, 1}, {0, 1}}, {3, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clients::ui::distribute(c.total, c.items), c.want);
    }
}

// The outer flex is laid out inside a one-cell border, giving 78x22 cells at (1,1), split 1/18/3
// rows; mainFlex then splits the middle band into 20 and 58 columns.
TEST(ChatLayout, WindowBoxesForATerminalSize) {
    clients::ChatWindow window("casa42");
    const Rect screen{0, 0, 80, 24};
    const auto outer = window.flex.layout(screen);
    ASSERT_EQ(outer.size(), 3u);
    EXPECT_EQ(outer[0], (Rect{1, 1, 78, 1}));   // heading: one row inside the border
    EXPECT_EQ(outer[1], (Rect{1, 2, 78, 18}));  // the middle band takes the rest
    EXPECT_EQ(outer[2], (Rect{1, 20, 78, 3}));  // input box: three rows
    const auto middle = window.mainFlex.layout(outer[1]);
    ASSERT_EQ(middle.size(), 2u);
    EXPECT_EQ(middle[0], (Rect{1, 2, 20, 18}));   // code box: 20 columns, border included
    EXPECT_EQ(middle[1], (Rect{21, 2, 58, 18}));  // the chat box: the rest of the width
}

// The whole window on a small screen, as the user sees it.
TEST(ChatWindowDrawing, SmallScreen) {
    // The input is focused so that drawing places the terminal cursor.
    clients::ChatWindow window("casa42");
    window.input.setFocused(true);
    window.chatArea->append("Peer: Waiting for peer to connect...\n");
    window.chatArea->append("[red]Error sending: broken\n");
    window.chatArea->append("You: hi\n");
    // Each code point is fed as its own Rune key event, as a terminal would deliver it.
    for (char32_t c : std::u32string(U"hola")) window.input.handleKey({Key::Kind::Rune, c});
    GridCanvas canvas(50, 12);
    window.flex.draw(canvas, {0, 0, 50, 12});
    const std::vector<std::string> want = {
        "┌────────────────────────────────────────────────┐",
        "│                velmora -by brek                │",
        "│┌───────Code───────┐┌───────────Chat───────────┐│",
        "││      casa42      ││Peer: Waiting for peer to ││",
        "││                  ││connect...                ││",
        "││                  ││Error sending: broken     ││",
        "││                  ││You: hi                   ││",
        "│└──────────────────┘└──────────────────────────┘│",
        "│╔══════════════════════════════════════════════╗│",
        "│║> hola                                        ║│",
        "│╚══════════════════════════════════════════════╝│",
        "└────────────────────────────────────────────────┘",
    };
    EXPECT_EQ(canvas.rows(), want);
    // Column 8 is just past "hola": border at 0, input border at 1, the "> " prompt at 2 and 3,
    // then four letters.
    EXPECT_EQ(canvas.cursorAt(), std::make_pair(8, 9));

    const Color accent = clients::ACCENT;
    const Color white = Color::palette(15);
    EXPECT_EQ(canvas.color(0, 0), accent);    // outer border
    EXPECT_EQ(canvas.color(17, 1), accent);   // heading
    EXPECT_EQ(canvas.color(9, 2), accent);    // "Code" title
    EXPECT_EQ(canvas.color(1, 2), white);     // inner borders keep the default
    EXPECT_EQ(canvas.color(8, 3), white);     // the code
    EXPECT_EQ(canvas.color(22, 3), white);    // a peer line
    EXPECT_EQ(canvas.color(22, 5), RED);      // the error line ...
    EXPECT_EQ(canvas.color(22, 6), RED);      // ... and everything after it
    // The points cover the outer border, heading, chat interior, input line and bottom-right
    // corner.
    for (auto [x, y] : {std::pair{0, 0}, {5, 1}, {30, 4}, {10, 9}, {49, 11}}) {
        EXPECT_EQ(canvas.background(x, y), clients::BG_COLOR) << x << "," << y;
    }
}

// The sizes include screens smaller than the borders themselves and a tall, narrow one; the only
// check is GridCanvas's bounds assertion.
TEST(ChatWindowDrawing, TinyScreensDrawInsideTheirBounds) {
    // GridCanvas fails the test on any cell drawn off the screen.
    for (auto [w, h] : {std::pair{1, 1}, {2, 2}, {5, 3}, {21, 4}, {30, 6}, {3, 40}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        clients::ChatWindow window("a-rather-long-pairing-code");
        window.chatArea->append("Peer: some words that wrap\n");
        GridCanvas canvas(w, h);
        window.flex.draw(canvas, {0, 0, w, h});
    }
}

// The 20-column code box leaves 18 inner columns, so the 26-letter code wraps after 18 letters and
// the remaining 8 are centred with (18 - 8) / 2 = 5 spaces each side. The chat box gets 60 - 2 -
// 20 = 38 columns, 36 inside its border.
TEST(ChatWindowDrawing, LongCodeWrapsInsideTheCodeBox) {
    clients::ChatWindow window("abcdefghijklmnopqrstuvwxyz");
    GridCanvas canvas(60, 12);
    window.flex.draw(canvas, {0, 0, 60, 12});
    const auto rows = canvas.rows();
    EXPECT_EQ(rows[3], "││abcdefghijklmnopqr││" + std::string(36, ' ') + "││");
    EXPECT_EQ(rows[4], "││     stuvwxyz     ││" + std::string(36, ' ') + "││");
}


// Each visible line carries an indent, used for alignment, which is written out as that many
// spaces before the shaped text.
std::vector<std::string> visibleText(const clients::ui::TextView& view, int width, int height) {
    std::vector<std::string> out;
    for (const auto& line : view.visibleLines(width, height)) {
        out.push_back(std::string(static_cast<std::size_t>(line.indent), ' ') + line.shaped.text);
    }
    return out;
}

// The changed handler fires once per append, 30 + 2 = 32 times, and an append without a newline
// extends the last line, so "open " and "end" become one line.
TEST(ChatArea, FollowsItsNewestLinesAcrossPartialAppends) {
    clients::ui::TextView view;
    view.setTags(true);
    view.setFollowNewest(true);
    int changes = 0;
    view.setChangedHandler([&] { ++changes; });
    for (int i = 1; i <= 30; ++i) view.append("line " + std::to_string(i) + "\n");
    view.append("open ");
    view.append("end");
    EXPECT_EQ(changes, 32);
    EXPECT_EQ(visibleText(view, 20, 3), (std::vector<std::string>{"line 29", "line 30", "open end"}));
    // Wrapped rows count against the height: only the tail of a long line shows.
    view.append(" and a few more words\n");
    // At width 10 the extended line wraps into three rows, filling the whole height.
    EXPECT_EQ(visibleText(view, 10, 3), (std::vector<std::string>{"open end", "and a few", "more words"}));
}

// A tag's colour carries into later appends; before any tag, glyphs take the view's text colour,
// palette 15.
TEST(ChatArea, ColourTagStaysInEffectForLaterAppends) {
    clients::ui::TextView view;
    view.setTags(true);
    view.setFollowNewest(true);
    view.append("Peer: before\n");
    view.append("[red]Error reading: EOF\n");
    view.append("You: after\n");
    const auto lines = view.visibleLines(40, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].shaped.glyphs.front().color, Color::palette(15));  // the view's text colour
    EXPECT_EQ(lines[1].shaped.text, "Error reading: EOF");
    EXPECT_EQ(lines[1].shaped.glyphs.front().color, RED);
    EXPECT_EQ(lines[2].shaped.glyphs.front().color, RED);
}

// Retention is bounded by both MAX_LINES and MAX_BYTES; 100 lines of 65536 bytes exceed the byte
// bound, yet the newest line is kept whole. The huge width and height make visibleLines return
// everything retained.
TEST(ChatArea, ForgetsTheOldestLinesBeyondWhatItCouldShow) {
    clients::ui::TextView view;
    view.setFollowNewest(true);
    view.append("[red]\n");
    for (std::size_t i = 0; i < clients::ui::TextView::MAX_LINES + 10; ++i) view.append("x\n");
    // A flood of long lines stays within the byte bound too.
    const std::string piece(65536, 'y');
    for (int i = 0; i < 100; ++i) view.append(piece + "\n");
    const auto lines = view.visibleLines(65536, 100000);
    std::size_t bytes = 0;
    for (const auto& line : lines) bytes += line.shaped.text.size();
    EXPECT_LE(lines.size(), clients::ui::TextView::MAX_LINES);
    EXPECT_LE(bytes, clients::ui::TextView::MAX_BYTES);
    EXPECT_EQ(lines.back().shaped.text, piece);
}

// Without following the newest lines the view shows its first rows. At width 9, "one two" (7
// cells) gets indent (9 - 7) / 2 = 1 and "three" (5 cells) gets (9 - 5) / 2 = 2.
TEST(ChatArea, CentredTextAndFirstLinesWhenNotFollowing) {
    clients::ui::TextView view;
    view.setAlign(Align::Center);
    view.setText("one two three four");
    EXPECT_EQ(visibleText(view, 9, 2), (std::vector<std::string>{" one two", "  three"}));
}

// The cursor is a byte offset but moves and deletes by whole characters; backspace at the start,
// left at the start, right at the end and delete at the end all leave text and cursor unchanged.
TEST(LineEditor, EditsUtf8ByCharacter) {
    clients::ui::LineEditor editor;
    for (char32_t c : std::u32string(U"caf\u00e9 \u754c")) editor.insert(c);
    EXPECT_EQ(editor.text(), "caf\xc3\xa9 \xe7\x95\x8c");
    editor.backspace();  // the wide character, all three bytes
    EXPECT_EQ(editor.text(), "caf\xc3\xa9 ");
    editor.left();
    editor.left();  // before the é
    editor.insert(U'X');
    EXPECT_EQ(editor.text(), "cafX\xc3\xa9 ");
    editor.deleteForward();
    EXPECT_EQ(editor.text(), "cafX ");
    editor.home();
    editor.insert(U'>');
    editor.end();
    editor.insert(U'!');
    EXPECT_EQ(editor.text(), ">cafX !");
    editor.home();
    editor.backspace();  // nothing before the start
    editor.left();
    EXPECT_EQ(editor.cursor(), 0u);
    editor.end();
    editor.right();
    editor.deleteForward();
    EXPECT_EQ(editor.text(), ">cafX !");
    // A combining mark moves and goes with its letter.
    editor.clear();
    for (char32_t c : std::u32string(U"e\u0301x")) editor.insert(c);
    editor.left();
    editor.left();
    EXPECT_EQ(editor.cursor(), 0u);
    editor.right();
    // One step right moves past the letter and its combining mark together: 1 + 2 = 3 bytes.
    EXPECT_EQ(editor.cursor(), 3u);
    editor.backspace();
    EXPECT_EQ(editor.text(), "x");
}

// view(width) returns the visible slice and the cursor's column within it. At the end of the text
// one cell is kept for the cursor, so width 5 shows four characters.
TEST(LineEditor, ViewScrollsToKeepTheCursorInSight) {
    clients::ui::LineEditor editor;
    for (char c : std::string("abcdefghij")) editor.insert(static_cast<char32_t>(c));
    auto view = editor.view(5);  // four characters and the cursor's cell
    EXPECT_EQ(view.text, "ghij");
    EXPECT_EQ(view.cursorColumn, 4);
    editor.home();
    view = editor.view(5);
    EXPECT_EQ(view.text, "abcde");
    EXPECT_EQ(view.cursorColumn, 0);
    // Seven steps right put the cursor before "h"; the view scrolls only as far as needed, so "h"
    // sits in the last column, 4.
    for (int i = 0; i < 7; ++i) editor.right();
    view = editor.view(5);
    EXPECT_EQ(view.text, "defgh");
    EXPECT_EQ(view.cursorColumn, 4);
    // Deleting at the end brings earlier text back into the room it leaves.
    editor.end();
    // Called only for its effect on the scroll position, with the result unused, so the deletions
    // below start from a view scrolled to the end.
    editor.view(5);
    for (int i = 0; i < 8; ++i) editor.backspace();
    view = editor.view(5);
    EXPECT_EQ(view.text, "ab");
    EXPECT_EQ(view.cursorColumn, 2);
    EXPECT_EQ(editor.view(0).text, "");
}

// Tab, Escape, Backtab and Enter end the input and reach the done handler in the order pressed;
// runes 0x1b and 0x9b are control code points and are not inserted, so only the space is typed.
TEST(InputField, OnlyEndingKeysReachTheDoneHandlerAndControlsAreNotTyped) {
    clients::ui::InputField input;
    std::vector<Key::Kind> ended;
    input.setDoneHandler([&](Key::Kind kind) { ended.push_back(kind); });
    for (Key::Kind kind : {Key::Kind::Tab, Key::Kind::Escape, Key::Kind::Backtab, Key::Kind::Enter}) {
        input.handleKey({kind, 0});
    }
    input.handleKey({Key::Kind::Rune, 0x1b});
    input.handleKey({Key::Kind::Rune, 0x9b});
    input.handleKey({Key::Kind::Rune, U' '});
    EXPECT_EQ(ended, (std::vector<Key::Kind>{Key::Kind::Tab, Key::Kind::Escape, Key::Kind::Backtab,
                                             Key::Kind::Enter}));
    EXPECT_EQ(input.text(), " ");
}

}  // namespace
