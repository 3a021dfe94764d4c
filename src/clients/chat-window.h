// The chat window: a small widget layer of our own over ncursesw, and
// RunChatUI, which builds the chat window from it on a connected relay
// connection.
//
// Threads: only the thread that runs Application::run touches the terminal.
// Other threads append to a TextView (it guards its own text) and ask for a
// redraw through the application's Wakeup; everything else is the event
// loop's. Geometry and text logic (colours, tags, wrapping, layout, the
// input line) are plain values and functions, testable without a terminal.
#pragma once

#include "net/net.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace clients {

// Builds the chat window on `conn` (the code line already sent), shows
// `code` in its code box and runs until Ctrl-C. The connection's executor
// must be run by another thread for the whole call: the reader task and the
// sends run there. Every other thread must block SIGWINCH, which tells the
// window of a new terminal size and must reach the thread that waits for it.
// Returns an error when the window cannot start or the terminal fails; never
// closes `conn`.
net::Error RunChatUI(net::ConnectionPtr conn, const std::string& code);

namespace ui {

// ---- Colours ----

// A colour as the widgets name it: the widget's own default, a palette
// index, or an RGB value 0xRRGGBB.
struct Color {
    enum class Kind : std::uint8_t { Default, Palette, Rgb };
    Kind kind = Kind::Default;
    std::uint32_t value = 0;

    static constexpr Color palette(std::uint32_t index) { return {Kind::Palette, index}; }
    static constexpr Color rgb(std::uint32_t value) { return {Kind::Rgb, value}; }
    bool operator==(const Color&) const = default;
};

// The sixteen named palette colours ("aqua" is 14), plus "cyan", "magenta"
// and "grey"; "#rrggbb"; and "-" for the default colour. Letter case does
// not matter. Anything else is not a colour.
std::optional<Color> parseColor(std::string_view name);

// What the terminal can show.
struct ColorSupport {
    int colors = 0;                // 0: no colour at all
    bool direct = false;           // colour numbers are 0xRRGGBB (8 and above)
    int redefinedSlot = -1;        // a palette slot set to `redefinedRgb`
    std::uint32_t redefinedRgb = 0;
};
// The terminal's number for `color`: the nearest colour it can show, or -1
// (the terminal's own default) for Default and when there is no colour.
int terminalColor(Color color, const ColorSupport& support);
// The nearest of the first `colors` (at most 256) xterm palette colours.
int nearestPaletteColor(std::uint32_t rgb, int colors);

// ---- Text ----

// One character cell (or two, for a wide character) of shaped text: bytes
// [offset, offset + length) of ShapedText::text.
struct Glyph {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint8_t width = 1;  // 1 or 2 cells
    bool space = false;
    Color color;
};

struct ShapedText {
    std::string text;  // printable UTF-8 only
    std::vector<Glyph> glyphs;
};

// Turns one line of UTF-8 (no "\n") into glyphs. Control characters,
// invalid UTF-8 and characters the terminal cannot place are shown as
// "\xNN" for each byte; with `tags`, colour tags ("[red]", "[#ff8000]",
// "[-]") set `color` for what follows and are not shown, while bracketed
// text that is no colour is shown as typed. `color` is left as the line
// ends, so a tag carries over to the next line.
ShapedText shapeLine(std::string_view line, Color& color, bool tags);

// A row of a wrapped line: glyphs [begin, end).
struct Row {
    std::size_t begin = 0;
    std::size_t end = 0;
};
// Breaks `glyphs` into rows at most `width` cells wide, at spaces where it
// can (the spaces at a break are dropped) and inside a word longer than a
// row. An empty line is one empty row; a width below 1 gives no rows.
std::vector<Row> wrapGlyphs(std::span<const Glyph> glyphs, int width);
int rowWidth(std::span<const Glyph> glyphs, Row row);

// ---- Geometry ----

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    Rect inner() const { return {x + 1, y + 1, width - 2, height - 2}; }  // inside a border
    bool operator==(const Rect&) const = default;
};

// Splits `total` cells among items: fixed sizes first, then what is left
// in proportion to the proportions of the items whose fixed size is 0.
// Sizes never go below 0; items past the end are cut by the drawing.
struct Share {
    int fixedSize = 0;
    int proportion = 1;
};
std::vector<int> distribute(int total, std::span<const Share> items);

