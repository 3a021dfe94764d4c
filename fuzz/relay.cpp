// The relay as anyone who reaches its port meets it: the real handleClient
// serves a few conversations, one after another, on one server context with
// a storage directory of its own. Each conversation's bytes arrive in pieces
// of random sizes and then the client's end of writing.
//
// Every answer is checked against a model of the relay: how the first line
// sorts a connection, which uploads are stored and recorded ("OK" and the
// stored bytes), what each download receives (the recorded name, size and
// bytes, or "ERR"), the texts of chat pairing, and a clean close wherever the
// relay does not answer. After each input nothing may lie outside the
// storage directory and no descriptor may stay open.
//
// Input: conversations separated by "#NEXT#" (at most eight).
#include "cli/cli.h"
#include "fuzz/harness.h"
#include "protocol/protocol.h"
#include "relay/tasks.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using fuzz::ModelLine;

constexpr std::string_view SEPARATOR = "#NEXT#";
constexpr std::size_t MOST_CONVERSATIONS = 8;
// The longest name a directory entry can have.
constexpr std::size_t NAME_MAX_BYTES = 255;

std::string show(std::string_view bytes) { return "\"" + cli::printable(bytes) + "\""; }

struct World {
    asio::io_context io;
    std::string storage;
    relay::Settings settings;
    int descriptors = 0;
};

World& world() {
    static World* instance = [] {
        auto* w = new World;
        fuzz::silenceStdout();
        w->storage = fuzz::sandbox() + "/store";
        if (relay::makeDirectories(w->storage)) fuzz::fail("cannot make the storage directory");
        w->settings.storageDir = w->storage;
        // No reminder during an input: a parked client hears the waiting text only.
        w->settings.timings.keepAliveTick = std::chrono::hours(1);
        w->settings.threads = 1;
        // The event loop's own descriptors come with its first socket.
        auto [a, b] = fuzz::connectionPair(w->io);
        a->close();
        b->close();
        w->io.run();
        w->io.restart();
        w->descriptors = fuzz::baselineDescriptors();
        return w;
    }();
    return *instance;
}

enum class Kind { Refused, Upload, Download, Chat };

// How the relay sorts a connection by its first line's value.
Kind sortOf(std::string_view value) {
    if (value.empty()) return Kind::Refused;
    if (value.substr(0, 4) != "FILE") return Kind::Chat;
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return Kind::Refused;
    std::string_view second = value.substr(space + 1);
    second = second.substr(0, second.find(' '));
    if (second == "SEND") return Kind::Upload;
    if (second == "RECV") return Kind::Download;
    return Kind::Refused;
}

// What the model holds for a code: the upload's reduced name, its bytes and
// its stored name. `replaced` when a later upload took over the stored name.
struct Record {
    std::string name;
    std::string content;
    std::string stored;
    bool replaced = false;
};

// The next protocol line of `bytes` after `at`, trimmed; nullopt when the
// relay cannot read one.
std::optional<std::string_view> nextValue(std::string_view bytes, std::size_t& at) {
    const ModelLine line = fuzz::modelLine(bytes, at, cli::MAX_LINE);
    if (line.outcome != ModelLine::Outcome::Line) return std::nullopt;
    at = line.next;
    return fuzz::trimmed(line.text);
}

// An upload the relay must store and confirm: its code and record.
std::optional<std::pair<std::string, Record>> acceptedUpload(std::string_view bytes, std::size_t at) {
    const auto code = nextValue(bytes, at);
    if (!code || code->empty()) return std::nullopt;
    const auto name = nextValue(bytes, at);
    if (!name || name->empty()) return std::nullopt;
    const auto sizeText = nextValue(bytes, at);
    if (!sizeText) return std::nullopt;
    const auto size = fuzz::integerValue(*sizeText);
    if (!size || *size < 0) return std::nullopt;
    const std::string_view reduced = fuzz::lastElement(*name);
    if (code->find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        name->find('\0') != std::string_view::npos || reduced.empty() || reduced == "." || reduced == "..") {
        return std::nullopt;
    }
    const std::string stored = std::string(*code) + "_" + std::string(reduced);
    if (stored.size() > NAME_MAX_BYTES) return std::nullopt;
    if (bytes.size() - at < static_cast<std::uint64_t>(*size)) return std::nullopt;
    return std::pair{std::string(*code),
                     Record{std::string(reduced), std::string(bytes.substr(at, static_cast<std::size_t>(*size))),
                            stored}};
}

asio::awaitable<void> serve(relay::ContextPtr ctx, net::ConnectionPtr conn, bool* done) {
    co_await relay::handleClient(std::move(ctx), std::move(conn));
    *done = true;
}

// What has come in on `fd` so far; `closed` once the relay's end is gone.
std::string drain(int fd, bool& closed) {
    std::string got;
    char buf[65536];
    closed = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        closed = n == 0 || errno == ECONNRESET;
        if (n < 0 && errno != EAGAIN && errno != ECONNRESET) fuzz::fail("recv failed: " + std::to_string(errno));
        return got;
    }
}

// A chat client of the input: its descriptor, its bytes after the code line,
// what it has received and, once paired, the other client of the pair.
struct ChatClient {
    int fd;
    std::string_view after;
    std::string received;
    int partner = -1;
    bool parkedFirst = false;
};

