// Clients of every kind killed at seeded points while other transfers and
// chats run through the same relay: the others complete intact, the relay
// keeps serving, and no record ever leads to a partial file (a later
// download of a killed upload's code gets the whole file or "File not
// available on server.", never a short one).
#include "faults/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

namespace faults {
namespace {

// Every generator in the test derives from this seed: the main one from SEED itself, ChatTraffic
// from SEED + 1, ChatVictims from SEED + 2, and item n's content from SEED + n. Kill points, sizes
// and bytes therefore repeat from run to run.
constexpr std::uint64_t SEED = 0x6b111ed;
constexpr int BACKGROUND_TRANSFERS = 60;
constexpr int UPLOAD_VICTIMS = 100;
constexpr int DOWNLOAD_VICTIMS = 60;
constexpr int CHAT_VICTIMS = 24;
constexpr int CHAT_PAIRS = 6;
// The pipe capacity given to victims. A child can then print at most about a page past what the
// test has read, so each kill lands close to the output that triggered it. BeforeConnecting also
// uses it as the size of the prefill.
constexpr int PIPE_PAGE = 4096;

// Printed ahead of the code in an upload's "Transfer complete. " line. Background uploads look for
// the whole line, label included.
const std::string CODE_LABEL = "\033[94mCode:\033[0m ";
// Each progress redraw starts with this. Counting it in a child's output gives the AfterPieces
// kill point.
const std::string REDRAW = "\r\033[2K";
const std::string WAITING = "Waiting for peer to connect...\n";
const std::string STARTED = "Chat session started!\n";
// What a download of a code without a record prints. The later downloads accept it as the
// "nothing" outcome.
const std::string NOT_AVAILABLE = "File not available on server.\n";

// Both bounds are included. For example, uniform(random, 0, 9) yields one of ten values.
std::int64_t uniform(std::mt19937_64& random, std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
}

// One file through the relay: its code, name and content.
struct Item {
    std::string code;
    std::string name;
    std::string source;
    FileDigest digest;
};

// Where a victim dies.
enum class Point { BeforeConnecting, AtOnce, ContentStarts, AfterPieces, AfterLastByte };
// Gives the wording used in failure messages and in the outcome keys printed at the end.
const char* pointName(Point p) {
    switch (p) {
    case Point::BeforeConnecting: return "before it connects";
    case Point::AtOnce: return "at once";
    case Point::ContentStarts: return "as its content starts";
    case Point::AfterPieces: return "after some pieces";
    case Point::AfterLastByte: return "after its last byte";
    }
    return "?";
}

struct Victim {
    Item item;
    Point point;
    // This is drawn for every victim, whatever its point, so the draws that follow do not depend
    // on which point was rolled.
    std::int64_t pieces = 0;  // AfterPieces: progress redraws seen before the kill
};

// Chat pairs of raw clients that talk for as long as the kills go on, each
// message checked byte for byte.
class ChatTraffic {
public:
    // The thread starts at once. Pairing and traffic therefore overlap the kills that follow in
    // the test body.
    ChatTraffic(std::uint16_t port, int pairs) : port_(port), pairs_(pairs) {
        thread_ = std::thread([this] { run(); });
    }
    ~ChatTraffic() {
        stop();
    }
    void stop() {
        // The loop in run() checks this flag only between rounds, and it does at least 20 rounds.
        // Joining can therefore wait for those rounds to finish.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int messages() const { return messages_; }
    // Read it only after stop(). It is written by the thread without a lock, and join is what
    // orders that write before the read.
    const std::string& failure() const { return failure_; }

private:
    void run() {
        try {
            std::vector<std::pair<std::unique_ptr<RawClient>, std::unique_ptr<RawClient>>> pairs;
            for (int i = 0; i < pairs_; ++i) {
                // Each pair shares a code ending in "\n". The first client to send it is parked
                // with WAITING. The second one starts the chat, and both clients then receive
                // STARTED.
                const std::string code = numbered("talk", i, "\n");
                auto a = std::make_unique<RawClient>(port_);
                a->send(code);
                if (a->readExactly(WAITING.size()) != WAITING) return fail("no waiting text", i);
                auto b = std::make_unique<RawClient>(port_);
                b->send(code);
                if (b->readExactly(STARTED.size()) != STARTED || a->readExactly(STARTED.size()) != STARTED) {
                    return fail("no start text", i);
                }
                pairs.emplace_back(std::move(a), std::move(b));
            }
            std::mt19937_64 random(SEED + 1);
            // The loop runs until stop() has been called and at least 20 rounds are done. Round 3,
            // 10, 17 and so on (round % 7 == 3) sends 40000-byte bursts.
            for (int round = 0; !stop_ || round < 20; ++round) {
                for (int i = 0; i < pairs_; ++i) {
                    auto& [a, b] = pairs[static_cast<std::size_t>(i)];
                    // A line, sometimes a burst larger than the relay's buffer.
                    const std::size_t size = round % 7 == 3 ? 40000 : static_cast<std::size_t>(uniform(random, 1, 300));
                    std::string message = seededBytes(size, random());
                    // The size is at least 1, so back() exists. Ending the message with "\n" makes
                    // it one line for the relay.
                    message.back() = '\n';
                    // Each message makes a full round trip before the next one is sent: first a to
                    // b, then the same bytes b to a. A loss or a change in either direction ends
                    // the run with a failure naming the pair.
                    if (!a->send(message) || b->readExactly(message.size()) != message) return fail("lost a→b", i);
                    if (!b->send(message) || a->readExactly(message.size()) != message) return fail("lost b→a", i);
                    messages_ += 2;
                }
            }
            for (auto& [a, b] : pairs) {
                // Each side half-closes its write end. The relay is then expected to close both
                // sides in order, with no reset and without running into the limit.
                a->shutdownWrite();
                b->shutdownWrite();
                if (a->readToEnd().second != Ending::Closed || b->readToEnd().second != Ending::Closed) {
                    return fail("a pair did not end", 0);
                }
            }
        } catch (const std::exception& e) {
            // An exception from a raw client, such as a failed connect, becomes the failure text
            // instead of escaping the thread.
            failure_ = e.what();
        }
    }
    // Only the last failure is kept. Every failing path returns right after calling this.
    void fail(const char* what, int pair) { failure_ = std::string(what) + " in pair " + std::to_string(pair); }

    std::uint16_t port_;
    int pairs_;
    std::atomic<bool> stop_{false};
    std::atomic<int> messages_{0};
    std::string failure_;
    std::thread thread_;
};

// Real chat clients on terminals of their own, killed at seeded points of a
// chat with a raw partner; the partner sees what the relay says it should.
class ChatVictims {
public:
    // The thread works through all CHAT_VICTIMS one after another, alongside the rest of the test.
    // Call join() before reading failures() or points().
    ChatVictims(RelayBinary& relay, const std::string& workDir) : relay_(relay), workDir_(workDir) {
        thread_ = std::thread([this] { run(); });
    }
    ~ChatVictims() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    const std::vector<std::string>& failures() const { return failures_; }
    const std::map<std::string, int>& points() const { return points_; }

private:
    void run() {
        try {
            std::mt19937_64 random(SEED + 2);
            // point is drawn from 0..3 and messages from 0..4. With messages 0, points 1 and 2
            // type no lines and kill right after the window shows the start.
            for (int v = 0; v < CHAT_VICTIMS; ++v) one(v, static_cast<int>(uniform(random, 0, 3)),
                                                        static_cast<int>(uniform(random, 0, 4)));
        } catch (const std::exception& e) {
            failures_.push_back(e.what());
        }
    }

