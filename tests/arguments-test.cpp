/*
 * Table-driven tests of cli::parseArguments: each case gives the arguments after the program name
 * and checks the role chosen, the text printed and the exit status. describe() turns the Role
 * variant into one comparable line. The GrammarTest fixture provides two real files and one
 * missing path, because -f tells files from a code by whether the path exists. The last test runs
 * the built binary to check that its status and output match the parser's.
 */
#include "cli/cli.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

using cli::Invocation;

// The usage block, appended to the expected text of every error case that prints it.
const std::string USAGE = cli::usage();
const std::string HOST = cli::DEFAULT_SERVER_HOST;

// A role as one line of text, so a table can state it.
std::string describe(const cli::Role& role) {
    std::ostringstream out;
    // Each alternative prints its own fields. Any alternative not named earlier in the chain
    // prints as direct-receive. For SendFiles the files are joined with commas and have no
    // trailing comma, so two files give "files=a,b".
    std::visit(
        [&out](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, cli::RunServer>) {
                out << "server " << r.host << " " << r.port;
            } else if constexpr (std::is_same_v<T, cli::SendFiles>) {
                out << "send code=" << r.code << " " << r.host << " " << r.port << " files=";
                for (std::size_t i = 0; i < r.files.size(); ++i) out << (i ? "," : "") << r.files[i];
            } else if constexpr (std::is_same_v<T, cli::ReceiveFile>) {
                out << "receive code=" << r.code << " " << r.host << " " << r.port;
            } else if constexpr (std::is_same_v<T, cli::Chat>) {
                out << "chat code=" << r.code << " " << r.host << " " << r.port;
            } else if constexpr (std::is_same_v<T, cli::DirectSend>) {
                out << "direct-send " << r.file << " " << r.host << " " << r.port;
            } else {
                out << "direct-receive " << r.host << " " << r.port;
            }
        },
        role);
    return out.str();
}

// Puts "velmora" in front as the program name, since parseArguments reads the arguments after the
// first element.
Invocation parse(std::vector<std::string> args) {
    args.insert(args.begin(), "velmora");
    return cli::parseArguments(args);
}

class GrammarTest : public ::testing::Test {
protected:
    // dir_ is declared first, so it exists before the three paths are built inside it. SetUp
    // writes only the first two paths, so missing_ never exists.
    support::TempDir dir_;
    std::string file1_ = dir_.file("one.txt");
    std::string file2_ = dir_.file("two.txt");
    std::string missing_ = dir_.file("no-such-file");
    void SetUp() override {
        support::writeFile(file1_, "1");
        support::writeFile(file2_, "2");
    }
};