// Serves the conversations of `input` and checks every answer.
void serveInput(World& w, std::string_view input) {
    // A path made relative by mistake would land in the sandbox, and show.
    const fuzz::WorkingDirectory inSandbox(fuzz::sandbox());
    std::vector<std::string_view> conversations;
    for (std::string_view rest = input;;) {
        const auto at = rest.find(SEPARATOR);
        if (at == std::string_view::npos || conversations.size() + 1 == MOST_CONVERSATIONS) {
            conversations.push_back(rest);
            break;
        }
        conversations.push_back(rest.substr(0, at));
        rest.remove_prefix(at + SEPARATOR.size());
    }

    const auto ctx = std::make_shared<relay::Context>(w.settings);
    std::map<std::string, Record> records;
    std::map<std::string, int, std::less<>> parked;  // code -> chat client
    std::vector<ChatClient> chats;

    for (const std::string_view bytes : conversations) {
        auto [ours, theirs] = fuzz::socketPair();
        const net::ConnectionPtr conn = fuzz::adopt(w.io, theirs);
        bool done = false;
        asio::co_spawn(w.io, serve(ctx, conn, &done), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        // The client's bytes in pieces, the relay running between them.
        fuzz::Random random(fuzz::hashBytes(bytes));
        const std::size_t largest = random.between(1, 600);
        for (std::string_view rest = bytes; !rest.empty();) {
            const std::size_t n = std::min(rest.size(), random.between(1, largest));
            const ssize_t sent = ::send(ours, rest.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) break;  // the relay has closed
            if (sent > 0) rest.remove_prefix(static_cast<std::size_t>(sent));
            w.io.poll();
            w.io.restart();
        }
        ::shutdown(ours, SHUT_WR);
        while (!done) w.io.run_one();
        w.io.restart();

        bool closed = false;
        const std::string answer = drain(ours, closed);
        std::size_t at = 0;
        const auto first = nextValue(bytes, at);
        const Kind kind = first ? sortOf(*first) : Kind::Refused;
        std::string expected;
        switch (kind) {
        case Kind::Refused:
            break;
        case Kind::Upload:
            if (auto upload = acceptedUpload(bytes, at)) {
                expected = protocol::OK;
                auto& [code, record] = *upload;
                if (answer == expected) {
                    const auto stored = fuzz::readFile(w.storage + "/" + record.stored);
                    FUZZ_CHECK(stored && *stored == record.content,
                               "the stored file " + show(record.stored) + " holds " + show(stored.value_or("(none)")) +
                                   ", the upload sent " + show(record.content));
                }
                for (auto& [other, old] : records) {
                    if (old.stored == record.stored) old.replaced = true;
                }
                records[code] = std::move(record);
            }
            break;
        case Kind::Download: {
            const auto code = nextValue(bytes, at);
            if (!code || code->empty()) break;
            const auto found = records.find(std::string(*code));
            if (found == records.end()) {
                expected = protocol::ERR;
                break;
            }
            const Record& record = found->second;
            expected = record.name + "\n" + std::to_string(record.content.size()) + "\n";
            // A stored name taken over by a later upload ends the download
            // after its two lines.
            if (!record.replaced) expected += record.content;
            records.erase(found);
            break;
        }
        case Kind::Chat: {
            const std::string code(*first);
            const int self = static_cast<int>(chats.size());
            chats.push_back({ours, bytes.substr(at), answer});
            if (const auto waiting = parked.find(code); waiting != parked.end()) {
                // The partner's bytes may follow at once: checked with the
                // rest of what the pair relays, below.
                expected = answer.starts_with(protocol::CHAT_STARTED) ? answer : protocol::CHAT_STARTED;
                chats[waiting->second].partner = self;
                chats[self].partner = waiting->second;
                parked.erase(waiting);
            } else {
                expected = protocol::WAITING;
                chats[self].parkedFirst = true;
                parked.emplace(code, self);
            }
            break;
        }
        }
        FUZZ_CHECK(answer == expected, "the relay answered " + show(answer) + " where " + show(expected) +
                                           " was due, to " + show(bytes));
        if (kind == Kind::Chat) continue;  // open until the end of the input
        FUZZ_CHECK(conn->isClosed() && closed, "the relay left a finished conversation open: " + show(bytes));
        ::close(ours);
    }

    // What a pair has relayed so far follows the texts of pairing.
    for (ChatClient& chat : chats) {
        bool closed = false;
        chat.received += drain(chat.fd, closed);
        const std::string_view got = chat.received;
        if (chat.partner < 0) {
            FUZZ_CHECK(got == protocol::WAITING, "a parked client without partner received " + show(got));
            continue;
        }
        const std::string_view sent = chats[chat.partner].after;
        const std::string pairing =
            chat.parkedFirst ? std::string(protocol::WAITING) + protocol::CHAT_STARTED : protocol::CHAT_STARTED;
        const std::string_view relayed = got.substr(std::min(got.size(), pairing.size()));
        FUZZ_CHECK(got.starts_with(pairing) && sent.starts_with(relayed),
                   "a chat client received " + show(got) + " from a partner that sent " + show(sent));
    }

    // The end of the input: every client goes, parked ones are let go.
    for (const ChatClient& chat : chats) ::close(chat.fd);
    {
        std::lock_guard lock(ctx->pendingLock);
        for (auto& [code, entry] : ctx->pending) {
            entry->cancelCh.raise();
            entry->conn->close();
        }
        ctx->pending.clear();
    }
    w.io.run();
    w.io.restart();

    fuzz::checkSandboxHoldsOnly("store", "the relay");
    for (const auto& entry : fuzz::listDirectory(w.storage)) {
        FUZZ_CHECK(entry.regular, "the storage directory holds " + show(entry.name) + ", not a plain file");
    }
    fuzz::clearDirectory(w.storage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    serveInput(w, std::string_view(reinterpret_cast<const char*>(data), size));
    fuzz::checkDescriptors(w.descriptors);
    return 0;
}
