/*
 * Turns the argument vector into an Invocation. parseArguments picks a mode from args[1] and
 * passes the remaining arguments to one parser per mode. Each parser either starts a Role, with
 * optional notice text and status 0, or fails with output and an exit status and no role. The
 * modes read ports with different looseness: -s and -ds keep 443 for non-integer text, -r and -m
 * take a non-integer second argument as a host, and -d splits host:port. -f looks at the
 * filesystem to tell a pairing code from a file.
 */
#include "cli/cli.h"
#include "cli/messages.h"

#include <sys/stat.h>

#include <cerrno>

namespace cli {
namespace {

using Args = std::vector<std::string>;

// The usage block goes after the message only when withUsage is set; the role stays empty, so the
// caller prints output and ends with status.
Invocation fail(std::string output, bool withUsage, int status) {
    if (withUsage) output += USAGE;
    return Invocation{std::move(output), std::nullopt, status};
}

// Status is always 0 here; the notice, which may be empty, is printed before the role starts.
Invocation start(Role role, std::string notice = {}) {
    return Invocation{std::move(notice), std::move(role), 0};
}

// True when a status query finds nothing at `path` (file or path not
// found); any other failure counts as something being there.
bool nothingAt(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) return false;
    // Any other failure, such as a permission error, returns false, so the argument is treated as
    // an existing file rather than a code.
    return errno == ENOENT || errno == ENOTDIR;
}

// A port argument that must be integer text: its value, or the error.
std::optional<std::int64_t> portValue(const std::string& text) {
    // There is no range check: any 64-bit integer passes, including negative values and values
    // above 65535; only non-integer text fails.
    auto value = parseInteger(text);
    if (!value) return std::nullopt;
    return *value;
}

// -s and -ds: [host] [port], a port that is not integer text silently 443.
std::pair<std::string, std::int64_t> hostAndLoosePort(const Args& m, const char* defaultHost) {
    std::string host = m.size() >= 1 ? m[0] : defaultHost;
    std::int64_t port = DEFAULT_SERVER_PORT;
    if (m.size() >= 2) {
        if (auto value = portValue(m[1])) port = *value;
    }
    return {host, port};
}

Invocation sendMode(const Args& m) {
    if (m.empty()) return fail(NO_FILES, true, 1);
    std::size_t at = 0;
    std::string code;
    if (!isValidIP(m[0]) && nothingAt(m[0])) {
        code = m[0];
        ++at;
    }
    std::string host = DEFAULT_SERVER_HOST;
    std::int64_t port = DEFAULT_SERVER_PORT;
    // A host is recognised only in dotted IPv4 form; a name such as localhost here would be taken
    // as the first file.
    if (at < m.size() && isValidIP(m[at])) {
        host = m[at++];
        if (at < m.size()) {
            if (auto value = portValue(m[at])) {
                port = *value;
                ++at;
            }
        }
    }
    // The code, host and port used up every argument, so no file is left to send.
    if (at >= m.size()) return fail(NO_FILES, true, 1);
    return start(SendFiles{Args(m.begin() + static_cast<std::ptrdiff_t>(at), m.end()), host, port, code});
}

Invocation receiveMode(const Args& m) {
    if (m.empty()) return fail(RECEIVE_USAGE, true, 1);
    ReceiveFile role{m[0], DEFAULT_SERVER_HOST, DEFAULT_SERVER_PORT};
    if (m.size() >= 2) {
        // The second argument is a port when it is integer text, otherwise a host: `-r casa42
        // 9000` keeps localhost, while `-r casa42 example 9000` sets both.
        if (auto value = portValue(m[1])) {
            role.port = *value;
        } else {
            role.host = m[1];
            if (m.size() >= 3) {
                auto third = portValue(m[2]);
                // Once a host has been taken, a third argument must be integer text.
                if (!third) return fail(format(INVALID_PORT, m[2].c_str()), true, 1);
                role.port = *third;
            }
        }
    }
    std::string notice = format(RECEIVING_WITH, role.host.c_str(), role.code.c_str(),
                                static_cast<long long>(role.port));
    return start(role, std::move(notice));
}

// The host-and-port rule of -d.
std::optional<std::pair<std::string, std::int64_t>> directTarget(const std::string& text,
                                                                 std::string& error) {
    const auto colon = text.find(':');
    // Without a colon the whole text is the host, and the port is 443.
    if (colon == std::string::npos) return std::pair{text, DEFAULT_SERVER_PORT};
    std::string host = text.substr(0, colon);
    const std::string rest = text.substr(colon + 1);
    // With a second colon, as in an IPv6 literal, the text before the first colon is the host and
    // the port stays 443.
    if (rest.find(':') != std::string::npos) return std::pair{host, DEFAULT_SERVER_PORT};
    auto value = portValue(rest);
    if (!value) {
        error = format(INVALID_PORT, rest.c_str());
        return std::nullopt;
    }
    return std::pair{host, *value};
}

Invocation directSendMode(const Args& m) {
    // Unlike the other modes, this prints no usage block and ends with status 0.
    if (m.empty()) return fail(DIRECT_USAGE, false, 0);
    std::string file;
    std::string target;
    const bool hostFirst = m[0].find(':') != std::string::npos || isValidIP(m[0]);
    if (hostFirst) {
        if (m.size() < 2) return fail(DIRECT_NO_FILE, false, 0);
        target = m[0];
        file = m[1];
    } else {
        file = m[0];
        if (m.size() >= 2) target = m[1];
    }
    std::pair<std::string, std::int64_t> where{DEFAULT_SERVER_HOST, DEFAULT_SERVER_PORT};
    // Only a file given alone keeps localhost:443.
    if (hostFirst || m.size() >= 2) {
        std::string error;
        auto parsed = directTarget(target, error);
        if (!parsed) return fail(error, false, 0);
        where = *parsed;
    }
    std::string notice = format(SENDING_TO, where.first.c_str(), static_cast<long long>(where.second));
    return start(DirectSend{file, where.first, where.second}, std::move(notice));
}

// code [host [port]], shared by -mr and by -m with a code.
Invocation chatWithCode(const Args& m) {
    // The host falls back to localhost when only the code is given; arguments past the port are
    // ignored.
    Chat role{m.size() >= 2 ? m[1] : DEFAULT_SERVER_HOST, DEFAULT_SERVER_PORT, m[0]};
    if (m.size() >= 3) {
        auto value = portValue(m[2]);
        if (!value) return fail(format(INVALID_PORT, m[2].c_str()), true, 1);
        role.port = *value;
    }
    return start(role);
}

Invocation chatMode(const Args& m, bool mustHaveCode) {
    if (mustHaveCode) {
        if (m.empty()) return fail(NO_PAIRING_CODE, true, 1);
        return chatWithCode(m);
    }
    if (m.empty()) {
        std::string code = generateCode();
        return start(Chat{DEFAULT_SERVER_HOST, DEFAULT_SERVER_PORT, code}, format(CODE_LINE, code.c_str()));
    }
    // A first argument that is not IPv4 is a code, so `-m casa42 host 9000` joins with that code
    // instead of making one.
    if (!isValidIP(m[0])) return chatWithCode(m);
    std::int64_t port = DEFAULT_SERVER_PORT;
    if (m.size() >= 2) {
        auto value = portValue(m[1]);
        if (!value) return fail(format(INVALID_PORT, m[1].c_str()), true, 1);
        port = *value;
    }
    // The code is made only once the port is known to be good.
    std::string code = generateCode();
    return start(Chat{m[0], port, code}, format(CODE_LINE, code.c_str()));
}

}  // namespace

std::string usage() { return USAGE; }

Invocation parseArguments(const std::vector<std::string>& args) {
    // With no mode, only the usage block is printed, with status 1.
    if (args.size() < 2) return fail({}, true, 1);
    const std::string& mode = args[1];
    // m holds every argument after the mode, and is empty when the mode is the last one.
    const Args m(args.begin() + 2, args.end());
    if (mode == "-s") {
        auto [host, port] = hostAndLoosePort(m, DEFAULT_SERVER_HOST);
        return start(RunServer{host, port});
    }
    if (mode == "-ds") {
        auto [host, port] = hostAndLoosePort(m, DEFAULT_LISTEN_HOST);
        return start(DirectReceive{host, port});
    }
    if (mode == "-f") return sendMode(m);
    if (mode == "-r") return receiveMode(m);
    if (mode == "-m") return chatMode(m, false);
    if (mode == "-mr") return chatMode(m, true);
    if (mode == "-d") return directSendMode(m);
    return fail(format(UNKNOWN_MODE, mode.c_str()), true, 1);
}

}  // namespace cli
