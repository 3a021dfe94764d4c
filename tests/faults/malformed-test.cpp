// Malformed conversations against the real relay binary: each one gets the
// relay's answer (often none) and a close, the relay prints what it should
// about it, leaves the drop-box as it should, and a well-formed transfer
// right after goes through byte for byte.
#include "faults/harness.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <functional>
#include <set>

namespace faults {
namespace {

const std::string WAITING = "Waiting for peer to connect...\n";
const std::string STARTED = "Chat session started!\n";
const std::string ERR = "ERR\n";
const std::string OK = "OK\n";

// What the client does once its bytes are out.
enum class Then {
    // The client closes its sending side, so the relay sees the request as complete; it then reads
    // until the relay closes or resets, and that ending must not be Open.
    Shut,   // ends its sending side and reads the answer until the relay closes
    // Only parks() sets this: the test reads exactly reply.size() bytes and leaves the connection
    // as it is.
    Stay,   // reads the answer while keeping its side open
    // The client waits until everything it sent has left before it resets, so the relay meets the
    // reset only after the whole request.
    Reset,  // reads `readBeforeReset` bytes, then resets
};

// One conversation and what must come of it.
struct Case {
    // A new case defaults to Shut, an empty expected reply, no console check, no download check
    // and no storage check. Each rvalue-qualified builder below sets one part and moves the case
    // on, so a whole case is built in one chained expression.
    Case(std::string n, std::string b) : name(std::move(n)), bytes(std::move(b)) {}

    // The relay answers `bytes` and closes.
    Case answers(std::string bytes) && {
        reply = std::move(bytes);
        return std::move(*this);
    }
    // The relay answers `bytes` and keeps the connection: a parked chat.
    Case parks(std::string bytes) && {
        // Stay together with parked: after the reply, the loop closes this client and sends a
        // partner with the same bytes to end the wait.
        reply = std::move(bytes);
        then = Then::Stay;
        parked = true;
        return std::move(*this);
    }
    // The client reads `n` bytes, then resets.
    Case resetsAfter(std::size_t n) && {
        // With n of zero the client resets without reading anything.
        then = Then::Reset;
        readBeforeReset = n;
        return std::move(*this);
    }
    Case logs(std::string line) && {
        logged = std::move(line);
        return std::move(*this);
    }
    // A download of `c` afterwards answers `answer` (ERR when none).
    Case leaves(std::string c, std::optional<std::string> answer = std::nullopt) && {
        // An empty code skips the download check. A code given without an answer expects the
        // relay's ERR reply.
        code = std::move(c);
        served = std::move(answer);
        return std::move(*this);
    }
    // The storage directory holds `file` with exactly `content`, or no
    // such file.
    Case stores(std::string file, std::optional<std::string> content) && {
        // A nullopt content means the file must not exist in the relay's storage. The call may
        // repeat, and every entry is checked.
        stored.emplace_back(std::move(file), std::move(content));
        return std::move(*this);
    }
    // Runs before the case's client connects, for example to upload a record a download case needs
    // or to park a partner. A fatal failure in it stops the loop.
    Case before(std::function<void()> f) && {
        setUp = std::move(f);
        return std::move(*this);
    }
    // Runs after the parked-partner step and before the download and storage checks.
    Case after(std::function<void()> f) && {
        followUp = std::move(f);
        return std::move(*this);
    }

