/*
 * Checks how the relay sorts first lines and how it handles start-up, refusals and abuse, both
 * with an in-process server and with the real binary. The in-process tests read the server's
 * standard output through a capture and count its exact messages, so any extra line fails them.
 * Each RelayTest case gets a fresh storage directory, capture and running relay, built in the
 * order they are declared. They are destroyed in reverse, so the relay stops before the capture
 * and directory go.
 */
#include "protocol/protocol.h"
#include "relay/relay.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using protocol::Conversation;
using support::LineClient;

TEST(Classify, FirstLineLeadsToItsConversation) {
    struct Case {
        const char* line;
        Conversation want;
    };
    // From the table, a file conversation needs an upper-case FILE, optionally more letters, one
    // space, then SEND or RECV, and trailing text after that is allowed. Any other line starting
    // with FILE is refused, and so is the empty line. Any other non-empty line, lower case
    // included, is a chat name.
    const Case cases[] = {
        {"FILE SEND", Conversation::Upload},
        {"FILES SEND", Conversation::Upload},
        {"FILE SEND NOW", Conversation::Upload},
        {"FILE RECV", Conversation::Download},
        {"FILEX RECV x", Conversation::Download},
        {"FILE  SEND", Conversation::Refused},
        {"FILE", Conversation::Refused},
        {"FILEXYZ", Conversation::Refused},
        {"FILE HELLO", Conversation::Refused},
        {"FILE7", Conversation::Refused},
        {"FILE\tSEND", Conversation::Refused},
        {"", Conversation::Refused},
        {"file send", Conversation::Chat},
        {"casa42", Conversation::Chat},
        {"FIL", Conversation::Chat},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(protocol::classify(c.line), c.want);
    }
}

TEST(RelayStart, StorageAndListenerFailures) {
    support::TempDir dir;
    {
        // An existing storage directory is fine and not mentioned.
        support::StdoutCapture out;
        // The start-up message repeats the requested port, so binding port 0 prints :0 and not the
        // port the kernel chose.
        relay::Server server(relay::Settings{dir.path(), {}, 1});
        ASSERT_TRUE(server.start("127.0.0.1", 0));
        EXPECT_TRUE(out.waitFor("Directorio de archivos: " + dir.path() + "\n"));
        EXPECT_EQ(out.text(), "Servidor escuchando en 127.0.0.1:0\nDirectorio de archivos: " + dir.path() + "\n");

        // The same port again is in use.
        const std::string busy = "127.0.0.1:" + std::to_string(server.port());
        // This server has its own storage path, so the only thing that can fail is the address the
        // first server already holds.
        relay::Server second(relay::Settings{dir.file("other"), {}, 1});
        EXPECT_FALSE(second.start("127.0.0.1", server.port()));
        EXPECT_TRUE(out.waitFor("Error iniciando servidor en " + busy + ": listen tcp " + busy + ": "));
    }
    // A storage path that is an ordinary file ends the start with status 1.
    const std::string file = dir.file("plain");
    support::writeFile(file, "x");
    support::StdoutCapture out;
    // The storage directory cannot be created because one path component is a plain file, so
    // runServer reports the mkdir error and returns 1.
    EXPECT_EQ(relay::runServer("127.0.0.1", 0, relay::Settings{file + "/velmora", {}, 1}), 1);
    EXPECT_TRUE(out.waitFor("Error creando directorio de logs " + file + "/velmora: mkdir " + file +
                            ": Not a directory\n"));
    // 70000 is outside the 16-bit port range, so the listen is refused as an invalid port and the
    // status is 1.
    EXPECT_EQ(relay::runServer("127.0.0.1", 70000, relay::Settings{dir.path(), {}, 1}), 1);
    EXPECT_TRUE(out.waitFor("Error iniciando servidor en 127.0.0.1:70000: listen tcp 127.0.0.1:70000: invalid port\n"));
}

class RelayTest : public ::testing::Test {
protected:
    support::TempDir storage_;
    support::StdoutCapture out_;
    support::TestRelay relay_{storage_.path()};
};