// ---- Drawing ----

enum class BorderPart { Horizontal, Vertical, TopLeft, TopRight, BottomLeft, BottomRight };

// Where widgets draw. Every call is clipped to the surface.
class Canvas {
public:
    virtual ~Canvas() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual void fill(Rect area, Color background) = 0;
    // Printable UTF-8 starting at column x; it takes `cells` columns.
    virtual void text(int x, int y, std::string_view utf8, int cells, Color fg, Color bg) = 0;
    virtual void border(int x, int y, BorderPart part, bool doubled, Color fg, Color bg) = 0;
    virtual void cursor(int x, int y) = 0;
};

enum class Align { Left, Center };

// The key a widget gets from the event loop.
struct Key {
    enum class Kind { Rune, Enter, Escape, Tab, Backtab, Backspace, Delete, Left, Right, Home, End, CtrlC, Other };
    Kind kind = Kind::Other;
    char32_t rune = 0;
};

// A rectangle with a background and an optional border with a centred
// title on its top edge.
class Widget {
public:
    virtual ~Widget() = default;
    // Draws into `area`; the widget's own content goes inside its border.
    void draw(Canvas& canvas, Rect area);
    virtual bool handleKey(const Key&) { return false; }
    virtual bool takesFocus() const { return false; }

    void setBorder(bool on) { border_ = on; }
    void setBorderColor(Color c) { borderColor_ = c; }
    void setTitle(std::string title) { title_ = std::move(title); }
    void setTitleColor(Color c) { titleColor_ = c; }
    void setBackground(Color c) { background_ = c; }
    void setFocused(bool on) { focused_ = on; }
    Color background() const { return background_; }
    // The part of `area` inside the border, if any.
    Rect contentArea(Rect area) const { return border_ ? area.inner() : area; }

protected:
    virtual void drawContent(Canvas& canvas, Rect area) = 0;
    bool focused_ = false;

private:
    bool border_ = false;
    Color borderColor_ = Color::palette(15);
    std::string title_;
    Color titleColor_ = Color::palette(15);
    Color background_;
};

// Items side by side (Row) or stacked (Column).
class Flex : public Widget {
public:
    enum class Direction { Row, Column };
    explicit Flex(Direction direction = Direction::Row) : direction_(direction) {}
    void addItem(Widget* widget, int fixedSize, int proportion, bool focus);
    // The outer rectangle of each item when the flex takes `area`.
    std::vector<Rect> layout(Rect area) const;
    // The first item that asked for the focus (searching inner flexes).
    Widget* focusTarget() const;

private:
    void drawContent(Canvas& canvas, Rect area) override;
    struct Item {
        Widget* widget;
        Share share;
        bool focus;
    };
    std::vector<Rect> layoutContent(Rect content) const;
    Direction direction_;
    std::vector<Item> items_;
};

// Read-only text with colour tags and word wrapping. Appending is safe from
// any thread; the change handler runs on the appending thread after each
// append. The view keeps its newest lines in sight, and forgets the oldest
// when it holds more than it could ever show (MAX_LINES or MAX_BYTES).
class TextView : public Widget {
public:
    static constexpr std::size_t MAX_LINES = 2000;
    static constexpr std::size_t MAX_BYTES = 4 << 20;

    void setText(std::string_view text);
    void append(std::string_view text);
    void setChangedHandler(std::function<void()> handler);
    void setTextColor(Color c) { textColor_ = c; }
    void setAlign(Align a) { align_ = a; }
    void setTags(bool on) { tags_ = on; }
    void setFollowNewest(bool on) { followNewest_ = on; }

    // One visible row: its glyphs, with Default colours already made the
    // view's text colour, and the column where it starts.
    struct Line {
        ShapedText shaped;
        int indent = 0;
    };
    // The rows shown in a content area `width` x `height`.
    std::vector<Line> visibleLines(int width, int height) const;

private:
    void drawContent(Canvas& canvas, Rect area) override;
    void appendLocked(std::string_view text);
    struct Stored {
        std::string text;
        Color start;  // the colour in effect where the line begins
    };
    mutable std::mutex textLock_;  // guards lines_, partial_, color_ and bytes_
    std::deque<Stored> lines_;     // the last one is open when partial_
    bool partial_ = false;
    Color color_;                  // in effect after the text so far
    std::size_t bytes_ = 0;
    std::function<void()> changed_;
    Color textColor_ = Color::palette(15);
    Align align_ = Align::Left;
    bool tags_ = false;
    bool followNewest_ = false;
};

