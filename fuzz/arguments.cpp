// The command-line grammar: cli::parseArguments against a model of every
// mode's rules, written apart from it. The role, its values, the printed
// text and the exit status must all agree.
//
// Input: the arguments after the program's path, separated by NUL bytes
// (the first is the mode). The grammar asks the file system only whether
// something exists at the first argument of -f; it runs in a sandbox
// directory holding a file and a directory, and a "/" in an argument
// becomes "_", so that every such question stays inside it.
#include "cli/cli.h"
#include "fuzz/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;
// The port every mode expects when none is given or accepted.
constexpr std::int64_t PORT = 443;

// Quotes arguments and outputs through cli::printable for failure messages.
std::string show(std::string_view bytes) { return "\"" + cli::printable(bytes) + "\""; }

// ---- The model ----

const std::string USAGE_BLOCK =
    "\033[92mUsage:\033[0m\n"
    "  \033[94mServer:\033[0m             sudo velmora -s <host> <port>\n"
    "  \033[94mSend file:\033[0m          velmora -f [<code>] [<host>] [<port>] <file1> [<file2> ...]\n"
    "  \033[94mReceive file:\033[0m       velmora -r <code> [<host>] [<port>]\n"
    "  \033[94mMessage (send):\033[0m     velmora -m [<code>] [<host>] [<port>]\n"
    "  \033[94mMessage (recv):\033[0m     velmora -mr <code> <host> <port>\n"
    "  \033[94mDirect send:\033[0m        velmora -d <file> [target-host[:port]]\n"
    "  \033[94mDirect receive:\033[0m     velmora -ds <listen-host> <port>\n";

bool dottedQuad(std::string_view text) {
    int parts = 0;
    for (std::size_t at = 0;; ++parts) {
        const std::size_t dot = text.find('.', at);
        const auto value = fuzz::integerValue(text.substr(at, dot == std::string_view::npos ? dot : dot - at));
        if (!value || *value < 0 || *value > 255) return false;
        if (dot == std::string_view::npos) return parts + 1 == 4;
        at = dot + 1;
    }
}

