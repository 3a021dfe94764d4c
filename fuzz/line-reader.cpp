// The buffered reader under every protocol: net::Reader's readLine,
// readLinePiece and readSome, and cli::readLine on top of it, over a real
// connection whose peer sends the input in pieces of random sizes. Every
// result is checked against a model of the byte stream: the bytes of each
// line, where it ends, when a line is too long and when the stream ends.
//
// Input: four bytes of settings, then the stream.
//   [0] the reader's buffer: 1 to 64 bytes below 0x80, else 4096;
//       0xFF also puts a run of 65528 to 65543 bytes "x" (the low bits
//       of [2] say how many) before the stream, so that its first line
//       ends about the protocol's line limit;
//   [1] the line limit of readLine and readLinePiece: 1 to 239, else 65536;
//   [2], [3] seeds for the order of the reads and the peer's piece sizes.
#include "cli/cli.h"
#include "fuzz/harness.h"
#include "net/net.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using fuzz::ModelLine;

struct Settings {
    std::size_t capacity;
    std::size_t limit;
    std::uint64_t readSeed;
    std::uint64_t pieceSeed;
};

std::string show(std::string_view bytes) { return "\"" + cli::printable(bytes) + "\""; }

bool endOfStream(const net::Error& error) { return error && error.kind() == net::ErrorKind::EndOfStream; }
bool tooLong(const net::Error& error) { return error.code() == net::make_error_code(net::Errc::LineTooLong); }

// The peer: the stream in pieces, a turn of the event loop after each, then
// the end. Only a reader that gave up on a line too long (`stopped`) may
// have closed before the end.
asio::awaitable<void> sendInPieces(net::ConnectionPtr peer, std::string_view stream, std::uint64_t seed,
                                   const bool& stopped) {
    fuzz::Random random(seed);
    // A long stream in bigger pieces: an input costs its pieces, not its bytes.
    const std::size_t largest = random.between(1, 700) * (stream.size() > 8192 ? 64 : 1);
    while (!stream.empty()) {
        const std::size_t n = std::min(stream.size(), random.between(1, largest));
        const auto put = co_await peer->writeAll(std::span<const char>(stream.data(), n));
        if (put.error && stopped) break;
        FUZZ_CHECK(!put.error, "the peer's write failed: " + put.error.text());
        stream.remove_prefix(n);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    peer->close();
}

asio::awaitable<void> readAll(net::ConnectionPtr conn, std::string_view stream, Settings settings, bool& stopped,
                              bool& done) {
    net::Reader reader(conn, settings.capacity);
    fuzz::Random random(settings.readSeed);
    std::size_t at = 0;
    for (bool ended = false; !ended;) {
        switch (random.between(0, 3)) {
        case 0: {  // readLine
            const ModelLine want = fuzz::modelLine(stream, at, settings.limit);
            auto got = co_await reader.readLine(settings.limit);
            if (want.outcome == ModelLine::Outcome::Line) {
                FUZZ_CHECK(static_cast<bool>(got), "readLine failed on a whole line: " + got.error().text());
                FUZZ_CHECK(*got == want.text, "readLine gave " + show(*got) + " for " + show(want.text));
            } else {
                FUZZ_CHECK(!got, "readLine gave " + show(got ? *got : "") + " where no line fits");
                if (want.outcome == ModelLine::Outcome::TooLong) {
                    FUZZ_CHECK(tooLong(got.error()), "readLine of a long line failed with " + got.error().text());
                    stopped = true;
                } else {
                    FUZZ_CHECK(endOfStream(got.error()), "readLine at the end failed with " + got.error().text());
                }
                ended = true;
            }
            at = want.next;
            break;
        }
        case 1: {  // readLinePiece: a whole line, or `limit` bytes of a longer one
            ModelLine want = fuzz::modelLine(stream, at, settings.limit - 1);
            if (want.outcome == ModelLine::Outcome::TooLong) {
                want = {ModelLine::Outcome::Line, stream.substr(at, settings.limit), at + settings.limit};
            }
            auto got = co_await reader.readLinePiece(settings.limit);
            if (want.outcome == ModelLine::Outcome::Line) {
                FUZZ_CHECK(static_cast<bool>(got), "readLinePiece failed: " + got.error().text());
                FUZZ_CHECK(*got == want.text, "readLinePiece gave " + show(*got) + " for " + show(want.text));
            } else {
                FUZZ_CHECK(!got && endOfStream(got.error()), "readLinePiece at the end did not report it");
                ended = true;
            }
            at = want.next;
            break;
        }
        case 2: {  // cli::readLine: the protocol's limit, trimmed
            const ModelLine want = fuzz::modelLine(stream, at, cli::MAX_LINE);
            auto got = co_await cli::readLine(reader);
            if (want.outcome == ModelLine::Outcome::Line) {
                FUZZ_CHECK(static_cast<bool>(got), "cli::readLine failed: " + got.error().text());
                const std::string_view value = fuzz::trimmed(want.text);
                FUZZ_CHECK(*got == value, "cli::readLine gave " + show(*got) + " for " + show(value));
            } else {
                FUZZ_CHECK(!got, "cli::readLine gave a value where no line fits");
                FUZZ_CHECK(want.outcome == ModelLine::Outcome::TooLong ? tooLong(got.error()) : endOfStream(got.error()),
                       "cli::readLine failed with " + got.error().text());
                stopped = want.outcome == ModelLine::Outcome::TooLong;
                ended = true;
            }
            at = want.next;
            break;
        }
        default: {  // readSome
            char buf[5000];
            const std::size_t want = random.between(1, sizeof buf);
            const auto got = co_await reader.readSome(std::span<char>(buf, want));
            if (at == stream.size()) {
                FUZZ_CHECK(got.bytes == 0 && endOfStream(got.error), "readSome at the end did not report it");
                ended = true;
                break;
            }
            FUZZ_CHECK(!got.error && got.bytes > 0 && got.bytes <= want,
                   "readSome moved " + std::to_string(got.bytes) + " of " + std::to_string(want) +
                       " bytes: " + got.error.text());
            FUZZ_CHECK(std::string_view(buf, got.bytes) == stream.substr(at, got.bytes), "readSome gave other bytes");
            at += got.bytes;
            break;
        }
        }
    }
    // The end stays the end.
    if (!stopped) {
        char one;
        const auto again = co_await reader.readSome(std::span<char>(&one, 1));
        FUZZ_CHECK(again.bytes == 0 && endOfStream(again.error), "a read after the end did not report it");
    }
    conn->close();
    done = true;
}

asio::io_context& io() {
    static asio::io_context instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    Settings settings{
        data[0] < 0x80 ? data[0] % 64u + 1 : 4096,
        data[1] < 240 ? data[1] + 1u : cli::MAX_LINE,
        data[2],
        data[3],
    };
    std::string stream(reinterpret_cast<const char*>(data) + 4, size - 4);
    if (data[0] == 0xFF) stream.insert(0, cli::MAX_LINE - 8 + (data[2] & 15u), 'x');
    settings.readSeed ^= fuzz::hashBytes(stream);

    auto [ours, peer] = fuzz::connectionPair(io());
    bool done = false;
    bool stopped = false;  // by a line too long, short of the end
    asio::co_spawn(io(), readAll(ours, stream, settings, stopped, done), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    asio::co_spawn(io(), sendInPieces(peer, stream, settings.pieceSeed, stopped), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io().run();
    io().restart();
    FUZZ_CHECK(done, "the reads did not finish");
    return 0;
}
