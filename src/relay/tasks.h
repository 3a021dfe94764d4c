// The relay's connection tasks and the tables they share. Included by the
// relay's own sources only.
#pragma once

#include "net/net.h"
#include "relay/event.h"
#include "relay/relay.h"

#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay {

// An upload waiting for its download.
struct FileInfo {
    std::string filename;
    std::int64_t filesize = 0;
    std::string fullPath;
    // The file this record was made with. A later upload may put another
    // file under the same stored name; a download then finds a stranger.
    dev_t device = 0;
    ino_t inode = 0;
};

// A chat client parked under its code until a partner presents the same
// code. Shared by the handler that parked it, its keep-alive task and the
// partner that takes it; compared by identity.
struct PendingChat {
    explicit PendingChat(net::ConnectionPtr c, std::string e) : conn(std::move(c)), early(std::move(e)) {}
    net::ConnectionPtr conn;
    // Raised once, by the partner that takes the entry.
    Event cancelCh;
    // Raised once by the parked side when it has stopped writing to `conn`
    // for good; from then on the pair owns the connection.
    Event waitDone;
    // Bytes the client sent right behind its code line; they go to the
    // partner first.
    std::string early;
};

// What every task of one server shares. Each table is used only under its
// own mutex, held for table work only, never across a suspension.
struct Context {
    explicit Context(Settings s) : settings(std::move(s)) {}
    const Settings settings;

    // File drop-box.
    std::mutex pendingFilesLock;
    std::unordered_map<std::string, FileInfo> pendingFiles;
    // How many records of pendingFiles name each stored path (two codes can
    // lead to one path: "a_b" with "c", "a" with "b_c"). Under
    // pendingFilesLock.
    std::unordered_map<std::string, int> storedRecords;
    // Each upload writes a file of its own and puts it under its stored name
    // at the end. Putting a file under a name together with its record, and
    // taking a record together with opening its file, happen under the lock
    // of that name, so a record always finds the file it was made with.
    // Taken before pendingFilesLock, and held for a rename or an open only.
    std::array<std::mutex, 64> storedNameLocks;
    std::mutex& storedNameLock(const std::string& fullPath) {
        return storedNameLocks[std::hash<std::string>{}(fullPath) % storedNameLocks.size()];
    }

    // Chat pairing.
    std::mutex pendingLock;
    std::unordered_map<std::string, std::shared_ptr<PendingChat>> pending;
};
using ContextPtr = std::shared_ptr<Context>;

// Reads the first line and hands the connection on, or closes it.
asio::awaitable<void> handleClient(ContextPtr ctx, net::ConnectionPtr conn);

// The upload and download conversations; each closes `conn` before it returns.
asio::awaitable<void> handleFileSend(ContextPtr ctx, net::Reader& reader, net::ConnectionPtr conn);
asio::awaitable<void> handleFileRecv(ContextPtr ctx, net::Reader& reader, net::ConnectionPtr conn);

// Parks the connection under `code` or pairs it with the one parked there.
// `early` holds bytes that arrived behind the code line; they belong to the
// chat and go to the partner first. Returns once the client is parked (its
// keep-alive task started), paired (both relay tasks started) or closed.
asio::awaitable<void> handleChatOrRelay(ContextPtr ctx, net::ConnectionPtr conn, std::string code,
                                        std::string early);

// One direction of a chat pair: copies what `src` sends to `dst`, unchanged
// and in order, until `src` ends, an error ends the direction or nothing has
// come for longer than the idle limit. `early` goes out first, as if read
// from `src`. Logs every chunk and the way out; closes neither connection.
asio::awaitable<void> relay(net::ConnectionPtr src, net::ConnectionPtr dst, std::string_view direction,
                            Timings timings, std::string early = {});

// Creates `path` and its missing parents with permission 0755; an existing
// directory is success. The error reads "mkdir <path>: <reason>".
std::optional<std::string> makeDirectories(const std::string& path);

}  // namespace relay
