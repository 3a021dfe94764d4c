// The real binary: a receiver (-ds) in a directory of its own on a loopback
// port, fed by real senders (-d) and by raw clients that speak the header.
#include "cli/cli.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;
using support::LineClient;
using support::Process;

// Creates `path` and returns it.
std::string madeDirectory(const std::string& path) {
    // Called from a member initializer so the directory exists before the receiver starts in it;
    // create_directory returns false without throwing when the directory is already there, and
    // throws on other failures.
    std::filesystem::create_directory(path);
    return path;
}

// Members are built in declaration order, dir_, inbox_, port_, target_, then receiver_, so the
// receiver starts only once its directory and port exist; reordering them would start it without
// either.
class DirectBinary : public ::testing::Test {
protected:
    void SetUp() override {
        // Blocks until the receiver prints its listening line, so no sender connects before the
        // socket is bound; on failure everything it printed so far is shown.
        ASSERT_TRUE(receiver_.waitFor("Listening on " + target_ + "...\n")) << receiver_.output();
    }
    std::vector<std::string> sendArgs(const std::string& path) const { return {support::binary(), "-d", path, target_}; }
    // Reads a file back from the inbox, the receiver's working directory.
    std::string received(const std::string& name) const { return support::readFile(inbox_ + "/" + name); }

    support::TempDir dir_;
    const std::string inbox_ = madeDirectory(dir_.file("inbox"));  // before the receiver starts in it
    const std::uint16_t port_ = support::freePort();
    const std::string target_ = "127.0.0.1:" + std::to_string(port_);
    Process receiver_{{support::binary(), "-ds", "127.0.0.1", std::to_string(port_)}, inbox_};
};

TEST_F(DirectBinary, FilesOfEverySizeArriveByteExact) {
    // Empty, one byte, exactly 4096, one past it, and 3 MiB plus 5, which is not a multiple of
    // 4096.
    const std::size_t sizes[] = {0, 1, 4096, 4097, (std::size_t{3} << 20) + 5};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "file-" + std::to_string(size) + ".bin";
        // Seeding with the size gives each file different content that a rerun reproduces.
        const std::string content = support::randomBytes(size, static_cast<std::uint32_t>(size));
        support::writeFile(dir_.file(name), content);
        Process sender(sendArgs(dir_.file(name)));
        EXPECT_EQ(sender.wait(), 0);
        const std::string human = cli::humanizeBytes(static_cast<std::int64_t>(size));
        const std::string& said = sender.output();
        // rfind with position 0 only matches at the start, so this checks that the output begins
        // with the two announce lines.
        EXPECT_EQ(said.rfind("Sending file to " + target_ + "\nSending file: " + name + " (" + human + ")\n", 0), 0u) << said;
        EXPECT_TRUE(said.ends_with("\nFile sent successfully (" + human + ")\n")) << said;

        // 4096 and 4097 bytes both read 4.00KB.
        ASSERT_TRUE(receiver_.waitFor("\nFile received successfully (" + human + ")\n", support::WAIT, size == 4097 ? 2 : 1))
            << receiver_.output();
        // The receiver's output builds up over the whole loop, so this only shows the line
        // appeared at some point; the size in the file name makes it unique per iteration.
        EXPECT_TRUE(receiver_.output().find("Receiving file: " + name + " (" + human + ")\n") != std::string::npos);
        EXPECT_EQ(received(name), content);
    }
}

// Raw clients send the header themselves, a name line, a size line, then the bytes, with names
// that carry directories.
TEST_F(DirectBinary, AnnouncedPathsLandInTheWorkingDirectory) {
    {
        LineClient sender(port_);
        // The block ends the client before the receiver's output is checked.
        sender.send("../notes.txt\n5\nfirst");
    }
    ASSERT_TRUE(receiver_.waitFor("Receiving file: notes.txt (5B)\n")) << receiver_.output();
    ASSERT_TRUE(receiver_.waitFor("\nFile received successfully (5B)\n")) << receiver_.output();
    EXPECT_EQ(received("notes.txt"), "first");
    {
        LineClient sender(port_);
        // A Windows-style path that must also reduce to notes.txt; this second transfer overwrites
        // the first.
        sender.send("C:\\data\\notes.txt\n6\nsecond");
    }
    ASSERT_TRUE(receiver_.waitFor("Receiving file: notes.txt (6B)\n")) << receiver_.output();
    ASSERT_TRUE(receiver_.waitFor("\nFile received successfully (6B)\n")) << receiver_.output();
    EXPECT_EQ(received("notes.txt"), "second");
    // Nothing was written beside the inbox, where "../" would have pointed.
    EXPECT_FALSE(support::exists(dir_.file("notes.txt")));
}