// True only when stat fails with ENOENT or ENOTDIR. Any other error counts as something being
// there.
bool absent(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// What parseArguments must produce: printed text, role (none on failure) and exit status.
struct Expected {
    std::string output;
    std::optional<cli::Role> role;
    int status = 0;
    bool codeMade = false;  // -m makes a code; its line leads the output
};

// A failed parse has no role. When usage is set, the usage block follows the message.
Expected failure(std::string output, bool usage, int status) {
    if (usage) output += USAGE_BLOCK;
    return {std::move(output), std::nullopt, status};
}

Expected invalidPort(const std::string& text, bool usage, int status) {
    return failure("Invalid port number: " + text + "\n", usage, status);
}

// Serves both -m (codeGiven false) and -mr. With no arguments, -m keeps the defaults and a
// generated code. If its first argument is a dotted quad, that is the host, and a second argument
// must be an integer port. Otherwise the arguments read code, host, port; for example "-m word"
// gives code "word" on port 443 with no generated code.
Expected chat(const Args& m, bool codeGiven) {
    if (!codeGiven) {
        if (m.empty()) return {"", cli::Chat{cli::DEFAULT_SERVER_HOST, PORT, ""}, 0, true};
        if (dottedQuad(m[0])) {
            std::int64_t port = PORT;
            if (m.size() >= 2) {
                const auto value = fuzz::integerValue(m[1]);
                if (!value) return invalidPort(m[1], true, 1);
                port = *value;
            }
            return {"", cli::Chat{m[0], port, ""}, 0, true};
        }
    } else if (m.empty()) {
        return failure("Please specify the pairing code.\n", true, 1);
    }
    // The code is m[0], and the host is m[1] when given.
    cli::Chat role{m.size() >= 2 ? m[1] : cli::DEFAULT_SERVER_HOST, PORT, m[0]};
    if (m.size() >= 3) {
        const auto value = fuzz::integerValue(m[2]);
        if (!value) return invalidPort(m[2], true, 1);
        role.port = *value;
    }
    return {"", role, 0};
}

Expected model(const Args& args) {
    // args[0] is the program name, so with no mode only the usage block is expected, with status
    // 1.
    if (args.size() < 2) return failure("", true, 1);
    const std::string& mode = args[1];
    const Args m(args.begin() + 2, args.end());
    // -s and -ds take a second argument as the port only when it is an integer; anything else
    // silently means 443.
    const auto loosePort = [&] {
        const auto value = m.size() >= 2 ? fuzz::integerValue(m[1]) : std::nullopt;
        return value.value_or(PORT);
    };
    if (mode == "-s") return {"", cli::RunServer{m.empty() ? cli::DEFAULT_SERVER_HOST : m[0], loosePort()}};
    if (mode == "-ds") return {"", cli::DirectReceive{m.empty() ? "0.0.0.0" : m[0], loosePort()}};
    if (mode == "-f") {
        if (m.empty()) return failure("Please specify at least one file to send.\n", true, 1);
        std::size_t at = 0;
        std::string code;
        // The first argument is a code only if it is not a dotted quad and nothing exists at that
        // path in the sandbox. So "-f file.txt" sends file.txt, while "-f abc file.txt" uses code
        // "abc".
        if (!dottedQuad(m[0]) && absent(m[0])) code = m[at++];
        std::string host = cli::DEFAULT_SERVER_HOST;
        std::int64_t port = PORT;
        // A host is taken only as a dotted quad. A following integer becomes the port; anything
        // else is the first file.
        if (at < m.size() && dottedQuad(m[at])) {
            host = m[at++];
            if (at < m.size()) {
                if (const auto value = fuzz::integerValue(m[at])) {
                    port = *value;
                    ++at;
                }
            }
        }
        // For example, "-f abc" uses "abc" as the code and is then left with no file.
        if (at >= m.size()) return failure("Please specify at least one file to send.\n", true, 1);
        return {"", cli::SendFiles{Args(m.begin() + static_cast<std::ptrdiff_t>(at), m.end()), host, port, code}};
    }
    if (mode == "-r") {
        if (m.empty()) return failure("Usage: velmora -r <code> [<host>] [<port>]\n", true, 1);
        cli::ReceiveFile role{m[0], cli::DEFAULT_SERVER_HOST, PORT};
        // An integer second argument is the port. Anything else is the host, and a third argument
        // must then be an integer.
        if (m.size() >= 2) {
            if (const auto value = fuzz::integerValue(m[1])) {
                role.port = *value;
            } else {
                role.host = m[1];
                if (m.size() >= 3) {
                    const auto third = fuzz::integerValue(m[2]);
                    if (!third) return invalidPort(m[2], true, 1);
                    role.port = *third;
                }
            }
        }
        return {"Receiving with: host=" + role.host + ", code=" + role.code + ", port=" + std::to_string(role.port) +
                    "\n",
                role};
    }
    if (mode == "-m") return chat(m, false);
    if (mode == "-mr") return chat(m, true);
    if (mode == "-d") {
        if (m.empty()) {
            // The -d errors print no usage block and keep status 0.
            return failure("Usage: velmora -d <file> [target-host[:port]]\n   or: velmora -d <target-host[:port]> <file>\n",
                           false, 0);
        }
        const bool hostFirst = m[0].find(':') != std::string::npos || dottedQuad(m[0]);
        if (hostFirst && m.size() < 2) return failure("Please specify a file to send after host\n", false, 0);
        cli::DirectSend role{hostFirst ? m[1] : m[0], cli::DEFAULT_SERVER_HOST, PORT};
        if (hostFirst || m.size() >= 2) {
            const std::string& target = hostFirst ? m[0] : m[1];
            const auto colon = target.find(':');
            role.host = target.substr(0, colon);
            if (colon != std::string::npos) {
                const std::string rest = target.substr(colon + 1);
                // A port part that has another colon, as in "h:1:2", leaves the port at 443 and
                // the host as "h".
                if (rest.find(':') == std::string::npos) {
                    const auto value = fuzz::integerValue(rest);
                    if (!value) return invalidPort(rest, false, 0);
                    role.port = *value;
                }
            }
        }
        return {"Sending file to " + role.host + ":" + std::to_string(role.port) + "\n", role};
    }
    // Any other mode string, with the usage block and status 1.
    return failure("Unknown mode: " + mode + "\n", true, 1);
}

// ---- Comparing ----

bool madeCode(std::string_view code) {
    // A generated code is one of cli::WORDS followed by exactly two digits, and nothing else.
    if (code.size() < 2) return false;
    const std::string_view digits = code.substr(code.size() - 2);
    if (digits[0] < '0' || digits[0] > '9' || digits[1] < '0' || digits[1] > '9') return false;
    const std::string_view word = code.substr(0, code.size() - 2);
    for (const char* known : cli::WORDS) {
        if (word == known) return true;
    }
    return false;
}

// Writes each role kind with all its fields quoted, so equal strings mean the same kind and the
// same values.
std::string describe(const std::optional<cli::Role>& role) {
    if (!role) return "no role";
    return std::visit(
        [](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, cli::RunServer>) return "-s " + show(r.host) + " " + std::to_string(r.port);
            if constexpr (std::is_same_v<T, cli::DirectReceive>) return "-ds " + show(r.host) + " " + std::to_string(r.port);
            if constexpr (std::is_same_v<T, cli::ReceiveFile>) {
                return "-r " + show(r.code) + " " + show(r.host) + " " + std::to_string(r.port);
            }
            if constexpr (std::is_same_v<T, cli::Chat>) {
                return "chat " + show(r.code) + " " + show(r.host) + " " + std::to_string(r.port);
            }
            if constexpr (std::is_same_v<T, cli::DirectSend>) {
                return "-d " + show(r.file) + " " + show(r.host) + " " + std::to_string(r.port);
            }
            if constexpr (std::is_same_v<T, cli::SendFiles>) {
                std::string text = "-f " + show(r.code) + " " + show(r.host) + " " + std::to_string(r.port);
                for (const auto& file : r.files) text += " " + show(file);
                return text;
            }
            return std::string();
        },
        *role);
}