    void check(bool ok, const std::string& what) {
        if (!ok) failures_.push_back(what);
    }

    // Kill points: 0 while parked; 1 after `messages` each way as the
    // second client; 2 the same as the first client; 3 halfway through
    // typing a line.
    void one(int v, int point, int messages) {
        // Indexed by the kill point from 0 to 3. The names key points_ and tag each failure.
        static const char* NAMES[] = {"parked", "mid-chat (second)", "mid-chat (first)", "half-typed line"};
        ++points_[NAMES[point]];
        const std::string code = numbered("victim", v);
        const std::string tag = code + " (" + NAMES[point] + ")";
        // waitFor counts from this byte onward. A "No pending connection" line left by an earlier
        // victim therefore cannot satisfy the check for this one.
        const std::size_t mark = relay_.consoleSize();
        // Every victim gets a Swarm of its own. Its destructor kills anything still running when
        // one() returns.
        Swarm swarm;
        const std::vector<std::string> argv = {support::binary(), "-m", code, "127.0.0.1", relay_.portText()};
        // Serves output until the text appears or the child ends. It then checks the output again,
        // so a child that exits without the text yields false rather than true.
        const auto window = [&](Swarm::Child& child, const std::string& text) {
            return swarm.runUntil([&] { return child.output.find(text) != std::string::npos || child.status; }, support::WAIT) &&
                   child.output.find(text) != std::string::npos;
        };
        const auto killAndReap = [&](Swarm::Child& child) {
            swarm.kill(child);
            // Waits until the Swarm has collected the killed child's status. Only after that does
            // the partner's side of the check begin.
            check(swarm.runUntil([&] { return child.status.has_value(); }, support::WAIT), tag + ": not reaped");
        };

        std::unique_ptr<RawClient> partner;
        Swarm::Child* victim = nullptr;
        // For points 0 and 2, the victim connects first and is parked. For points 1 and 3, the raw
        // partner is parked and the victim arrives second.
        if (point == 0 || point == 2) {
            victim = &swarm.spawnOnTerminal(argv, workDir_);
            check(relay_.waitFor("No pending connection for code " + code + ", waiting for peer\n", support::WAIT, 1, mark),
                  tag + ": never parked");
            if (point == 0) {
                killAndReap(*victim);
            }
            partner = std::make_unique<RawClient>(relay_.port());
            partner->send(code + "\n");
            // A parked client that has gone is noticed at its next
            // reminder; until then a partner is paired with it.
            check(partner->readExactly(STARTED.size()) == STARTED, tag + ": partner not started");
        } else {
            partner = std::make_unique<RawClient>(relay_.port());
            partner->send(code + "\n");
            check(partner->readExactly(WAITING.size()) == WAITING, tag + ": partner not parked");
            victim = &swarm.spawnOnTerminal(argv, workDir_);
            check(partner->readExactly(STARTED.size()) == STARTED, tag + ": partner not started");
        }
        if (point != 0) {
            check(window(*victim, "Chat session started!"), tag + ": the window shows no start");
            for (int m = 0; m < (point == 3 ? 1 : messages); ++m) {
                const std::string line = numbered("line ", m, " from ") + code;
                // "\r" is the Enter key on the terminal. The partner must read the same text back,
                // ending in "\n".
                swarm.type(*victim, line + "\r");
                check(partner->readLine() == line + "\n", tag + ": a typed line did not arrive");
                const std::string answer = numbered("answer ", m);
                partner->send(answer + "\n");
                check(window(*victim, answer), tag + ": an answer is not shown");
            }
            if (point == 3) {
                // The text is typed without Enter. The window has to echo it before the kill, so
                // the kill happens mid-line.
                swarm.type(*victim, "half a li");
                check(window(*victim, "half a li"), tag + ": the typing is not shown");
            }
            killAndReap(*victim);
        }
        // The partner ends its side; the relay then closes it, having sent
        // nothing of the victim's unfinished line.
        partner->shutdownWrite();
        // rest must be empty. For example, the "half a li" from point 3 must never reach the
        // partner.
        const auto [rest, ending] = partner->readToEnd();
        check(rest.empty() && ending == Ending::Closed,
              tag + ": partner got '" + rest.substr(0, 80) + "' and " + endingName(ending));
    }

