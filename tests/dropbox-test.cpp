// The relay's drop-box through raw loopback sockets: uploads, downloads,
// their refusals and console lines, and uploads that meet on one stored name.
#include "cli/cli.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using support::LineClient;

// The four upload header lines: "FILE SEND", the code, the name and the size, each ending in "\n".
std::string header(const std::string& code, const std::string& name, const std::string& size) {
    return "FILE SEND\n" + code + "\n" + name + "\n" + size + "\n";
}

// An upload whose size line is the content's exact length in decimal.
std::string request(const std::string& code, const std::string& name, const std::string& content) {
    return header(code, name, std::to_string(content.size())) + content;
}

// Counts non-overlapping matches: "aaaa" holds "aa" twice.
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// In-process relay with temporary storage; its console is captured.
class DropBoxTest : public ::testing::Test {
protected:
    // Each test starts only after the relay has printed its storage directory line, so no client
    // races its startup.
    void SetUp() override { ASSERT_TRUE(out_.waitFor("Directorio de archivos: ")); }

    support::TempDir storage_;
    support::StdoutCapture out_;
    // Declared after out_, so the capture is running before the relay prints anything.
    support::TestRelay relay_{storage_.path()};

    // The path a stored name has inside the relay's storage directory.
    std::string stored(const std::string& name) const { return storage_.file(name); }

    // Sends `bytes` as one write (content in the header's segment) and
    // returns everything the relay answers before it closes.
    std::string exchange(const std::string& bytes) {
        // The client is closed when this returns, after the relay has closed its side.
        LineClient client(relay_.port());
        client.send(bytes);
        return client.readAll();
    }
    // A download asks with "FILE RECV" and the code.
    std::string download(const std::string& code) { return exchange("FILE RECV\n" + code + "\n"); }

    // The names in the storage directory, sorted.
    std::vector<std::string> storedNames() const {
        // Sorted so tests can compare the directory's contents as a whole list.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(storage_.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A position in the console after everything printed so far: a marker
    // written to the same output lands behind the relay's earlier lines.
    std::size_t mark() {
        // The counter makes each marker unique, so finding it once gives its position.
        const std::string marker = "<mark " + std::to_string(++marks_) + ">\n";
        // cli::say writes to the same output the relay prints to, so the marker lands after lines
        // already printed.
        cli::say("%s", marker.c_str());
        EXPECT_TRUE(out_.waitFor(marker));
        const std::string text = out_.text();
        // Returns the offset just past the marker line.
        return text.find(marker) + marker.size();
    }

    // The drop-box's console lines printed from `from` on, once `last`
    // has appeared there; the accept lines are left out.
    std::string consoleSince(std::size_t from, const std::string& last) {
        // Counts how often `last` was printed before `from`, so the wait below needs one more
        // occurrence after it.
        const int seen = occurrences(out_.text().substr(0, from), last);
        EXPECT_TRUE(out_.waitFor(last, support::WAIT, seen + 1)) << "missing: " << last;
        std::string text = out_.text().substr(from);
        std::string kept;
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string line = text.substr(at, end - at);
            // A prefix test: the relay's new-connection lines and the markers are dropped, every
            // other line is kept.
            if (line.rfind("Nueva conexión desde ", 0) != 0 && line.rfind("<mark ", 0) != 0) kept += line;
            at = end;
        }
        return kept;
    }

    int marks_ = 0;
};

TEST_F(DropBoxTest, UploadIsServedOnceByteForByte) {
    // Sizes around 4096 and just over 3 MiB; 4097 bytes still shows as 4.00KB and 3145735 bytes as
    // 3.00MB.
    for (const std::size_t size : {0u, 1u, 4096u, 4097u, (3u << 20) + 7}) {
        SCOPED_TRACE(size);
        const std::string code = "casa" + std::to_string(size);
        // The size doubles as the random seed, so each size has its own fixed content.
        const std::string content = support::randomBytes(size, static_cast<std::uint32_t>(size));
        const std::string human = size == 0 ? "0B" : size == 1 ? "1B" : size == 4096 ? "4.00KB" : size == 4097 ? "4.00KB" : "3.00MB";
        const std::size_t from = mark();

        EXPECT_EQ(exchange(request(code, "data.bin", content)), "OK\n");
        EXPECT_EQ(consoleSince(from, "File received successfully"),
                  "File size: " + human + "\n\nFile received successfully (" + human + ")\n");
        // The upload is stored under the code, "_", then the name.
        EXPECT_TRUE(support::readFile(stored(code + "_data.bin")) == content);

        // A download answers with the name, the size and the content.
        EXPECT_TRUE(download(code) == "data.bin\n" + std::to_string(size) + "\n" + content);
        // The record is spent by the first download, so the second gets "ERR".
        EXPECT_EQ(download(code), "ERR\n");
    }
    // An unknown code gets "ERR" too.
    EXPECT_EQ(download("never-used"), "ERR\n");
}

