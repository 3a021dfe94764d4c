// The relay's connection tasks and the tables they share. Included by the
// relay's own sources only.
#pragma once

#include "net/net.h"
#include "relay/relay.h"

#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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

struct PendingChat;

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
// chat and go to the partner first.
asio::awaitable<void> handleChatOrRelay(ContextPtr ctx, net::ConnectionPtr conn, std::string code,
                                        std::string early);

}  // namespace relay
