// Chat pairs with a peer that will not read, one that writes a byte at a
// time, one that reads a little at a time and one that floods, all through
// the real relay at once: the other pairs' messages still go through at
// once, and every slow pair gets its bytes exact in the end.
#include "faults/harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>

namespace faults {
namespace {

const std::string WAITING = "Waiting for peer to connect...\n";
const std::string STARTED = "Chat session started!\n";

constexpr int NORMAL_PAIRS = 16;
constexpr int BASELINE_ROUNDS = 20;
constexpr int LOADED_ROUNDS = 100;

struct Pair {
    std::unique_ptr<RawClient> first;
    std::unique_ptr<RawClient> second;
};

// What a Flooder sends over and over. Its length is prime, so a lost or
// repeated piece of any length shows at the reader.
const std::string& floodPattern() {
    static const std::string pattern = seededBytes(65521, 9);
    return pattern;
}

// Writes as fast as the relay takes it until stopped, and never blocks on a
// relay that has stopped taking it.
class Flooder {
public:
    explicit Flooder(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Flooder() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long long sent() const { return sent_; }

private:
    void run() {
        const std::string& pattern = floodPattern();
        while (!stop_) {
            const auto at = static_cast<std::size_t>(sent_ % static_cast<long long>(pattern.size()));
            const ssize_t n = ::send(fd_, pattern.data() + at, pattern.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent_ += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 20);
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

// Reads what a Flooder sends and checks it, until stopped.
class Drinker {
public:
    explicit Drinker(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Drinker() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long long received() const { return received_; }
    bool intact() const { return intact_; }

private:
    void run() {
        const std::string& pattern = floodPattern();
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                return;
            }
            for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
                const auto at = static_cast<std::size_t>((received_ + static_cast<long long>(done)) %
                                                         static_cast<long long>(pattern.size()));
                const std::size_t take = std::min(pattern.size() - at, static_cast<std::size_t>(n) - done);
                if (std::memcmp(buf.data() + done, pattern.data() + at, take) != 0) intact_ = false;
                done += take;
            }
            received_ += n;
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<long long> received_{0};
    std::atomic<bool> intact_{true};
    std::thread thread_;
};

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};
Percentiles percentiles(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return {};
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
    return {at(0.5), at(0.99), micros.back()};
}

class SlowChatPeers : public ::testing::Test {
protected:
    // Two clients paired under `code`, both start texts read. The relay
    // deals connections to its threads in turn and runs a pair on the
    // thread of its second client; `shift` puts a throwaway connection
    // before that client, so that pairs made one after another land on
    // different threads.
    Pair pair(const std::string& code, bool shift) {
        Pair p{std::make_unique<RawClient>(relay_.port()), nullptr};
        EXPECT_TRUE(p.first->send(code + "\n"));
        EXPECT_EQ(p.first->readExactly(WAITING.size()), WAITING);
        if (shift) RawClient(relay_.port()).shutdownWrite();
        p.second = std::make_unique<RawClient>(relay_.port());
        EXPECT_TRUE(p.second->send(code + "\n"));
        EXPECT_EQ(p.second->readExactly(STARTED.size()), STARTED);
        EXPECT_EQ(p.first->readExactly(STARTED.size()), STARTED);
        return p;
    }

    // One round trip on every pair: a line each way, checked; the time of
    // each, in microseconds.
    void rounds(std::vector<Pair>& pairs, int count, std::vector<double>& micros, int& round,
                const std::function<void()>& between = {}) {
        for (int r = 0; r < count; ++r, ++round) {
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                const std::string line = numbered("round ", round, numbered(" pair ", static_cast<long long>(i), "\n"));
                const auto start = Clock::now();
                ASSERT_TRUE(pairs[i].first->send(line));
                ASSERT_EQ(pairs[i].second->readExactly(line.size()), line) << "pair " << i << " held up";
                ASSERT_TRUE(pairs[i].second->send(line));
                ASSERT_EQ(pairs[i].first->readExactly(line.size()), line) << "pair " << i << " held up";
                micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            if (between) between();
        }
    }

    RelayBinary relay_;
};

TEST_F(SlowChatPeers, OtherPairsAreNotHeldUp) {
    std::vector<Pair> normal;
    for (int i = 0; i < NORMAL_PAIRS; ++i) normal.push_back(pair(numbered("normal", i), i % 2 == 1));
    std::vector<double> baseline;
    std::vector<double> loaded;
    int round = 0;
    rounds(normal, BASELINE_ROUNDS, baseline, round);

    // Two of each kind, one on each of the relay's threads.
    std::vector<Pair> deaf;        // the second never reads what the first floods
    std::vector<Pair> dribbling;   // the first writes one byte a round
    std::vector<Pair> sipping;     // the second reads 1 KiB a round of a 1 MiB burst
    std::vector<Pair> flooding;    // a fast writer and a fast reader, flat out
    for (int i = 0; i < 2; ++i) {
        deaf.push_back(pair(numbered("deaf", i), i == 1));
        dribbling.push_back(pair(numbered("dribble", i), i == 1));
        sipping.push_back(pair(numbered("sip", i), i == 1));
    }
    // One is enough to share a thread with half the normal pairs, and all a
    // shared machine can take beside them.
    flooding.push_back(pair("flood", false));
    std::vector<std::unique_ptr<Flooder>> floods;
    std::vector<std::unique_ptr<Drinker>> drinkers;
    for (auto& p : deaf) floods.push_back(std::make_unique<Flooder>(p.first->fd()));
    for (auto& p : flooding) {
        floods.push_back(std::make_unique<Flooder>(p.first->fd()));
        drinkers.push_back(std::make_unique<Drinker>(p.second->fd()));
    }
    const std::string burst = seededBytes(1 << 20, 77);
    std::vector<std::thread> burstSenders;
    for (auto& p : sipping) burstSenders.emplace_back([&p, &burst] { p.first->send(burst, 60s); });
    // Half a line that never ends, then a byte a round.
    for (auto& p : dribbling) ASSERT_TRUE(p.first->send("half a li"));

    std::string dribbled;
    std::vector<std::string> sipped(sipping.size());
    rounds(normal, LOADED_ROUNDS, loaded, round, [&] {
        const char next = static_cast<char>('a' + dribbled.size() % 26);
        dribbled += next;
        for (auto& p : dribbling) ASSERT_TRUE(p.first->send(std::string(1, next)));
        for (std::size_t i = 0; i < sipping.size(); ++i) sipped[i] += sipping[i].second->readExactly(1024);
    });

    // The slow pairs, at the end: each direction of a deaf pair still works
    // the other way, and every byte of the others is there, in order.
    for (auto& p : deaf) {
        ASSERT_TRUE(p.second->send("still here\n"));
        EXPECT_EQ(p.first->readExactly(11), "still here\n");
    }
    for (auto& p : dribbling) EXPECT_EQ(p.second->readExactly(9 + dribbled.size()), "half a li" + dribbled);
    for (std::size_t i = 0; i < sipping.size(); ++i) {
        sipped[i] += sipping[i].second->readExactly(burst.size() - sipped[i].size());
        EXPECT_TRUE(sipped[i] == burst) << "sipping pair " << i << " got " << sipped[i].size() << " bytes";
    }
    for (auto& t : burstSenders) t.join();
    long long flooded = 0;
    for (auto& d : drinkers) {
        d->stop();
        EXPECT_TRUE(d->intact());
        flooded += d->received();
    }
    long long deafSent = 0;
    for (std::size_t i = 0; i < floods.size(); ++i) {
        floods[i]->stop();
        if (i < deaf.size()) deafSent += floods[i]->sent();
    }
    EXPECT_TRUE(relay_.alive());

    const Percentiles before = percentiles(baseline);
    const Percentiles during = percentiles(loaded);
    std::printf("slow peers: %d pairs, round trip p50/p99/max %.0f/%.0f/%.0f us alone, %.0f/%.0f/%.0f us beside "
                "2 deaf, 2 dribbling, 2 sipping pairs and a flooding one\n",
                NORMAL_PAIRS, before.p50, before.p99, before.max, during.p50, during.p99, during.max);
    std::printf("slow peers: deaf readers were sent %.1f MiB and read none; the flooding pair moved %.1f MiB intact\n",
                static_cast<double>(deafSent) / (1 << 20), static_cast<double>(flooded) / (1 << 20));
}

}  // namespace
}  // namespace faults