TEST_F(GrammarTest, ModesThatStartARole) {
    struct Case {
        std::vector<std::string> args;
        std::string role;
        std::string notice;
    };
    // The notice column is what a successful parse prints. It is empty except for -r ("Receiving
    // with") and -d ("Sending file to").
    const Case cases[] = {
        // -s and -ds: a port that is not integer text is 443, silently.
        {{"-s"}, "server " + HOST + " 443", ""},
        {{"-s", "0.0.0.0", "9000"}, "server 0.0.0.0 9000", ""},
        {{"-s", "example.org", "http"}, "server example.org 443", ""},
        {{"-s", "h", "0"}, "server h 0", ""},
        {{"-ds"}, "direct-receive 0.0.0.0 443", ""},
        {{"-ds", "127.0.0.1", "-7"}, "direct-receive 127.0.0.1 -7", ""},
        {{"-ds", "127.0.0.1", "x"}, "direct-receive 127.0.0.1 443", ""},
        // -f: an existing path is a file, a missing one the code.
        {{"-f", file1_}, "send code= " + HOST + " 443 files=" + file1_, ""},
        {{"-f", dir_.path()}, "send code= " + HOST + " 443 files=" + dir_.path(), ""},
        {{"-f", missing_, "10.0.0.1", "9000", file1_, file2_},
         "send code=" + missing_ + " 10.0.0.1 9000 files=" + file1_ + "," + file2_, ""},
        {{"-f", "10.0.0.1", "word"}, "send code= 10.0.0.1 443 files=word", ""},
        {{"-f", "10.0.0.1", "70000", file1_}, "send code= 10.0.0.1 70000 files=" + file1_, ""},
        {{"-f", "casa42", "relay.example", file1_},
         "send code=casa42 " + HOST + " 443 files=relay.example," + file1_, ""},
        // -r: a number in second place is the port; a host then takes a port.
        {{"-r", "casa42"}, "receive code=casa42 " + HOST + " 443",
         "Receiving with: host=" + HOST + ", code=casa42, port=443\n"},
        {{"-r", "casa42", "9000", "ignored"}, "receive code=casa42 " + HOST + " 9000",
         "Receiving with: host=" + HOST + ", code=casa42, port=9000\n"},
        {{"-r", "casa42", "10.1.2.3"}, "receive code=casa42 10.1.2.3 443",
         "Receiving with: host=10.1.2.3, code=casa42, port=443\n"},
        {{"-r", "casa42", "relay.example", "-1"}, "receive code=casa42 relay.example -1",
         "Receiving with: host=relay.example, code=casa42, port=-1\n"},
        // -d: file first or host first; the text before the first colon is the host.
        {{"-d", "f.txt"}, "direct-send f.txt " + HOST + " 443", "Sending file to " + HOST + ":443\n"},
        {{"-d", "host:9000", "f.txt"}, "direct-send f.txt host 9000", "Sending file to host:9000\n"},
        {{"-d", "f.txt", "host"}, "direct-send f.txt host 443", "Sending file to host:443\n"},
        {{"-d", "f.txt", "host:9000"}, "direct-send f.txt host 9000", "Sending file to host:9000\n"},
        {{"-d", "relay.example", "f.txt"}, "direct-send relay.example f.txt 443",
         "Sending file to f.txt:443\n"},
        {{"-d", "10.0.0.1", "f.txt"}, "direct-send f.txt 10.0.0.1 443", "Sending file to 10.0.0.1:443\n"},
        {{"-d", ":9000", "f.txt"}, "direct-send f.txt  9000", "Sending file to :9000\n"},
        {{"-d", "a:1:2", "f.txt"}, "direct-send f.txt a 443", "Sending file to a:443\n"},
        {{"-d", "h:65536", "f.txt"}, "direct-send f.txt h 65536", "Sending file to h:65536\n"},
        // -mr and -m with a code: code [host [port]], no code line.
        {{"-mr", "casa42"}, "chat code=casa42 " + HOST + " 443", ""},
        {{"-mr", "10.0.0.1", "h", "9"}, "chat code=10.0.0.1 h 9", ""},
        {{"-m", "casa42", "relay.example", "9000"}, "chat code=casa42 relay.example 9000", ""},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const Invocation got = parse(c.args);
        // ASSERT ends this test before describe would dereference an empty role, and it shows what
        // was printed instead.
        ASSERT_TRUE(got.role.has_value()) << got.output;
        EXPECT_EQ(describe(*got.role), c.role);
        EXPECT_EQ(got.output, c.notice);
    }
}

TEST_F(GrammarTest, ErrorsPrintTheirTextAndStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
        bool usage;
        int status;
    };
    // A case with usage set expects its text followed by the whole usage block. All -d errors here
    // expect status 0.
    const Case cases[] = {
        {{}, "", true, 1},
        {{"-x"}, "Unknown mode: -x\n", true, 1},
        {{"-S"}, "Unknown mode: -S\n", true, 1},
        {{"--s"}, "Unknown mode: --s\n", true, 1},
        {{"-fx"}, "Unknown mode: -fx\n", true, 1},
        {{"-f"}, "Please specify at least one file to send.\n", true, 1},
        {{"-f", missing_}, "Please specify at least one file to send.\n", true, 1},
        {{"-f", "10.0.0.1", "9000"}, "Please specify at least one file to send.\n", true, 1},
        {{"-r"}, "Usage: velmora -r <code> [<host>] [<port>]\n", true, 1},
        {{"-r", "casa42", "host", "abc"}, "Invalid port number: abc\n", true, 1},
        {{"-mr"}, "Please specify the pairing code.\n", true, 1},
        {{"-mr", "casa42", "host", "abc"}, "Invalid port number: abc\n", true, 1},
        {{"-m", "casa42", "host", "1.5"}, "Invalid port number: 1.5\n", true, 1},
        {{"-m", "10.0.0.1", "x"}, "Invalid port number: x\n", true, 1},
        {{"-d"},
         "Usage: velmora -d <file> [target-host[:port]]\n   or: velmora -d <target-host[:port]> <file>\n",
         false, 0},
        {{"-d", "host:9000"}, "Please specify a file to send after host\n", false, 0},
        {{"-d", "10.0.0.1"}, "Please specify a file to send after host\n", false, 0},
        {{"-d", "host:abc", "f.txt"}, "Invalid port number: abc\n", false, 0},
        {{"-d", "f.txt", "host:"}, "Invalid port number: \n", false, 0},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const Invocation got = parse(c.args);
        EXPECT_FALSE(got.role.has_value());
        // For {"-x"} the expected output is "Unknown mode: -x\n" and then USAGE. For {} it is
        // USAGE alone.
        EXPECT_EQ(got.output, c.text + (c.usage ? USAGE : ""));
        EXPECT_EQ(got.status, c.status);
    }
}

