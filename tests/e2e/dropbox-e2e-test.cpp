// The real binary end to end: a relay with its storage in a private /opt,
// the upload client and the download client, each its own process.
#include "support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using support::Process;

// The prefix printed before each code, escape sequences included; codesShown and the checks below
// match it verbatim.
const std::string CODE_LINE = "\033[94mCode:\033[0m ";
// The relay's startup line naming its storage directory; SetUp waits for it.
const std::string STARTED = "Directorio de archivos: /opt/brek/velmora\n";

// The codes of the code lines in an upload's output, in order.
std::vector<std::string> codesShown(const std::string& output) {
    // Only occurrences that start a line count, so "Transfer complete. " followed by the prefix
    // and a code is skipped, while a line made of the prefix and a code counts.
    std::vector<std::string> codes;
    for (auto at = output.find(CODE_LINE); at != std::string::npos; at = output.find(CODE_LINE, at + 1)) {
        if (at != 0 && output[at - 1] != '\n') continue;  // a code at the end of another line
        const auto start = at + CODE_LINE.size();
        // The code runs to the next newline; with none, find gives npos and substr takes the rest
        // of the output.
        codes.push_back(output.substr(start, output.find('\n', start) - start));
    }
    return codes;
}

// Each test gets a relay on a free port with storage in a private /opt, and separate working
// directories for the upload and download clients; port_ is declared before relay_ so the relay is
// built with it.
class DropBoxEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay_.waitFor(STARTED)) << relay_.output(); }

    // Runs the upload client with `args` after -f, from the upload directory.
    std::string upload(std::vector<std::string> args) {
        // The arguments after -f are an optional code, then host, port and one or more files.
        args.insert(args.begin(), {support::binary(), "-f"});
        Process client(args, up_.path());
        EXPECT_EQ(client.wait(), 0);
        return client.output();
    }
    std::string download(const std::string& code) {
        // Runs in down_, so the downloaded file lands there.
        Process client({support::binary(), "-r", code, "127.0.0.1", port_}, down_.path());
        EXPECT_EQ(client.wait(), 0);
        return client.output();
    }

    std::string port_ = std::to_string(support::freePort());
    Process relay_{support::isolatedRelay({"-s", "127.0.0.1", port_})};
    support::TempDir up_;
    support::TempDir down_;
};

TEST_F(DropBoxEndToEnd, FilesOfEverySizeTravelByteForByte) {
    // Same sizes as the direct test: empty, one byte, either side of 4096, and a few bytes over 3
    // MiB.
    for (const std::size_t size : {0u, 1u, 4096u, 4097u, (3u << 20) + 7}) {
        SCOPED_TRACE(size);
        const std::string name = std::string("f").append(std::to_string(size)).append(".bin");
        // A code of its own per size, so iterations do not share a record.
        const std::string code = std::string("code").append(std::to_string(size));
        const std::string content = support::randomBytes(size, static_cast<std::uint32_t>(size) + 1);
        support::writeFile(up_.file(name), content);

        const std::string sent = upload({code, "127.0.0.1", port_, up_.file(name)});
        EXPECT_NE(sent.find("Transfer complete. " + CODE_LINE + code + "\n"), std::string::npos) << sent;
        // The relay stores the file as "<code>_<name>"; storagePath uses the relay's pid to reach
        // its private /opt.
        EXPECT_TRUE(support::readFile(support::storagePath(relay_.pid(), code + "_" + name)) == content);

        const std::string fetched = download(code);
        EXPECT_NE(fetched.find("\nFile saved as: " + name + " ("), std::string::npos) << fetched;
        EXPECT_EQ(fetched.find("Incomplete"), std::string::npos) << fetched;
        EXPECT_TRUE(support::readFile(down_.file(name)) == content);

        // A second download of the same code is refused, so a code is served once.
        EXPECT_EQ(download(code), "Receiving with: host=127.0.0.1, code=" + code + ", port=" + port_ +
                                      "\nFile not available on server.\n");
    }
}

TEST_F(DropBoxEndToEnd, SeveralFilesUnderOneCodeOrACodeEach) {
    support::writeFile(up_.file("a.txt"), "first file");
    support::writeFile(up_.file("b.txt"), "second file");

    // One code for both: the later upload replaces the record.
    const std::string shared = upload({"mine", "127.0.0.1", port_, up_.file("a.txt"), up_.file("b.txt")});
    EXPECT_EQ(codesShown(shared), (std::vector<std::string>{"mine", "mine"})) << shared;
    EXPECT_LT(shared.find("Sending file: a.txt"), shared.find("Sending file: b.txt"));
    EXPECT_EQ(support::readFile(support::storagePath(relay_.pid(), "mine_a.txt")), "first file");
    download("mine");
    EXPECT_EQ(support::readFile(down_.file("b.txt")), "second file");
    EXPECT_FALSE(support::exists(down_.file("a.txt")));
    EXPECT_NE(download("mine").find("File not available on server."), std::string::npos);

    // No code: a fresh one for each file.
    const std::string own = upload({"127.0.0.1", port_, up_.file("a.txt"), up_.file("b.txt")});
    const auto codes = codesShown(own);
    ASSERT_EQ(codes.size(), 2u) << own;
    EXPECT_NE(codes[0], codes[1]);
    for (const auto& code : codes) EXPECT_NE(own.find("Transfer complete. " + CODE_LINE + code + "\n"), std::string::npos);
    // Removed first, so the later check sees a fresh write of b.txt rather than the one from
    // above.
    std::filesystem::remove(down_.file("b.txt"));
    download(codes[0]);
    download(codes[1]);
    EXPECT_EQ(support::readFile(down_.file("a.txt")), "first file");
    EXPECT_EQ(support::readFile(down_.file("b.txt")), "second file");
}

// A relay is stopped after an upload and a new one started on the same storage; the code is no
// longer served though the file stays on disk.
TEST(DropBoxRestart, RestartedRelayAnswersEarlierCodesWithERR) {
    // Both relays see one storage directory: /opt is bound to this one.
    support::TempDir opt;
    support::TempDir work;
    const std::string port = std::to_string(support::freePort());
    // unshare gives the relay a mount namespace of its own with private propagation, and the shell
    // bind-mounts opt over /opt there; $0, $1 and $2 are opt's path, the binary and the port, and
    // exec makes the relay the process that is killed.
    const std::vector<std::string> relayArgs = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                                "mount --bind \"$0\" /opt && exec \"$1\" -s 127.0.0.1 \"$2\"",
                                                opt.path(), support::binary(), port};
    support::writeFile(work.file("kept.txt"), "still on disk");
    {
        Process relay(relayArgs);
        ASSERT_TRUE(relay.waitFor(STARTED)) << relay.output();
        Process up({support::binary(), "-f", "keep", "127.0.0.1", port, work.file("kept.txt")});
        EXPECT_EQ(up.wait(), 0);
        EXPECT_NE(up.output().find("Transfer complete."), std::string::npos) << up.output();
        relay.kill();
        relay.wait();
    }
    Process relay(relayArgs);
    ASSERT_TRUE(relay.waitFor(STARTED)) << relay.output();
    Process down({support::binary(), "-r", "keep", "127.0.0.1", port}, work.path());
    EXPECT_EQ(down.wait(), 0);
    EXPECT_EQ(down.output(), "Receiving with: host=127.0.0.1, code=keep, port=" + port + "\nFile not available on server.\n");
    // The stored file is read through opt, the directory bound over /opt in both relays.
    EXPECT_EQ(support::readFile(opt.path() + "/brek/velmora/keep_kept.txt"), "still on disk");
}

}  // namespace