// Compares roles through describe(), so no operator== is needed on the variant.
bool sameRole(const cli::Role& a, const cli::Role& b) { return describe(a) == describe(b); }

}  // namespace

// A directory and a file in the sandbox let the -f test meet an existing file, an existing
// directory and absent names.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& dir = fuzz::sandbox();
    if (::mkdir((dir + "/dir").c_str(), 0755) != 0) fuzz::fail("cannot make the sandbox's directory");
    const int fd = ::open((dir + "/file.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fuzz::fail("cannot make the sandbox's file");
    ::close(fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // NUL bytes split the arguments, so consecutive NULs give empty arguments. For example,
    // "-f\0file.txt" becomes {"velmora", "-f", "file.txt"}, and empty input leaves only the
    // program name.
    Args args{"velmora"};
    if (size > 0) {
        args.emplace_back();
        for (std::size_t i = 0; i < size; ++i) {
            const char c = static_cast<char>(data[i]);
            if (c == '\0') {
                args.emplace_back();
            } else {
                // With every "/" replaced by "_", no argument can name a path outside the sandbox.
                args.back() += c == '/' ? '_' : c;
            }
        }
    }

    std::optional<cli::Invocation> invocation;
    Expected want;
    {
        // The parser and the model both run in the sandbox, so relative paths resolve there; the
        // scope then restores the working directory.
        const fuzz::WorkingDirectory inSandbox(fuzz::sandbox());
        invocation = cli::parseArguments(args);
        want = model(args);
    }
    const cli::Invocation& got = *invocation;
    // The generated code cannot be predicted. It is checked for form, then copied into the
    // expected role, and its "Code:" line becomes the whole expected output.
    if (want.codeMade) {
        // The code is the generator's; the model checks its form and its line.
        auto* role = got.role ? std::get_if<cli::Chat>(&*got.role) : nullptr;
        FUZZ_CHECK(role && madeCode(role->code), "-m made no code or a malformed one: " + describe(got.role));
        // codeMade is set only with a Chat role, so std::get cannot throw here.
        std::get<cli::Chat>(*want.role).code = role->code;
        want.output = "\033[94mCode:\033[0m " + role->code + "\n";
    }
    std::string line;
    // Rebuilds the quoted arguments so each failure message shows the input.
    for (std::size_t i = 1; i < args.size(); ++i) line += " " + show(args[i]);
    FUZZ_CHECK(got.output == want.output, "for" + line + " the output " + show(got.output) + " instead of " +
                                              show(want.output));
    FUZZ_CHECK(got.status == want.status, "for" + line + " the status " + std::to_string(got.status));
    // The roles must both be present or both be absent, and when present they must describe the
    // same.
    FUZZ_CHECK(got.role.has_value() == want.role.has_value() && (!got.role || sameRole(*got.role, *want.role)),
               "for" + line + " the role " + describe(got.role) + " instead of " + describe(want.role));
    return 0;
}