TEST_F(DropBoxTest, HeaderErrorsAndRefusalsCloseWithoutAWord) {
    struct Case {
        const char* what;
        std::string bytes;
        bool endWrite;        // the client ends its side after the bytes
        std::string console;  // everything the drop-box prints
    };
    const std::string nul("\0", 1);
    // In every case the relay closes without answering; malformed header lines fail with a
    // message, while codes or names with separators, NUL bytes or dot elements print only the size
    // line and store nothing.
    const Case cases[] = {
        {"empty code", "FILE SEND\n\n", false, "Error reading code: <nil>\n"},
        {"no code", "FILE SEND\n", true, "Error reading code: EOF\n"},
        {"endless code", "FILE SEND\n" + std::string(70000, 'c'), false, "Error reading code: read line: line too long\n"},
        {"empty name", "FILE SEND\nc\n  \r\n", false, "Error reading filename: <nil>\n"},
        {"no name", "FILE SEND\nc\nhalf", true, "Error reading filename: EOF\n"},
        {"no size", "FILE SEND\nc\nn\n", true, "Error reading size: EOF\n"},
        {"empty size", header("c", "n", ""), false, "Invalid file size '': parsing \"\": invalid syntax\n"},
        {"size abc", header("c", "n", "abc"), false, "Invalid file size 'abc': parsing \"abc\": invalid syntax\n"},
        {"size too big", header("c", "n", "9223372036854775808"), false,
         "Invalid file size '9223372036854775808': parsing \"9223372036854775808\": value out of range\n"},
        {"size with control bytes", header("c", "n", "\x01\x1b[2J\x7f"), false,
         "Invalid file size '\\x01\\x1b[2J\\x7f': parsing \"\\x01\\x1b[2J\\x7f\": invalid syntax\n"},
        {"slash in code", request("a/b", "n", "12345"), false, "File size: 5B\n"},
        {"backslash in code", request("a\\b", "n", "12345"), false, "File size: 5B\n"},
        {"NUL in code", request("a" + nul + "b", "n", "12345"), false, "File size: 5B\n"},
        {"NUL in name", request("c", "x" + nul + "y", "12345"), false, "File size: 5B\n"},
        {"name of separators", request("c", "/\\/", "12345"), false, "File size: 5B\n"},
        {"name ..", request("c", "dir/..", "12345"), false, "File size: 5B\n"},
        {"name .", request("c", ".", "12345"), false, "File size: 5B\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t from = mark();
        LineClient client(relay_.port());
        client.send(c.bytes);
        // Cases whose header line never ends need the client's end of stream before the relay can
        // finish reading.
        if (c.endWrite) client.shutdownWrite();
        // The relay closes the connection itself, with no "OK".
        EXPECT_TRUE(client.waitClosed());
        // The console from the marker on must be exactly the case's lines, nothing more.
        EXPECT_EQ(consoleSince(from, c.console), c.console);
    }
    // No refused upload left a file in storage.
    EXPECT_TRUE(storedNames().empty());
    // Nothing was recorded, and the relay still serves.
    EXPECT_EQ(download("c"), "ERR\n");
    // After all the refusals the same code and name still upload normally.
    EXPECT_EQ(exchange(request("c", "n", "x")), "OK\n");
}

TEST_F(DropBoxTest, StoredFileThatCannotBeCreated) {
    // Directories occupying the stored names make opening the file fail.
    std::filesystem::create_directory(stored("c_dir"));
    std::filesystem::create_directory(stored("c_\x1bz"));
    struct Case {
        std::string name;
        std::string reason;
    };
    // The escape byte appears in the message as "\x1b"; a name of 300 characters is too long for
    // the file system.
    const Case cases[] = {
        {"dir", "open " + stored("c_dir") + ": Is a directory"},
        {"\x1bz", "open " + stored("c_\\x1bz") + ": Is a directory"},
        {std::string(300, 'n'), "open " + stored("c_" + std::string(300, 'n')) + ": File name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::size_t from = mark();
        LineClient client(relay_.port());
        client.send(request("c", c.name, "abc"));
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(consoleSince(from, "Error creating file"), "File size: 3B\nError creating file: " + c.reason + "\n");
    }
    // Only the two directories remain, sorted with "c_\x1bz" first since 0x1b sorts before 'd'.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"c_\x1bz", "c_dir"}));
    // A failed creation leaves no record for the code.
    EXPECT_EQ(download("c"), "ERR\n");
}

TEST_F(DropBoxTest, NameAndSizeLinesAsTheRelayReadsThem) {
    struct Case {
        std::string name, size, content;
        std::string storedName, answer;  // answer: the download's two lines
    };
    // Names are trimmed of spaces and "\r" and cut to their last element; sizes "+5" and "007" are
    // read as 5 and 7, which the download then reports.
    const Case cases[] = {
        {"  spaced.txt \r", "5", "12345", "k_spaced.txt", "spaced.txt\n5\n"},
        {"dir/x.txt", "+5", "12345", "k_x.txt", "x.txt\n5\n"},
        {"..\\y.txt", "007", "1234567", "k_y.txt", "y.txt\n7\n"},
        {"docs/", "1", "d", "k_docs", "docs\n1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reuses code "k"; its download below spends the record before the next case
        // uploads.
        EXPECT_EQ(exchange(header("k", c.name, c.size) + c.content), "OK\n");
        EXPECT_EQ(support::readFile(stored(c.storedName)), c.content);
        EXPECT_EQ(download("k"), c.answer + c.content);
    }
}

TEST_F(DropBoxTest, NegativeSizeLeavesAnEmptyFileAndNoRecord) {
    const std::size_t from = mark();
    LineClient client(relay_.port());
    // Only the header is sent, with no content after it.
    client.send(header("neg", "n.txt", "-5"));
    EXPECT_TRUE(client.waitClosed());
    // A size of -5 prints as "-5B" and the upload counts as incomplete with 0 bytes.
    EXPECT_EQ(consoleSince(from, "Incomplete file received"),
              "File size: -5B\n\nIncomplete file received: got 0B, expected -5B\n");
    // The file is created empty even though nothing is recorded.
    EXPECT_EQ(storedNames(), std::vector<std::string>{"neg_n.txt"});
    EXPECT_EQ(support::readFile(stored("neg_n.txt")), "");
    EXPECT_EQ(download("neg"), "ERR\n");
}

TEST_F(DropBoxTest, ClientVanishingMidUploadLeavesThePartialFileAndNoRecord) {
    const std::string content = support::randomBytes(100000, 9);
    for (const bool downloadedBefore : {false, true}) {
        SCOPED_TRACE(downloadedBefore);
        const std::string code = downloadedBefore ? "again" : "fresh";
        if (downloadedBefore) {
            // A complete upload whose record is spent does not protect its file.
            ASSERT_EQ(exchange(request(code, "v.bin", "old bytes")), "OK\n");
            ASSERT_EQ(download(code), "v.bin\n9\nold bytes");
        }
        const std::size_t from = mark();
        {
            LineClient client(relay_.port());
            // The client closes at the end of this block after 40000 of 100000 bytes; 100000/1024
            // shows as 97.66KB.
            client.send(header(code, "v.bin", std::to_string(content.size())) + content.substr(0, 40000));
        }
        EXPECT_EQ(consoleSince(from, "Error receiving file data"), "File size: 97.66KB\n\nError receiving file data: EOF\n");
        // The bytes received before the end stay on disk under the stored name.
        EXPECT_TRUE(support::readFile(stored(code + "_v.bin")) == content.substr(0, 40000));
        // No record is made for an upload that ended early.
        EXPECT_EQ(download(code), "ERR\n");
    }
    // Both partial files remain, one per code.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"again_v.bin", "fresh_v.bin"}));
}

TEST_F(DropBoxTest, StoredFileRemovedOnTheHostSendsOnlyTheLines) {
    ASSERT_EQ(exchange(request("gone", "g.txt", "abc")), "OK\n");
    // The record still points at the stored name, which no longer exists.
    std::filesystem::remove(stored("gone_g.txt"));
    // Without its file the download sends the name and size lines and then closes.
    EXPECT_EQ(download("gone"), "g.txt\n3\n");
    // That download still spent the record.
    EXPECT_EQ(download("gone"), "ERR\n");
}

TEST_F(DropBoxTest, ConcurrentUploadsToOneStoredNameNeverMix) {
    // 1 MiB (1048576 bytes) and 3 << 19 (1572864 bytes), sent in interleaved pieces on two
    // connections.
    const std::string first = support::randomBytes(1 << 20, 11);
    const std::string second = support::randomBytes(3 << 19, 12);
    LineClient a(relay_.port());
    LineClient b(relay_.port());
    a.send(header("same", "f.bin", std::to_string(first.size())));
    b.send(header("same", "f.bin", std::to_string(second.size())));
    a.send(first.substr(0, 300000));
    b.send(second.substr(0, 500000));
    a.send(first.substr(300000, 400000));
    b.send(second.substr(500000, 400000));
    // The first upload is now complete while the second is still short by its last 672864 bytes.
    a.send(first.substr(700000));
    // The first completes while the second is still writing.
    EXPECT_EQ(a.readAll(), "OK\n");
    // The stored file holds exactly the first upload, with none of the second's bytes written in.
    EXPECT_TRUE(support::readFile(stored("same_f.bin")) == first);
    b.send(second.substr(900000));
    EXPECT_EQ(b.readAll(), "OK\n");
    // The second upload then replaces the file whole.
    EXPECT_TRUE(support::readFile(stored("same_f.bin")) == second);
    EXPECT_TRUE(download("same") == "f.bin\n" + std::to_string(second.size()) + "\n" + second);
    // No other files are left beside the stored name.
    EXPECT_EQ(storedNames(), std::vector<std::string>{"same_f.bin"});
}

TEST_F(DropBoxTest, DownloadDuringAReuploadGetsTheWholeEarlierFile) {
    // Larger than the socket buffers hold, so the relay is still reading the
    // stored file when the new upload lands.
    const std::string first = support::randomBytes(32 << 20, 21);
    const std::string second = support::randomBytes(1 << 20, 22);
    ASSERT_EQ(exchange(request("re", "r.bin", first)), "OK\n");
    LineClient reader(relay_.port());
    reader.send("FILE RECV\nre\n");
    ASSERT_EQ(reader.readLine(), "r.bin");
    ASSERT_EQ(reader.readLine(), std::to_string(first.size()));
    // Reading 1 MiB of the download leaves the rest still to be sent when the new upload lands.
    std::string got = reader.readExactly(1 << 20);
    // The re-upload completes while the download of the earlier file is still in progress.
    ASSERT_EQ(exchange(request("re", "r.bin", second)), "OK\n");
    got += reader.readAll();
    // The download kept delivering the earlier file whole, with none of the new bytes.
    EXPECT_EQ(got.size(), first.size());
    EXPECT_TRUE(got == first);
    // The new record serves the 1048576-byte second upload.
    EXPECT_TRUE(download("re") == "r.bin\n1048576\n" + second);
}

TEST_F(DropBoxTest, FailedUploadNeverReplacesARecordedFile) {
    // Two codes can lead to one stored name: "a_b" with "c", "a" with "b_c".
    struct Case {
        const char* code;
        const char* name;
    };
    // Each case first records a complete upload under "a_b_c", then breaks off a second upload
    // that maps to the same stored name.
    for (const Case broken : {Case{"a_b", "c"}, Case{"a", "b_c"}}) {
        SCOPED_TRACE(broken.code);
        const std::string complete = support::randomBytes(5000, 31);
        ASSERT_EQ(exchange(request("a_b", "c", complete)), "OK\n");
        const std::size_t from = mark();
        {
            LineClient client(relay_.port());
            // 300 of 1000 announced bytes, after which the client closes at the end of the block.
            client.send(header(broken.code, broken.name, "1000") + std::string(300, 'z'));
        }
        EXPECT_EQ(consoleSince(from, "Error receiving file data"), "File size: 1000B\n\nError receiving file data: EOF\n");
        // The recorded file is untouched by the failed upload.
        EXPECT_TRUE(support::readFile(stored("a_b_c")) == complete);
        // The download also spends the record, so the next case's upload records it again.
        EXPECT_TRUE(download("a_b") == "c\n5000\n" + complete);

        // The bytes received stay beside it, under a name that is no stored name.
        std::vector<std::string> parts;
        for (const auto& name : storedNames()) {
            if (name != "a_b_c") parts.push_back(name);
        }
        // Exactly one other file exists, holding the broken upload's bytes.
        ASSERT_EQ(parts.size(), 1u);
        // With no "_" in it, the name cannot have the code, "_", name form of a stored name.
        EXPECT_EQ(parts[0].find('_'), std::string::npos);
        EXPECT_EQ(parts[0][0], '.');
        EXPECT_EQ(support::readFile(stored(parts[0])), std::string(300, 'z'));
        // Removed so the next case again finds exactly one extra file.
        std::filesystem::remove(stored(parts[0]));
    }
}

TEST_F(DropBoxTest, StoredNameTakenByAnotherCodeIsNotServedUnderTheFirst) {
    const std::string mine = support::randomBytes(5000, 41);
    const std::string theirs = support::randomBytes(7000, 42);
    ASSERT_EQ(exchange(request("a_b", "c", mine)), "OK\n");
    // The second code and name map to the same stored name and overwrite the first upload's file.
    ASSERT_EQ(exchange(request("a", "b_c", theirs)), "OK\n");
    EXPECT_TRUE(support::readFile(stored("a_b_c")) == theirs);
    // The first record's file is gone: its lines, then the end, as for a
    // stored file removed on the host; never the other upload's bytes.
    EXPECT_EQ(download("a_b"), "c\n5000\n");
    EXPECT_TRUE(download("a") == "b_c\n7000\n" + theirs);
}

}  // namespace
