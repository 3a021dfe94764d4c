// The file drop-box: uploads stored under a code, each handed out once.
//
// An upload never writes into a stored file that someone else may be reading
// or writing. It fills a file of its own in the storage directory, named so
// that no stored name can equal it (stored names always hold "_"), and only
// when every byte is in does it rename that file over the stored name and
// record it. A download opens the stored name as it takes the record, so it
// reads one complete file however often the name is replaced afterwards.
#include "relay/tasks.h"

#include "cli/cli.h"
#include "protocol/protocol.h"
#include "relay/messages.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace relay {
namespace {

// "<op> <path>: <reason>", the path made safe to print: it holds the
// client's code and file name.
net::Error fileError(const char* op, const std::string& path, int err) {
    return net::fileError(op, cli::printable(path), err);
}

// A code or name that would place the stored file outside the storage
// directory, or that no file can carry (a NUL byte ends a system path).
bool refused(std::string_view code, std::string_view rawName, std::string_view name) {
    constexpr std::string_view SEPARATORS("/\\\0", 3);
    return code.find_first_of(SEPARATORS) != std::string_view::npos ||
           rawName.find('\0') != std::string_view::npos || name.empty() || name == "." || name == "..";
}

// Creates an empty file of this upload's own in `dir`. Its name starts with
// ".upload-" and holds no "_", so it can never be a stored name.
std::optional<std::pair<net::FileHandle, std::string>> createPartFile(const std::string& dir, int& err) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            err = errno;
            return std::nullopt;
        }
        std::string path = dir + "/.upload-";
        for (unsigned char b : random) {
            path += HEX[b >> 4];
            path += HEX[b & 0xf];
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{net::FileHandle(fd), std::move(path)};
        if (errno != EEXIST) {
            err = errno;
            return std::nullopt;
        }
    }
    err = EEXIST;
    return std::nullopt;
}

// Under pendingFilesLock: the record of `code` becomes `info`.
void putRecord(Context& ctx, const std::string& code, FileInfo info) {
    ++ctx.storedRecords[info.fullPath];
    auto [it, inserted] = ctx.pendingFiles.try_emplace(code, std::move(info));
    if (inserted) return;
    const auto old = ctx.storedRecords.find(it->second.fullPath);
    if (--old->second == 0) ctx.storedRecords.erase(old);
    it->second = std::move(info);
}

// Under pendingFilesLock: takes the record at `it` out of the table.
FileInfo takeOut(Context& ctx, std::unordered_map<std::string, FileInfo>::iterator it) {
    FileInfo info = std::move(it->second);
    ctx.pendingFiles.erase(it);
    const auto count = ctx.storedRecords.find(info.fullPath);
    if (--count->second == 0) ctx.storedRecords.erase(count);
    return info;
}

// Puts the complete upload `partPath` under `info.fullPath` and records it
// under `code`. On failure returns why; the part file then stays.
std::optional<net::Error> commitUpload(Context& ctx, const std::string& code, const std::string& partPath,
                                       FileInfo info) {
    std::lock_guard name(ctx.storedNameLock(info.fullPath));
    if (::rename(partPath.c_str(), info.fullPath.c_str()) != 0) return fileError("rename", info.fullPath, errno);
    std::lock_guard table(ctx.pendingFilesLock);
    putRecord(ctx, code, std::move(info));
    return std::nullopt;
}

// A failed upload leaves the bytes it received under its stored name, unless
// a record still names that file: a complete upload is never replaced by a
// broken one, and the bytes then stay in the part file.
void keepPartialUpload(Context& ctx, const std::string& partPath, const std::string& fullPath) {
    std::lock_guard name(ctx.storedNameLock(fullPath));
    bool recorded;
    {
        std::lock_guard table(ctx.pendingFilesLock);
        recorded = ctx.storedRecords.contains(fullPath);
    }
    if (!recorded) ::rename(partPath.c_str(), fullPath.c_str());
}