// The editable text of a one-line field: UTF-8, a cursor between
// characters (a base character and the marks that combine with it move
// together), and a view that scrolls sideways to keep the cursor in sight.
class LineEditor {
public:
    void insert(char32_t rune);
    void backspace();
    void deleteForward();
    void left();
    void right();
    void home() { cursor_ = 0; }
    void end() { cursor_ = text_.size(); }
    void clear();
    const std::string& text() const { return text_; }
    std::size_t cursor() const { return cursor_; }  // a byte offset

    struct View {
        std::string text;  // what fits in the field
        int cells = 0;
        int cursorColumn = 0;
    };
    View view(int width);

private:
    std::string text_;
    std::size_t cursor_ = 0;
    std::size_t scroll_ = 0;  // byte offset of the first character shown
};

// A one-line input field with a label. Printable keys edit the text; Enter,
// Escape, Tab and Backtab go to the done handler.
class InputField : public Widget {
public:
    void setLabel(std::string label) { label_ = std::move(label); }
    void setFieldBackground(Color c) { fieldBackground_ = c; }
    void setTextColor(Color c) { textColor_ = c; }
    void setDoneHandler(std::function<void(Key::Kind)> handler) { done_ = std::move(handler); }
    const std::string& text() const { return editor_.text(); }
    void clear() { editor_.clear(); }
    bool handleKey(const Key& key) override;
    bool takesFocus() const override { return true; }

private:
    void drawContent(Canvas& canvas, Rect area) override;
    std::string label_;
    Color fieldBackground_;
    Color textColor_ = Color::palette(15);
    LineEditor editor_;
    std::function<void(Key::Kind)> done_;
};

// Wakes the event loop from any thread. It outlives the loop as long as a
// holder keeps it, so a late wake-up is harmless.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void wake();
    void drain();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The full-screen event loop over the terminal.
class Application {
public:
    Application();
    ~Application();
    void setRoot(Flex* root) { root_ = root; }
    // Takes the terminal, draws the root and handles keys until stop() or
    // Ctrl-C; then gives the terminal back. Fails when the terminal cannot
    // be used (not a terminal, TERM unset or unknown) or breaks.
    net::Error run();
    void stop() { stopped_ = true; }  // on the loop
    // Asks for a redraw; any thread.
    void requestRedraw() { wakeup_->wake(); }
    const std::shared_ptr<Wakeup>& wakeup() const { return wakeup_; }
    // On the loop only: keeps drawing and watching for Ctrl-C until `ready`
    // returns true (checked at every wake-up). Other keys wait and are
    // handled afterwards. False when the loop was stopped meanwhile.
    bool waitUntil(const std::function<bool()>& ready);

private:
    class Terminal;
    void draw();
    // Handles what is waiting; false once the terminal has failed.
    bool pollOnce(bool holdKeys);
    void dispatch(const Key& key);

    Flex* root_ = nullptr;
    std::shared_ptr<Wakeup> wakeup_;
    std::unique_ptr<Terminal> terminal_;
    std::deque<Key> heldKeys_;
    bool stopped_ = false;
    net::Error failure_;
};

}  // namespace ui

inline constexpr char HEADING[] = "velmora -by brek";
inline constexpr ui::Color BG_COLOR = ui::Color::rgb(0x282A36);
inline constexpr ui::Color ACCENT = ui::Color::palette(14);

// The chat window's widgets with their settings and layout; RunChatUI wires
// them to the connection and the event loop. `flex` is the root.
struct ChatWindow {
    explicit ChatWindow(const std::string& code);
    ChatWindow(const ChatWindow&) = delete;
    ChatWindow& operator=(const ChatWindow&) = delete;

    ui::Flex flex{ui::Flex::Direction::Column};
    ui::TextView title;
    ui::Flex mainFlex{ui::Flex::Direction::Row};
    ui::TextView codeView;
    // Shared with the reader task, which may outlive the window.
    std::shared_ptr<ui::TextView> chatArea = std::make_shared<ui::TextView>();
    ui::InputField input;
};

}  // namespace clients