TEST(Grammar, ChatWithoutCodeMakesAndShowsOne) {
    // Matches the whole output: a blue "Code:" label, then lowercase letters and two digits, then
    // a newline. The captured group must equal the code stored in the role.
    const std::regex codeLine("\033\\[94mCode:\033\\[0m ([a-z]+[0-9][0-9])\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"velmora", "-m"},
                                                 std::vector<std::string>{"velmora", "-m", "10.0.0.1", "9000"}}) {
        const Invocation got = cli::parseArguments(args);
        ASSERT_TRUE(got.role.has_value());
        std::smatch match;
        ASSERT_TRUE(std::regex_match(got.output, match, codeLine)) << got.output;
        const auto& chat = std::get<cli::Chat>(*got.role);
        EXPECT_EQ(chat.code, match[1].str());
        // The four-element case names a host and port. The two-element case falls back to port 443
        // and the default host.
        EXPECT_EQ(chat.port, args.size() > 2 ? 9000 : 443);
        EXPECT_EQ(chat.host, args.size() > 2 ? "10.0.0.1" : HOST);
    }
}

TEST(Grammar, UsageBlockIsExact) {
    // Every command starts in column 22 (two spaces and twenty of label).
    std::istringstream lines(USAGE);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "\033[92mUsage:\033[0m");
    int count = 1;
    while (std::getline(lines, line)) {
        ++count;
        // Colour escapes are stripped so that columns count only visible characters.
        const std::string plain = std::regex_replace(line, std::regex("\033\\[[0-9]+m"), "");
        // A line containing "sudo" has the command five columns later, at 27.
        EXPECT_EQ(plain.find("velmora"), plain.find("sudo") == std::string::npos ? 22u : 27u) << plain;
        // Each line after the heading opens with two spaces and the blue escape, before stripping.
        EXPECT_EQ(line.rfind("  \033[94m", 0), 0u);
    }
    // The heading and seven command lines.
    EXPECT_EQ(count, 8);
    // One line is checked in full, escapes and padding included.
    EXPECT_NE(USAGE.find("  \033[94mDirect receive:\033[0m     velmora -ds <listen-host> <port>\n"),
              std::string::npos);
}

// The real binary: what it prints and how it ends.
TEST(GrammarBinary, StatusAndOutputOfArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int status;
    };
    const Case cases[] = {
        {{}, USAGE, 1},
        {{"-x"}, "Unknown mode: -x\n" + USAGE, 1},
        {{"-d"}, "Usage: velmora -d <file> [target-host[:port]]\n   or: velmora -d <target-host[:port]> <file>\n", 0},
        {{"-d", "h:x", "f"}, "Invalid port number: x\n", 0},
    };
    for (const auto& c : cases) {
        // The built binary's path is argv[0]; the case's arguments follow it.
        std::vector<std::string> argv = {support::binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        support::Process process(argv);
        const auto status = process.wait();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.status);
        // The binary's output must equal the parser's text exactly, usage block included where it
        // is printed.
        EXPECT_EQ(process.output(), c.output);
    }
}

}  // namespace