// A client that connects and sends nothing; the receiver reports it, and a real sender afterwards
// proves it still accepts.
TEST_F(DirectBinary, ProbeIsToldOffAndTheListenerKeepsAccepting) {
    { LineClient probe(port_); }
    ASSERT_TRUE(receiver_.waitFor("No file specified. Waiting for the next connection...\n")) << receiver_.output();

    support::writeFile(dir_.file("after.txt"), "still here");
    Process sender(sendArgs(dir_.file("after.txt")));
    EXPECT_EQ(sender.wait(), 0);
    // "still here" is 10 bytes, so 10B.
    ASSERT_TRUE(receiver_.waitFor("\nFile received successfully (10B)\n")) << receiver_.output();
    EXPECT_EQ(received("after.txt"), "still here");
}

// The header's size is echoed as -5B, yet the stored file is empty and the trailing "abc" is not
// written.
TEST_F(DirectBinary, NegativeSizeGivesAnEmptyFile) {
    {
        LineClient sender(port_);
        sender.send("neg.bin\n-5\nabc");
    }
    ASSERT_TRUE(receiver_.waitFor("Receiving file: neg.bin (-5B)\n\nFile received successfully (0B)\n"))
        << receiver_.output();
    EXPECT_TRUE(support::exists(inbox_ + "/neg.bin"));
    EXPECT_EQ(received("neg.bin"), "");
}

// 8 << 30 bytes makes 8 GiB, which the sender reports as 8.00GB.
TEST_F(DirectBinary, KilledSenderLeavesThePartialFile) {
    // Sparse, so it costs no disk; far too large to finish before the kill.
    const std::string path = dir_.file("big.bin");
    support::writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), std::int64_t{8} << 30), 0);
    Process sender(sendArgs(path));
    // Waits past the announce line to the start of a progress line, which begins with the peer's
    // loopback address, so the transfer is under way before the kill.
    ASSERT_TRUE(receiver_.waitFor("Receiving file: big.bin (8.00GB)\n\r\033[2K127.0.0.1:")) << receiver_.output();
    // SIGKILL: the sender gets no chance to finish or close politely.
    sender.kill(9);
    sender.wait();

    const std::string got = "\nIncomplete file received: got ";
    // Only the first 1000 characters are shown, since progress lines can make the output large.
    ASSERT_TRUE(receiver_.waitFor(", expected 8.00GB\n")) << receiver_.output().substr(0, 1000);
    const std::string& said = receiver_.output();
    EXPECT_EQ(said.find("File received successfully"), std::string::npos);
    const auto at = said.find(got);
    ASSERT_NE(at, std::string::npos);
    // The byte count printed between "got " and the comma must be the humanized size of what
    // actually reached the disk.
    const auto stored = static_cast<std::int64_t>(std::filesystem::file_size(inbox_ + "/big.bin"));
    EXPECT_GT(stored, 0);
    EXPECT_EQ(said.substr(at + got.size(), said.find(',', at) - at - got.size()), cli::humanizeBytes(stored));
}