    RelayBinary& relay_;
    std::string workDir_;
    std::vector<std::string> failures_;
    std::map<std::string, int> points_;
    std::thread thread_;
};

TEST(KilledClients, OthersCompleteIntactAndNoRecordLeadsToAPartialFile) {
    RelayBinary relay;
    // Asks for 3 GiB of room in RAM, since the source files, stored copies and downloads all land
    // there. RamDir falls back to /tmp otherwise.
    RamDir work(std::int64_t{3} << 30);
    std::mt19937_64 random(SEED);
    const std::string port = relay.portText();
    // The descriptor count before any client connects. After the kills, and again at the end, the
    // relay must return to exactly this count.
    const int idle = relay.openDescriptors();

    // makeItem and downloadDir share this counter. The src and dl directory numbers never repeat,
    // and each file name "fileN.bin" belongs to one item.
    int made = 0;
    const auto makeItem = [&](const char* kind, std::int64_t low, std::int64_t high) {
        Item item;
        const int n = made++;
        item.code = numbered(kind, n);
        item.name = numbered("file", n, ".bin");
        const std::string dir = work.file(numbered("src", n));
        std::filesystem::create_directory(dir);
        item.source = dir + "/" + item.name;
        item.digest = writeSeededFile(item.source, uniform(random, low, high), SEED + static_cast<std::uint64_t>(n));
        return item;
    };
    // A fresh directory for each download.
    const auto downloadDir = [&] {
        const std::string dir = work.file(numbered("dl", made++));
        std::filesystem::create_directory(dir);
        return dir;
    };
    // The bytes of `path` are the first bytes of `item`'s content.
    const auto isPrefix = [](const std::string& path, const Item& item) {
        const auto got = hashFile(path);
        // Compares the digest of the file with the digest of the source's first got->size bytes.
        // An empty file counts as a prefix, and so does an exact copy.
        return got && got->size <= item.digest.size && hashFile(item.source, got->size) == got;
    };

    std::vector<Item> background;
    for (int i = 0; i < BACKGROUND_TRANSFERS; ++i) background.push_back(makeItem("bg", 0, 2 << 20));
    std::vector<Victim> uploadVictims;
    for (int i = 0; i < UPLOAD_VICTIMS; ++i) {
        // The sizes run from 1 MiB to 6 MiB. For 1 MiB, size / 4096 is 256, so pieces falls in
        // 1..255 and the bounds never cross.
        Victim v{makeItem("upv", 1 << 20, 6 << 20), Point::AfterPieces};
        const int roll = static_cast<int>(uniform(random, 0, 9));
        // With roll in 0..9, 0 gives BeforeConnecting, 1 gives ContentStarts, 2 gives
        // AfterLastByte, and 3..9 give AfterPieces, which is 7 victims in 10.
        v.point = roll == 0 ? Point::BeforeConnecting : roll == 1 ? Point::ContentStarts
                : roll == 2 ? Point::AfterLastByte : Point::AfterPieces;
        v.pieces = uniform(random, 1, v.item.digest.size / 4096 - 1);
        uploadVictims.push_back(v);
    }
    std::vector<Victim> downloadVictims;
    for (int i = 0; i < DOWNLOAD_VICTIMS; ++i) {
        Victim v{makeItem("dnv", 1 << 20, 6 << 20), Point::AfterPieces};
        const int roll = static_cast<int>(uniform(random, 0, 9));
        // 0 is AtOnce, 1 is ContentStarts, and 2..9 give AfterPieces.
        v.point = roll == 0 ? Point::AtOnce : roll == 1 ? Point::ContentStarts : Point::AfterPieces;
        v.pieces = uniform(random, 1, v.item.digest.size / 4096 - 1);
        downloadVictims.push_back(v);
    }

    ChatTraffic chats(relay.port(), CHAT_PAIRS);
    ChatVictims chatVictims(relay, work.path());

    Swarm swarm;
    int failures = 0;
    const auto fail = [&](const std::string& what, const std::string& output) {
        // Every failure is counted, but only the first 8 are reported, each with up to 1500 bytes
        // of output, so that hundreds of clients cannot flood the log.
        if (++failures <= 8) ADD_FAILURE() << what << "\n" << output.substr(0, 1500);
    };
    const auto uploadArgs = [&](const Item& item) {
        return std::vector<std::string>{support::binary(), "-f", item.code, "127.0.0.1", port, item.source};
    };
    const auto downloadArgs = [&](const Item& item) {
        return std::vector<std::string>{support::binary(), "-r", item.code, "127.0.0.1", port};
    };
    // Kills `child` once its output holds `text` `count` times.
    const auto killOn = [&](Swarm::Child& child, std::string text, std::int64_t count) {
        // text and count are captured by value because the lambda outlives this call. The killed
        // check keeps output that arrives after the kill from sending SIGKILL a second time.
        child.onOutput = [&swarm, text, count](Swarm::Child& c) {
            if (!c.killed && static_cast<std::int64_t>(countOf(c.output, text)) >= count) swarm.kill(c);
        };
    };

    // Background transfers: upload, then download, every byte checked.
    int backgroundDone = 0;
    for (const Item& item : background) {
        // The download starts only from the upload's onExit, so it always requests a code whose
        // upload has ended. The reference to item stays valid because background no longer
        // changes.
        swarm.spawn(uploadArgs(item), work.path()).onExit = [&, &item = item](Swarm::Child& up) {
            if (up.status != 0 || up.output.find("Transfer complete. " + CODE_LABEL + item.code + "\n") == std::string::npos) {
                return fail("background upload " + item.code + " failed", up.output);
            }
            const std::string dir = downloadDir();
            swarm.spawn(downloadArgs(item), dir).onExit = [&, &item = item, dir](Swarm::Child& down) {
                if (down.status != 0 || hashFile(dir + "/" + item.name) != item.digest) {
                    return fail("background download " + item.code + " differs", down.output);
                }
                ++backgroundDone;
            };
        };
    }

    // Upload victims.
    for (Victim& v : uploadVictims) {
        if (v.point == Point::BeforeConnecting) {
            // A full pipe stops it at its first line, before it connects.
            Swarm::Child& up = swarm.spawn(uploadArgs(v.item), work.path(), PIPE_PAGE, std::string(PIPE_PAGE, '.'));
            swarm.kill(up);
            continue;
        }
        Swarm::Child& up = swarm.spawn(uploadArgs(v.item), work.path(), PIPE_PAGE);
        if (v.point == Point::ContentStarts) killOn(up, "Sending file: ", 1);
        if (v.point == Point::AfterPieces) killOn(up, REDRAW, v.pieces);
        if (v.point == Point::AfterLastByte) killOn(up, "\nSent ", 1);
    }

    // Download victims: a complete upload first.
    for (Victim& v : downloadVictims) {
        // The download victim needs a complete record first. A failed upload is reported, and no
        // download is started for it.
        swarm.spawn(uploadArgs(v.item), work.path()).onExit = [&, &v = v](Swarm::Child& up) {
            if (up.status != 0 || up.output.find("Transfer complete. ") == std::string::npos) {
                return fail("upload for download victim " + v.item.code + " failed", up.output);
            }
            Swarm::Child& down = swarm.spawn(downloadArgs(v.item), downloadDir(), PIPE_PAGE);
            if (v.point == Point::AtOnce) {
                swarm.kill(down);
            }
            if (v.point == Point::ContentStarts) killOn(down, "Receiving file: ", 1);
            if (v.point == Point::AfterPieces) killOn(down, REDRAW, v.pieces);
        };
    }

    // Serves every spawn: the background chains, the victims, and the downloads started from
    // onExit callbacks. It gives up after 120 seconds.
    EXPECT_TRUE(swarm.runAll(120s)) << swarm.running() << " clients still running";
    // Joined before stop() so that the chat traffic keeps running until the last chat victim is
    // done.
    chatVictims.join();
    chats.stop();
    EXPECT_EQ(backgroundDone, BACKGROUND_TRANSFERS);
    EXPECT_EQ(chats.failure(), "");
    for (const auto& failure : chatVictims.failures()) ADD_FAILURE() << "chat victim " << failure;

    // Every connection has ended: the relay is done with every victim.
    EXPECT_EQ(relay.waitDescriptors(idle), idle);
    EXPECT_TRUE(relay.alive());

    // Later downloads of every victim's code: the whole file, or nothing.
    std::map<std::string, int> outcomes;
    for (Victim& v : uploadVictims) {
        const std::string dir = downloadDir();
        const std::string stored = relay.stored(v.item.code + "_" + v.item.name);
        // A stored file left by a killed upload must hold only the start of its own content. A
        // stored file that does not exist passes.
        if (support::exists(stored) && !isPrefix(stored, v.item)) fail(v.item.code + ": stored bytes are not its own", "");
        swarm.spawn(downloadArgs(v.item), dir).onExit = [&, &v = v, dir](Swarm::Child& down) {
            const bool whole = down.output.find("\nFile saved as: " + v.item.name + " (") != std::string::npos &&
                               down.output.find("Incomplete") == std::string::npos &&
                               hashFile(dir + "/" + v.item.name) == v.item.digest;
            // "Nothing" requires both the NOT_AVAILABLE text and no file written. A short or
            // mismatched download falls into neither outcome and fails.
            const bool none = down.output.find(NOT_AVAILABLE) != std::string::npos && !support::exists(dir + "/" + v.item.name);
            if (!whole && !none) fail("upload victim " + v.item.code + " (" + pointName(v.point) + ")", down.output);
            ++outcomes[std::string("upload killed ") + pointName(v.point) + (whole ? ": served whole" : ": not available")];
        };
    }
    for (Victim& v : downloadVictims) {
        // The record went with the killed download, the stored file stays
        // whole, and what the victim wrote is the start of the file.
        if (hashFile(relay.stored(v.item.code + "_" + v.item.name)) != v.item.digest) {
            fail(v.item.code + ": stored file changed", "");
        }
        // Looks through every dl directory for this item's file name. Before the new directory
        // below is made, only the killed download can have left one.
        for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
            const std::string partial = entry.path().string() + "/" + v.item.name;
            if (entry.path().filename().string().starts_with("dl") && support::exists(partial) &&
                !isPrefix(partial, v.item)) {
                fail(v.item.code + ": the killed download wrote bytes not its own", "");
            }
        }
        const std::string dir = downloadDir();
        swarm.spawn(downloadArgs(v.item), dir).onExit = [&, &v = v](Swarm::Child& down) {
            const bool whole = down.output.find("\nFile saved as: ") != std::string::npos &&
                               down.output.find("Incomplete") == std::string::npos;
            // Killed at once, it may have died before its request went out.
            if (down.output.find(NOT_AVAILABLE) == std::string::npos && !(v.point == Point::AtOnce && whole)) {
                fail("download victim " + v.item.code + " (" + pointName(v.point) + ") left its record", down.output);
            }
            ++outcomes[std::string("download killed ") + pointName(v.point) +
                       (whole ? ": record kept (died first)" : ": record spent")];
        };
    }
    EXPECT_TRUE(swarm.runAll(60s));

    // The relay still serves.
    const std::string last = seededBytes(100000, SEED);
    // A raw upload and download after all the kills. The relay must answer "OK\n" and then serve
    // the same bytes back with the expected framing.
    EXPECT_EQ(uploadRaw(relay.port(), "last", "last.bin", last), "OK\n");
    EXPECT_TRUE(downloadRaw(relay.port(), "last") == downloadAnswer("last.bin", last));
    // The closing raw clients must not leave the relay above its starting descriptor count either.
    EXPECT_EQ(relay.waitDescriptors(idle), idle);

    std::printf("kills: %d background transfers intact, %d chat messages intact in %d pairs\n", backgroundDone,
                chats.messages(), CHAT_PAIRS);
    // The maps are ordered, so the outcome lines come out sorted by their text.
    for (const auto& [what, n] : outcomes) std::printf("kills: %3d x %s\n", n, what.c_str());
    for (const auto& [what, n] : chatVictims.points()) std::printf("kills: %3d x chat client killed %s\n", n, what.c_str());
}

}  // namespace
}  // namespace faults