    std::string name;
    std::string bytes;
    Then then = Then::Shut;
    // The relay's whole answer before it closes (Shut, Stay); for a parked
    // client, the answer after which the relay keeps the connection.
    std::string reply;
    // Decides whether Stay stops reading after the reply and whether the loop later sends a
    // pairing partner.
    bool parked = false;
    // Read only under Then::Reset.
    std::size_t readBeforeReset = 0;
    // A console line the relay prints for this conversation ("" checks none).
    std::string logged;
    // Code downloaded after the case; empty skips that check.
    std::string code;
    std::optional<std::string> served;
    std::vector<std::pair<std::string, std::optional<std::string>>> stored;
    std::function<void()> setUp;
    std::function<void()> followUp;
};

// Renders bytes for assertion messages: a newline as \n, other controls and every byte from 0x7f
// up as \xNN, printable ASCII as is. It renders at most `most` input bytes and appends the full
// length when it cuts. For example, "ab\ncd\x01" renders as ab\ncd\x01 with the escapes spelled
// out. Inputs that agree in length and in their first `most` bytes render the same.
std::string shown(std::string_view bytes, std::size_t most = 40) {
    std::string out;
    for (unsigned char c : bytes.substr(0, most)) {
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    // A 1 MiB input at the default of 40 gives 40 rendered bytes followed by "...(1048576 bytes)".
    if (bytes.size() > most) out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// Where `text` holds something a terminal could act on: a control other
// than the line end (C0, DEL, C1) or a byte outside well-formed UTF-8.
std::size_t firstUnsafe(std::string_view text) {
    // Walks the text one character at a time. Printable ASCII and newline advance by one. Any
    // other lead byte fixes a sequence length: 0xc2–0xdf gives two, 0xe0–0xef three, 0xf0–0xf4
    // four. Other controls, DEL, 0x80–0xc1 and 0xf5 and above are rejected, and their offset is
    // returned.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 0x20 && c < 0x7f) || c == '\n') {
            ++i;
            continue;
        }
        std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (c >= 0xf5 || length == 0 || i + length > text.size()) return i;
        // The lead byte carries 0x7f >> length payload bits: five for two-byte forms, four for
        // three-byte forms, three for four-byte forms.
        char32_t rune = c & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            // Each continuation byte must be 10xxxxxx. Its low six bits are appended to the rune,
            // and a truncated or malformed sequence returns the lead byte's offset.
            if ((b & 0xc0) != 0x80) return i;
            rune = rune << 6 | (b & 0x3f);
        }
        // Rejects overlong forms, surrogates and values past U+10FFFF. The two-byte floor is 0xa0
        // rather than 0x80, so C1 controls also count as unsafe. For example, c2 9b decodes to
        // 0x9b, which is below 0xa0, so the offset of c2 is returned.
        const char32_t least = length == 2 ? 0xa0 : length == 3 ? 0x800 : 0x10000;
        if (rune < least || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return i;
        i += length;
    }
    // npos means every byte of the text passed.
    return std::string_view::npos;
}

// Builds an upload request: four newline-ended header lines (command, code, name, size) followed
// by the raw content. The size is passed as text, so cases can send sizes that do not parse or
// that disagree with the content.
std::string upload(const std::string& code, const std::string& name, const std::string& size,
                   std::string_view content = {}) {
    std::string request = "FILE SEND\n" + code + "\n" + name + "\n" + size + "\n";
    request.append(content);
    return request;
}

// Returns the entries other than . and .. in the order readdir gives them. A directory that cannot
// be opened yields an empty list.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

// Every case in the test runs against this one relay_, so each case also sees whatever earlier
// cases left behind.
class MalformedConversations : public ::testing::Test {
protected:
    // Kept in the fixture so that a partner created in a before() hook is still there in the
    // after() hook, which resets it.
    RelayBinary relay_;
    // A partner that some cases put in place before they run.
    std::unique_ptr<RawClient> partner_;
};

// Seeded bytes that make no line and do not start with "FILE".
std::string garbage(std::size_t size, std::uint64_t seed, bool lineEnd) {
    // Each newline is replaced with 0x01, so the only possible line end is the optional last byte.
    // The first byte is forced to 0x80, so the bytes cannot begin with FILE. Requires a size of at
    // least one, because bytes[0] and back() are written.
    std::string bytes = seededBytes(size, seed);
    for (char& c : bytes) {
        if (c == '\n') c = '\x01';
    }
    bytes[0] = '\x80';
    if (lineEnd) bytes.back() = '\n';
    return bytes;
}

// Runs the cases in order on one relay and stops at the first case with any failure. It then
// checks the relay as a whole: its storage location, its console and its descriptors.
TEST_F(MalformedConversations, EachGetsItsAnswerOrACloseAndTheNextTransferWorks) {
    // One MiB with no newline; the relay reports "line too long" and may close before all of it is
    // sent.
    const std::string endless(1 << 20, 'A');
    const std::string content4 = "abcd";
    const std::string seven = "1234567";
    const std::string halfContent = seededBytes(100000, 51);
    // 70000 bytes, which the relay logs as 68.36KB because 70000 / 1024 = 68.359.
    const std::string wholeContent = seededBytes(70000, 52);
    // 4 MiB, far more than the 300000 bytes the mid-content download reset reads, so that reset
    // lands inside the content.
    const std::string bigContent = seededBytes(4 << 20, 53);
    const std::string chatGarbage = garbage(200, 28, true);
    // A name carrying escape and control bytes. It must be stored and served unchanged, while the
    // console check at the end requires the relay's console to show none of them raw.
    const std::string escapeName = "\x1b[2J\x1b]0;pwn\x07" "bell.txt";

    const auto none = std::nullopt;
    std::vector<Case> cases;
    // First lines.
    cases.push_back(Case("empty first line", "\n"));
    cases.push_back(Case("white space only", " \t\r\n"));
    cases.push_back(Case("first line cut off by the end", "FILE SEND"));
    cases.push_back(Case("bare FILE", "FILE\n"));
    cases.push_back(Case("FILEXYZ", "FILEXYZ\n"));
    cases.push_back(Case("code starting with FILE: FILE7", "FILE7\n"));
    cases.push_back(Case("code starting with FILE: FILEcasa42", "FILEcasa42\n"));
    cases.push_back(Case("FILE, two spaces, SEND", "FILE  SEND\n"));
    cases.push_back(Case("FILE HELLO", "FILE HELLO\n"));
    cases.push_back(Case("endless first line (1 MiB, no line end)", endless));
    cases.push_back(Case("binary garbage, no line end", garbage(5000, 27, false)));
    // Garbage ending in a newline is taken as a chat code: the relay parks the client and prints
    // the code escaped, with the forced first byte shown as \x80.
    cases.push_back(Case("binary garbage line: a chat code", chatGarbage)
                        .parks(WAITING)
                        .logs("No pending connection for code \\x80"));
    cases.push_back(Case("escape bytes in a chat code", "\x1b[31mred\x07\x1b[0m\n")
                        .parks(WAITING)
                        .logs("Connection with code: \\x1b[31mred\\x07\\x1b[0m from "));
    // 0xc2 0x9b is the two-byte form of a C1 control; the console must show its bytes escaped.
    cases.push_back(Case("C1 control (CSI) in a chat code", "m13\xc2\x9b" "2J\n")
                        .parks(WAITING)
                        .logs("Connection with code: m13\\xc2\\x9b2J from "));
    // "FILES SEND" is accepted as an upload header. The download answer is the name line, the size
    // line and then the content.
    cases.push_back(Case("FILES SEND opens an upload", "FILES SEND\nm14\nx.bin\n1\nA")
                        .answers(OK)
                        .leaves("m14", "x.bin\n1\nA"));
    // Upload headers.
    cases.push_back(Case("upload cut after FILE SEND", "FILE SEND\n").logs("Error reading code: EOF\n"));
    cases.push_back(Case("upload cut after the code", "FILE SEND\nm16\n")
                        .logs("Error reading filename: EOF\n")
                        .leaves("m16"));
    // Once the name is read but the size is not, no file has been created yet.
    cases.push_back(Case("upload cut after the name", "FILE SEND\nm17\nx.bin\n")
                        .logs("Error reading size: EOF\n")
                        .leaves("m17")
                        .stores("m17_x.bin", none));
    cases.push_back(Case("upload cut inside the size line", "FILE SEND\nm18\nx.bin\n12")
                        .logs("Error reading size: EOF\n")
                        .leaves("m18")
                        .stores("m18_x.bin", none));
    cases.push_back(Case("empty code", upload("", "x.bin", "1", "A")).logs("Error reading code: <nil>\n"));
    cases.push_back(Case("empty name", upload("m20", "", "1", "A"))
                        .logs("Error reading filename: <nil>\n")
                        .leaves("m20"));
    cases.push_back(Case("endless code line", "FILE SEND\n" + endless)
                        .logs("Error reading code: read line: line too long\n"));
    cases.push_back(Case("endless size line", "FILE SEND\nm22\nx.bin\n" + endless)
                        .logs("Error reading size: read line: line too long\n")
                        .leaves("m22"));
    // Sizes.
    cases.push_back(Case("size abc", upload("m23", "x.bin", "abc", "abc"))
                        .logs("Invalid file size 'abc': parsing \"abc\": invalid syntax\n")
                        .leaves("m23")
                        .stores("m23_x.bin", none));
    cases.push_back(Case("size empty", upload("m24", "x.bin", ""))
                        .logs("Invalid file size '': parsing \"\": invalid syntax\n")
                        .leaves("m24"));
    cases.push_back(Case("size 0x10", upload("m25", "x.bin", "0x10", seven))
                        .logs("Invalid file size '0x10': parsing \"0x10\": invalid syntax\n")
                        .leaves("m25"));
    // 2^63 is one past the largest int64, so the parse fails as out of range and no file is
    // created.
    cases.push_back(Case("size 2^63, out of range", upload("m26", "x.bin", "9223372036854775808", seven))
                        .logs("Invalid file size '9223372036854775808': parsing \"9223372036854775808\": "
                              "value out of range\n")
                        .leaves("m26")
                        .stores("m26_x.bin", none));
    // A negative size parses, so an empty file is created and reported as incomplete (got 0 of
    // -5). The record is still not served, and a download answers ERR.
    cases.push_back(Case("size -5", upload("m27", "x.bin", "-5", seven))
                        .logs("\nIncomplete file received: got 0B, expected -5B\n")
                        .leaves("m27")
                        .stores("m27_x.bin", ""));
    cases.push_back(Case("size -2^63", upload("m28", "x.bin", "-9223372036854775808"))
                        .logs("\nIncomplete file received: got 0B, expected -9223372036854775808B\n")
                        .leaves("m28")
                        .stores("m28_x.bin", ""));
    // 2^63-1 parses; the four bytes are written, the close ends the read with EOF, and the partial
    // file stays without being served.
    cases.push_back(Case("size 2^63-1, 4 bytes, then the end", upload("m29", "x.bin", "9223372036854775807", content4))
                        .logs("\nError receiving file data: EOF\n")
                        .leaves("m29")
                        .stores("m29_x.bin", content4));
    cases.push_back(Case("size 10, 4 bytes, then the end", upload("m30", "x.bin", "10", content4))
                        .logs("\nError receiving file data: EOF\n")
                        .leaves("m30")
                        .stores("m30_x.bin", content4));
    // CRLF line ends and a leading + are accepted; the record is served with LF line ends and a
    // size of 5.
    cases.push_back(Case("size +5 and CRLF line ends", "FILE SEND\r\nm31\r\nx.bin\r\n+5\r\n12345")
                        .answers(OK)
                        .leaves("m31", "x.bin\n5\n12345")
                        .stores("m31_x.bin", "12345"));
    // "007" parses as 7. The relay takes exactly seven bytes, ignores the extra bytes and still
    // answers OK.
    cases.push_back(Case("size 007 and bytes beyond it", upload("m32", "x.bin", "007", seven + "EXTRA BYTES"))
                        .answers(OK)
                        .leaves("m32", "x.bin\n7\n" + seven)
                        .stores("m32_x.bin", seven));
    // Names and codes.
    cases.push_back(Case("name ../../etc/passwd", upload("m33", "../../etc/passwd", "4", content4))
                        .answers(OK)
                        .leaves("m33", "passwd\n4\nabcd")
                        .stores("m33_passwd", content4));
    // Backslashes also count as separators, so only x.txt remains as the name, prefixed with the
    // code.
    cases.push_back(Case("name ..\\..\\x.txt", upload("m34", "..\\..\\x.txt", "4", content4))
                        .answers(OK)
                        .leaves("m34", "x.txt\n4\nabcd")
                        .stores("m34_x.txt", content4));
    // Names with no usable last component get no reply, and nothing is served under the code.
    cases.push_back(Case("name of separators only", upload("m35", "/\\//", "4", content4)).leaves("m35"));
    cases.push_back(Case("name ..", upload("m36", "..", "4", content4)).leaves("m36"));
    cases.push_back(Case("name a/..", upload("m37", "a/..", "4", content4)).leaves("m37"));
    // Codes containing a separator get no reply and leave no record either.
    cases.push_back(Case("code with a slash", upload("m38/..", "x.bin", "4", content4)).leaves("m38/.."));
    cases.push_back(Case("code with a backslash", upload("m39\\x", "x.bin", "4", content4)).leaves("m39\\x"));
    // The explicit length keeps the NUL in the name; no file named by the part before the NUL may
    // appear.
    cases.push_back(Case("NUL byte in the name", upload("m40", std::string("a\0b.txt", 7), "4", content4))
                        .leaves("m40")
                        .stores("m40_a", none));
    cases.push_back(Case("NUL byte in the code", upload(std::string("m41\0x", 5), "x.bin", "4", content4))
                        .leaves("m41")
                        .stores("m41_x.bin", none));
    cases.push_back(Case("escape bytes in the name", upload("m42", escapeName, "4", content4))
                        .answers(OK)
                        .leaves("m42", escapeName + "\n4\nabcd")
                        .stores("m42_" + escapeName, content4));
    // The logged path prefix is matched rather than the whole line, because the line continues
    // with the 300-character name.
    cases.push_back(Case("name longer than the system allows", upload("m43", std::string(300, 'n'), "4", content4))
                        .logs("Error creating file: open /opt/brek/velmora/m43_nnnn")
                        .leaves("m43"));
    // Downloads.
    cases.push_back(Case("download of an unknown code", "FILE RECV\nnosuch\n").answers(ERR));
    // An empty, cut-off or endless download code gets no reply at all, unlike an unknown code,
    // which gets ERR.
    cases.push_back(Case("download with an empty code", "FILE RECV\n\n"));
    cases.push_back(Case("download cut before the code", "FILE RECV\nm46"));
    cases.push_back(Case("download with an endless code line", "FILE RECV\n" + endless));
    // Resets at each step.
    cases.push_back(Case("reset inside the first line", "FILE SE").resetsAfter(0));
    // Only the start of the error text is fixed for reset cases; waitFor searches for that text as
    // a substring.
    cases.push_back(Case("reset after FILE SEND", "FILE SEND\n").resetsAfter(0).logs("Error reading code: read tcp "));
    cases.push_back(Case("reset after the code", "FILE SEND\nm50\n")
                        .resetsAfter(0)
                        .logs("Error reading filename: read tcp ")
                        .leaves("m50"));
    cases.push_back(Case("reset after the name", "FILE SEND\nm51\nx.bin\n")
                        .resetsAfter(0)
                        .logs("Error reading size: read tcp ")
                        .leaves("m51"));
    // A size header with no content leaves an empty file behind after the reset.
    cases.push_back(Case("reset after the size", upload("m52", "x.bin", "100"))
                        .resetsAfter(0)
                        .logs("\nError receiving file data: read tcp ")
                        .leaves("m52")
                        .stores("m52_x.bin", ""));
    // Half of the 200000 declared bytes arrive before the reset, and the partial file keeps
    // exactly those 100000 bytes.
    cases.push_back(Case("reset in the middle of the content", upload("m53", "x.bin", "200000", halfContent))
                        .resetsAfter(0)
                        .logs("\nError receiving file data: read tcp ")
                        .leaves("m53")
                        .stores("m53_x.bin", halfContent));
    // All 70000 bytes arrive before the reset, so the upload completes and is served like any
    // other record.
    cases.push_back(Case("reset after the whole content", upload("m54", "x.bin", "70000", wholeContent))
                        .resetsAfter(0)
                        .logs("\nFile received successfully (68.36KB)\n")
                        .leaves("m54", downloadAnswer("x.bin", wholeContent))
                        .stores("m54_x.bin", wholeContent));
    // Reads 6 bytes, the "r.bin\n" name line, then resets. A later download of m55 answers ERR,
    // yet the stored file keeps all 4 MiB.
    cases.push_back(Case("download reset after the name line", "FILE RECV\nm55\n")
                        .resetsAfter(6)
                        .leaves("m55")
                        .stores("m55_r.bin", bigContent)
                        .before([&] { ASSERT_EQ(uploadRaw(relay_.port(), "m55", "r.bin", bigContent), OK); }));
    // The same check, with the reset coming 300000 bytes into the 4 MiB reply.
    cases.push_back(Case("download reset in the middle of the content", "FILE RECV\nm56\n")
                        .resetsAfter(300000)
                        .leaves("m56")
                        .stores("m56_r.bin", bigContent)
                        .before([&] { ASSERT_EQ(uploadRaw(relay_.port(), "m56", "r.bin", bigContent), OK); }));
    // The relay learns that a parked client has gone at its next reminder;
    // a partner that comes first is paired with it, and ends as soon as it
    // ends its own side.
    cases.push_back(Case("chat reset while parked", "m57\n")
                        .resetsAfter(WAITING.size())
                        .logs("No pending connection for code m57, waiting for peer\n")
                        .after([&] {
                            // A new client with the same code is paired, reads the start line, and
                            // sees a close once it ends its own side.
                            RawClient late(relay_.port());
                            ASSERT_TRUE(late.send("m57\n"));
                            EXPECT_EQ(late.readExactly(STARTED.size()), STARTED);
                            late.shutdownWrite();
                            EXPECT_EQ(late.readToEnd().second, Ending::Closed);
                        }));
    // before() parks the partner first; this client pairs with it, reads the start line and
    // resets. The relay logs a read error, and after() expects the partner to get nothing more and
    // then a close.
    cases.push_back(Case("chat reset right after pairing", "m58\n")
                        .resetsAfter(STARTED.size())
                        .logs("Relay Client2 -> Client1 read error: read tcp ")
                        .before([&] {
                            partner_ = std::make_unique<RawClient>(relay_.port());
                            ASSERT_TRUE(partner_->send("m58\n"));
                            ASSERT_EQ(partner_->readExactly(WAITING.size()), WAITING);
                        })
                        .after([&] {
                            EXPECT_EQ(partner_->readExactly(STARTED.size()), STARTED);
                            partner_->shutdownWrite();
                            const auto [rest, ending] = partner_->readToEnd();
                            EXPECT_EQ(rest, "");
                            EXPECT_EQ(ending, Ending::Closed);
                            partner_.reset();
                        }));
    // The run requires at least thirty cases in the list.
    ASSERT_GE(cases.size(), 30u);

    // Baseline taken before any case runs; the final check waits for the relay to return to it.
    const int idle = relay_.openDescriptors();
    std::string table;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Console length before the case, so the log check only considers what this case caused.
        const std::size_t mark = relay_.consoleSize();
        if (c.setUp) c.setUp();
        // An ASSERT inside a setUp lambda returns only from the lambda, so this check stops the
        // loop instead of running the case without its setup.
        if (::testing::Test::HasFatalFailure()) break;

        RawClient client(relay_.port());
        std::string answer;
        Ending ending = Ending::Open;
        // The relay may close before taking everything (an endless line):
        // then the rest cannot go out, which is no failure of the case.
        const bool sentAll = client.send(c.bytes);
        switch (c.then) {
        case Then::Shut:
            client.shutdownWrite();
            std::tie(answer, ending) = client.readToEnd();
            EXPECT_EQ(shown(answer), shown(c.reply));
            EXPECT_NE(ending, Ending::Open) << "the relay kept the connection";
            break;
        case Then::Stay:
            // A non-parked Stay would then expect nothing more and a close; a parked one stays
            // open for the partner step.
            answer = client.readExactly(c.reply.size());
            EXPECT_EQ(shown(answer), shown(c.reply));
            if (!c.parked) {
                std::string rest;
                std::tie(rest, ending) = client.readToEnd();
                answer += rest;
                EXPECT_EQ(rest, "");
                EXPECT_NE(ending, Ending::Open);
            }
            break;
        case Then::Reset:
            // A short read shows up as a size mismatch on the next line.
            answer = client.readExactly(c.readBeforeReset);
            EXPECT_EQ(answer.size(), c.readBeforeReset);
            // A reset throws away what has not left yet: the relay is to
            // meet it after every byte sent.
            EXPECT_TRUE(client.waitSent());
            client.reset();
            break;
        }
        if (!c.logged.empty()) {
            // Waits the usual time for one occurrence of the logged text, counted from the mark
            // onward.
            EXPECT_TRUE(relay_.waitFor(c.logged, support::WAIT, 1, mark))
                << "expected on the relay's console: " << shown(c.logged, 200) << "\nconsole since the case:\n"
                << shown(relay_.console().substr(mark), 2000);
        }
        if (c.parked) {
            // The relay keeps a parked client; a partner with the same code
            // ends the wait, and both ends then close.
            client.close();
            RawClient partner(relay_.port());
            ASSERT_TRUE(partner.send(c.bytes));
            EXPECT_EQ(partner.readExactly(STARTED.size()), STARTED);
            partner.shutdownWrite();
            EXPECT_EQ(partner.readToEnd().second, Ending::Closed);
        }
        if (c.followUp) c.followUp();

        if (!c.code.empty()) {
            // value_or(ERR) turns an absent expected answer into the ERR reply; the 80-byte
            // renders keep long content readable in the message.
            EXPECT_EQ(shown(downloadRaw(relay_.port(), c.code), 80), shown(c.served.value_or(ERR), 80))
                << "the record left under " << shown(c.code);
        }
        // For each listed file, nullopt requires the file to be absent, and any other content must
        // match byte for byte.
        for (const auto& [name, content] : c.stored) {
            const std::string path = relay_.stored(name);
            if (!content) {
                EXPECT_FALSE(support::exists(path)) << shown(name);
            } else {
                EXPECT_TRUE(support::readFile(path) == *content) << shown(name);
            }
        }

        // A well-formed transfer right after.
        const std::string code = "after" + std::to_string(i);
        // Each case gets its own code and a payload of 8192+i bytes from seed 1000+i, so follow-up
        // transfers never share a code. For example, case 3 uploads 8195 bytes under after3.
        const std::string next = seededBytes(8192 + i, 1000 + i);
        EXPECT_EQ(uploadRaw(relay_.port(), code, "next.bin", next), OK);
        EXPECT_TRUE(downloadRaw(relay_.port(), code) == downloadAnswer("next.bin", next))
            << "the transfer after the case failed";

        // snprintf cuts any row longer than 511 characters rather than writing past the buffer.
        char row[512];
        std::snprintf(row, sizeof row, "| %-48s | %-34s | %-10s |%s\n", c.name.c_str(),
                      (answer.empty() ? std::string("nothing") : shown(answer, 28)).c_str(),
                      c.then == Then::Reset ? "we reset" : endingName(ending), sentAll ? "" : " (relay closed first)");
        table += row;
        // Stops after the first case with a failure of any kind; the table printed below then ends
        // at that case.
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("| case | answer | end |\n|---|---|---|\n%s", table.c_str());

    // Nothing outside the storage directory, no raw control bytes from a
    // peer on the console, the relay alive and holding no more descriptors
    // than when it was idle.
    EXPECT_EQ(listDir("/proc/" + std::to_string(relay_.pid()) + "/root/opt"), std::vector<std::string>{"brek"});
    EXPECT_EQ(listDir("/proc/" + std::to_string(relay_.pid()) + "/root/opt/brek"),
              std::vector<std::string>{"velmora"});
    for (const auto& name : listDir(relay_.stored())) EXPECT_EQ(name.find('/'), std::string::npos);
    const std::string console = relay_.console();
    // Scans the console accumulated over every case; on failure the message shows 60 rendered
    // bytes from the first offending offset.
    const std::size_t unsafe = firstUnsafe(console);
    EXPECT_EQ(unsafe, std::string::npos) << "a raw control on the relay's console: "
                                         << shown(console.substr(unsafe == std::string::npos ? 0 : unsafe), 60);
    EXPECT_TRUE(relay_.alive());
    // Expects the relay to return to the descriptor count taken before the first case.
    EXPECT_EQ(relay_.waitDescriptors(idle), idle);
}

}  // namespace
}  // namespace faults