TEST_F(RelayTest, SilentClientIsAnnouncedAndNothingElse) {
    {
        LineClient client(relay_.port());
        EXPECT_TRUE(out_.waitFor("Nueva conexión desde 127.0.0.1:"));
    }
    LineClient probe(relay_.port());  // a second connection proves the first is done
    EXPECT_TRUE(out_.waitFor("Nueva conexión desde 127.0.0.1:", support::WAIT, 2));
    const std::string text = out_.text();
    const std::string startUp = "Servidor escuchando en 127.0.0.1:0\nDirectorio de archivos: " + storage_.path() + "\n";
    ASSERT_EQ(text.rfind(startUp, 0), 0u);
    // After the two start-up lines exactly two newlines may follow, one announcement per
    // connection. Any close message or other line for the silent client would raise the count.
    EXPECT_EQ(std::count(text.begin() + static_cast<std::ptrdiff_t>(startUp.size()), text.end(), '\n'), 2) << text;
}

TEST_F(RelayTest, RefusedFirstLinesAreClosedWithoutAWord) {
    // Refused in turn: a bare FILE, FILE with no space, an unknown verb, a doubled space, an empty
    // line and a whitespace-only line ending in CRLF. Each must be closed with no byte sent back,
    // which waitClosed checks.
    for (const char* line : {"FILE\n", "FILEXYZ\n", "FILE HELLO\n", "FILE  SEND\n", "\n", "   \r\n"}) {
        SCOPED_TRACE(line);
        LineClient client(relay_.port());
        client.send(line);
        EXPECT_TRUE(client.waitClosed());
    }
    // A first line cut off by the client's end is not taken, even a valid one.
    LineClient cut(relay_.port());
    // A valid first line with no newline, followed by the client's half-close.
    cut.send("FILE SEND");
    cut.shutdownWrite();
    EXPECT_TRUE(cut.waitClosed());
}

TEST_F(RelayTest, EndlessLineAndGarbageLeaveOthersServed) {
    LineClient endless(relay_.port());
    LineClient garbage(relay_.port());
    // This client stays connected and unanswered the whole time, so the relay must keep serving
    // while it is still there.
    garbage.send(support::randomBytes(100000, 3));
    const std::string chunk(65536, 'x');
    std::string extra;
    bool closed = false;
    // This sends 256 KiB with no newline. The relay may reset the connection mid-send, which
    // throws, or close it afterwards, and then it must have sent nothing back.
    try {
        for (int i = 0; i < 4; ++i) endless.send(chunk);
    } catch (const std::exception&) {
        closed = true;  // the relay gave up on the line and reset the connection
    }
    if (!closed) closed = endless.waitClosed(support::WAIT, &extra);
    EXPECT_TRUE(closed);
    EXPECT_EQ(extra, "");
    // Someone else still gets through.
    LineClient other(relay_.port());
    other.send("FILE\n");
    EXPECT_TRUE(other.waitClosed());
}

// The real binary, its storage in a private tmpfs.
TEST(RelayBinary, StartsAndRefusesABusyPort) {
    const auto port = std::to_string(support::freePort());
    // The relay runs in its own mount namespace with a tmpfs over /opt, so its fixed storage
    // directory is created there and not on the host.
    support::Process relay(support::isolatedRelay({"-s", "127.0.0.1", port}));
    ASSERT_TRUE(relay.waitFor("Servidor escuchando en 127.0.0.1:" + port + "\nDirectorio de archivos: /opt/brek/velmora\n"))
        << relay.output();
    // The directory is looked up through /proc/<pid>/root, which sees the relay's namespace. The
    // pid is the relay's own because each stage execs the next.
    EXPECT_TRUE(support::exists(support::storagePath(relay.pid())));

    support::Process second(support::isolatedRelay({"-s", "127.0.0.1", port}));
    // A second instance on the same port fails to listen and exits with status 1.
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.output().find("Error iniciando servidor en 127.0.0.1:" + port + ": listen tcp"), std::string::npos)
        << second.output();
}

}  // namespace