// Two raw clients each stop half-way, so both transfers are open on the receiver at the same time.
TEST_F(DirectBinary, TwoTransfersAtOnceBothComplete) {
    const std::string a = support::randomBytes(200000, 11);
    const std::string b = support::randomBytes(300000, 12);
    LineClient first(port_);
    LineClient second(port_);
    first.send("a.bin\n200000\n" + a.substr(0, 100000));
    second.send("b.bin\n300000\n" + b.substr(0, 150000));
    // Each is served while the other is half-way.
    ASSERT_TRUE(receiver_.waitFor("97.66KB/195.31KB")) << receiver_.output().substr(0, 1000);
    ASSERT_TRUE(receiver_.waitFor("146.48KB/292.97KB")) << receiver_.output().substr(0, 1000);
    // The rest goes in the opposite order to the start.
    second.send(b.substr(150000));
    first.send(a.substr(100000));
    first.close();
    second.close();
    ASSERT_TRUE(receiver_.waitFor("\nFile received successfully (195.31KB)\n"));
    ASSERT_TRUE(receiver_.waitFor("\nFile received successfully (292.97KB)\n"));
    EXPECT_EQ(received("a.bin"), a);
    EXPECT_EQ(received("b.bin"), b);
}

// Two 8 MiB files with one name from different directories, sent at once; the stored file must be
// one of them whole, never a splice of both.
TEST_F(DirectBinary, TwoSendersOfOneNameNeverMix) {
    std::filesystem::create_directory(dir_.file("one"));
    std::filesystem::create_directory(dir_.file("two"));
    const std::string one = support::randomBytes(8 << 20, 21);
    const std::string two = support::randomBytes(8 << 20, 22);
    support::writeFile(dir_.file("one/same.bin"), one);
    support::writeFile(dir_.file("two/same.bin"), two);
    Process first(sendArgs(dir_.file("one/same.bin")));
    Process second(sendArgs(dir_.file("two/same.bin")));
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    // Both transfers print the same 8.00MB line, so two occurrences are needed.
    ASSERT_TRUE(receiver_.waitFor("\nFile received successfully (8.00MB)\n", support::WAIT, 2)) << receiver_.output().substr(0, 1000);
    const std::string stored = received("same.bin");
    EXPECT_TRUE(stored == one || stored == two) << "a mixture of " << stored.size() << " bytes";
}

// prlimit caps the size of any file the receiver writes at 10000 bytes, so a 20000-byte transfer
// hits the limit part-way.
TEST(DirectBinaryLimits, FileTooLargeEndsOnlyThatTransfer) {
    support::TempDir dir;
    const auto port = std::to_string(support::freePort());
    // The system refuses to let the receiver's files grow past 10000 bytes.
    Process receiver({"prlimit", "--fsize=10000", support::binary(), "-ds", "127.0.0.1", port}, dir.path());
    ASSERT_TRUE(receiver.waitFor("Listening on 127.0.0.1:" + port + "...\n")) << receiver.output();
    {
        LineClient sender(static_cast<std::uint16_t>(std::stoi(port)));
        sender.send("big.bin\n20000\n" + support::randomBytes(20000));
        // Waited for inside the block, while the failing client is still connected.
        ASSERT_TRUE(receiver.waitFor("\nError writing file: write big.bin: File too large\n")) << receiver.output();
    }
    {
        // A second transfer after the failure shows the receiver kept running.
        LineClient sender(static_cast<std::uint16_t>(std::stoi(port)));
        sender.send("small.bin\n3\nabc");
    }
    ASSERT_TRUE(receiver.waitFor("\nFile received successfully (3B)\n")) << receiver.output();
    EXPECT_EQ(support::readFile(dir.file("small.bin")), "abc");
}

// TestListener holds the port, so the receiver's listen fails; both it and a sender of a missing
// file still exit with 0.
TEST(DirectBinaryLimits, FailuresEndWithStatusZero) {
    support::TestListener busy;
    const std::string target = "127.0.0.1:" + std::to_string(busy.port());
    Process receiver({support::binary(), "-ds", "127.0.0.1", std::to_string(busy.port())});
    EXPECT_EQ(receiver.wait(), 0);
    EXPECT_EQ(receiver.output(), "Error listening: listen tcp " + target + ": Address already in use\n");

    // The sender reports the missing file after its first line, without a transfer starting.
    Process sender({support::binary(), "-d", "/nonexistent/file.bin", target});
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(sender.output(), "Sending file to " + target + "\nFile not found: /nonexistent/file.bin\n");
}

}  // namespace