// Takes the record of `code` out of the table and opens its file. The
// descriptor is empty when the file is gone or is no longer the one the
// record was made with.
std::optional<std::pair<FileInfo, net::FileHandle>> takeRecord(Context& ctx, const std::string& code) {
    for (;;) {
        std::string fullPath;
        {
            std::lock_guard table(ctx.pendingFilesLock);
            const auto it = ctx.pendingFiles.find(code);
            if (it == ctx.pendingFiles.end()) return std::nullopt;
            fullPath = it->second.fullPath;
        }
        std::lock_guard name(ctx.storedNameLock(fullPath));
        std::optional<FileInfo> info;
        {
            std::lock_guard table(ctx.pendingFilesLock);
            const auto it = ctx.pendingFiles.find(code);
            if (it == ctx.pendingFiles.end()) return std::nullopt;
            // Replaced by an upload under another name meanwhile: take that one.
            if (it->second.fullPath != fullPath) continue;
            info = takeOut(ctx, it);
        }
        net::FileHandle file(::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status;
        if (file && (::fstat(file.get(), &status) != 0 || status.st_dev != info->device ||
                     status.st_ino != info->inode)) {
            file.close();
        }
        return std::pair{std::move(*info), std::move(file)};
    }
}

// The upload conversation after its first line; prints every step. The
// caller closes the connection.
asio::awaitable<void> receiveUpload(Context& ctx, net::Reader& reader, net::Connection& conn) {
    auto code = co_await cli::readLine(reader);
    if (!code || code->empty()) {
        cli::say(READ_CODE_ERROR, (code ? net::Error{} : code.error()).text().c_str());
        co_return;
    }
    auto rawName = co_await cli::readLine(reader);
    if (!rawName || rawName->empty()) {
        cli::say(READ_FILENAME_ERROR, (rawName ? net::Error{} : rawName.error()).text().c_str());
        co_return;
    }
    auto sizeLine = co_await cli::readLine(reader);
    if (!sizeLine) {
        cli::say(READ_SIZE_ERROR, sizeLine.error().text().c_str());
        co_return;
    }
    auto filesize = cli::parseInteger(*sizeLine);
    if (!filesize) {
        cli::say(INVALID_SIZE, cli::printable(*sizeLine).c_str(), filesize.error().text().c_str());
        co_return;
    }
    cli::say(FILE_SIZE, cli::humanizeBytes(*filesize).c_str());

    const std::string filename(cli::finalElement(*rawName));
    if (refused(*code, *rawName, filename)) co_return;
    const std::string fullPath = ctx.settings.storageDir + "/" + *code + "_" + filename;

    // Fail here, before any content, for what only the stored name can cause
    // (a name too long, a directory in the way), as creating it would.
    int err = 0;
    struct stat existing;
    if (::lstat(fullPath.c_str(), &existing) != 0) {
        if (errno != ENOENT) err = errno;
    } else if (S_ISDIR(existing.st_mode)) {
        err = EISDIR;
    }
    std::optional<std::pair<net::FileHandle, std::string>> part;
    if (err == 0) part = createPartFile(ctx.settings.storageDir, err);
    struct stat identity;  // what the record will name
    if (part && ::fstat(part->first.get(), &identity) != 0) err = errno;
    if (err != 0) {
        cli::say(CREATE_FILE_ERROR, fileError("open", fullPath, err).text().c_str());
        if (part) ::unlink(part->second.c_str());
        co_return;
    }
    auto& [file, partPath] = *part;

    // Content that came with the header lines first, then the rest straight
    // from the socket into the file.
    std::int64_t copied = 0;
    net::Error copyError;
    if (*filesize > 0) {
        const auto held = reader.buffered();
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(*filesize, static_cast<std::int64_t>(held.size())));
        if (!net::writeFully(file.get(), held.first(take))) {
            copyError = net::Error(std::error_code(errno, std::system_category()), "write file");
        } else {
            reader.consume(take);
            copied = static_cast<std::int64_t>(take);
            const auto rest = co_await conn.receiveToFile(file.get(), *filesize - copied);
            copied += static_cast<std::int64_t>(rest.bytes);
            copyError = rest.error;
        }
    }
    file.close();

    // The files are settled before the outcome is printed, so whoever reads
    // the console finds the storage as the line says.
    if (copyError) {
        keepPartialUpload(ctx, partPath, fullPath);
        cli::say(RECEIVE_DATA_ERROR, copyError.text().c_str());
        co_return;
    }
    if (copied != *filesize) {
        keepPartialUpload(ctx, partPath, fullPath);
        cli::say(INCOMPLETE_FILE, cli::humanizeBytes(copied).c_str(), cli::humanizeBytes(*filesize).c_str());
        co_return;
    }
    FileInfo info{filename, *filesize, fullPath, identity.st_dev, identity.st_ino};
    if (auto failed = commitUpload(ctx, *code, partPath, std::move(info))) {
        cli::say(RECEIVE_DATA_ERROR, failed->text().c_str());
        co_return;
    }
    cli::say(FILE_RECEIVED, cli::humanizeBytes(copied).c_str());
    const auto answer = co_await conn.writeAll(std::span<const char>(protocol::OK, std::strlen(protocol::OK)));
    if (answer.error) cli::say(CONFIRMATION_ERROR, answer.error.text().c_str());
}

// The download conversation after its first line; prints nothing. The
// caller closes the connection.
asio::awaitable<void> sendDownload(Context& ctx, net::Reader& reader, net::Connection& conn) {
    auto code = co_await cli::readLine(reader);
    if (!code || code->empty()) co_return;
    auto taken = takeRecord(ctx, *code);
    if (!taken) {
        co_await conn.writeAll(std::span<const char>(protocol::ERR, std::strlen(protocol::ERR)));
        co_return;
    }
    auto& [info, file] = *taken;
    const std::string header =
        info.filename + "\n" + cli::format("%lld\n", static_cast<long long>(info.filesize));
    const auto sent = co_await conn.writeAll(std::span<const char>(header.data(), header.size()));
    // A file that is gone, or a client that has gone, ends the download
    // early; the client sees the stream end short of the announced size.
    if (!file || sent.error) co_return;
    co_await conn.sendFile(file.get());
}

}  // namespace

asio::awaitable<void> handleFileSend(ContextPtr ctx, net::Reader& reader, net::ConnectionPtr conn) {
    co_await receiveUpload(*ctx, reader, *conn);
    conn->close();
}

asio::awaitable<void> handleFileRecv(ContextPtr ctx, net::Reader& reader, net::ConnectionPtr conn) {
    co_await sendDownload(*ctx, reader, *conn);
    conn->close();
}

}  // namespace relay
