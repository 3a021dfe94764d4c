// A thousand uploads and downloads through the real relay at once, each by
// the real client binary: every byte arrives (stored and downloaded files
// hashed against their source), and the relay ends holding the descriptors
// it held when idle.
#include "cli/cli.h"
#include "faults/harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace faults {
namespace {

// A thousand; VELMORA_LOAD_TRANSFERS may ask for fewer (the sanitizer
// build does, as each of its client processes starts slowly).
const int TRANSFERS = [] {
    const char* asked = std::getenv("VELMORA_LOAD_TRANSFERS");
    return asked ? std::clamp(std::atoi(asked), 1, 1000) : 1000;
}();
constexpr std::uint64_t SEED = 0x5eed10ad;
constexpr int PIPE_PAGE = 4096;

const std::string CODE_LABEL = "\033[94mCode:\033[0m ";

struct Transfer {
    std::string code;
    std::string name;
    std::string source;       // the file uploaded
    std::string downloadDir;  // where its download lands
    FileDigest digest;
};

// Mixed sizes up to 4 MiB: a few empty files, many small ones, some large.
std::int64_t pickSize(std::mt19937_64& random) {
    const auto uniform = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    const int bucket = static_cast<int>(uniform(0, 99));
    if (bucket < 3) return 0;
    if (bucket < 25) return uniform(1, 4096);
    if (bucket < 60) return uniform(4097, 256 << 10);
    if (bucket < 88) return uniform((256 << 10) + 1, 1 << 20);
    return uniform((1 << 20) + 1, 4 << 20);
}

std::string mib(std::int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

TEST(ParallelLoad, ThousandUploadsAndDownloadsArriveIntactAndReleaseEveryDescriptor) {
    RelayBinary relay;
    // Sources and downloads together: 4 MiB at most each, most far less.
    RamDir work(std::int64_t{TRANSFERS} << 21);
    std::mt19937_64 random(SEED);

    // Every file is its own seeded content; some share a name under
    // different codes, some have spaces and non-ASCII letters in theirs.
    std::vector<Transfer> transfers(TRANSFERS);
    std::int64_t totalBytes = 0;
    for (int i = 0; i < TRANSFERS; ++i) {
        Transfer& t = transfers[static_cast<std::size_t>(i)];
        t.code = numbered("load", i);
        t.name = i % 10 == 0 ? "same name.bin" : i % 25 == 1 ? numbered("r\xc3\xa9sum\xc3\xa9-", i, ".pdf")
                                                            : numbered("f", i, ".bin");
        const std::string dir = work.file(numbered("up", i));
        t.downloadDir = work.file(numbered("down", i));
        std::filesystem::create_directory(dir);
        std::filesystem::create_directory(t.downloadDir);
        t.source = dir + "/" + t.name;
        t.digest = writeSeededFile(t.source, pickSize(random), SEED + static_cast<std::uint64_t>(i));
        totalBytes += t.digest.size;
    }

    const int idle = relay.openDescriptors();
    ASSERT_GT(idle, 0);
    int peakDescriptors = idle;
    int uploaded = 0;
    int verified = 0;
    std::int64_t bytesVerified = 0;
    int failures = 0;
    const auto fail = [&](const Transfer& t, const std::string& what, const std::string& output) {
        // The first few tell the story; a thousand more would bury it.
        if (++failures <= 5) ADD_FAILURE() << t.code << " (" << t.name << "): " << what << "\n" << output.substr(0, 2000);
    };
    const auto sample = [&] { peakDescriptors = std::max(peakDescriptors, relay.openDescriptors()); };

    Swarm swarm;
    const std::string port = relay.portText();
    const auto started = Clock::now();
    for (Transfer& each : transfers) {
        Transfer& t = each;
        // The client's console meets a full pipe when it announces its
        // content: by then its header is out and the relay waits for the
        // bytes. So every upload is open at the relay at once, until the
        // swarm starts reading.
        const std::string shown = CODE_LABEL + t.code + "\n" + "Sending file: " + t.name + " (" +
                                  cli::humanizeBytes(t.digest.size) + ")\n";
        const std::string hold(PIPE_PAGE - shown.size() + 1, '.');
        Swarm::Child& up = swarm.spawn({support::binary(), "-f", t.code, "127.0.0.1", port, t.source}, work.path(),
                                       PIPE_PAGE, hold);
        up.onExit = [&, &t = t](Swarm::Child& child) {
            if (++uploaded % 50 == 0) sample();
            if (child.status != 0 || child.output.find("Transfer complete. " + CODE_LABEL + t.code + "\n") == std::string::npos) {
                fail(t, "upload failed", child.output);
                return;
            }
            // Downloads start as uploads end, so both run side by side.
            Swarm::Child& down = swarm.spawn({support::binary(), "-r", t.code, "127.0.0.1", port}, t.downloadDir);
            down.onExit = [&, &t = t](Swarm::Child& child) {
                const std::string saved = "\nFile saved as: " + t.name + " (";
                if (child.status != 0 || child.output.find(saved) == std::string::npos ||
                    child.output.find("Incomplete") != std::string::npos) {
                    fail(t, "download failed", child.output);
                    return;
                }
                const auto got = hashFile(t.downloadDir + "/" + t.name);
                const auto kept = hashFile(relay.stored(t.code + "_" + t.name));
                if (!got || *got != t.digest) return fail(t, "downloaded bytes differ", child.output);
                if (!kept || *kept != t.digest) return fail(t, "stored bytes differ", child.output);
                ++verified;
                bytesVerified += t.digest.size;
                // Gone once checked: the load lives in RAM.
                std::filesystem::remove(t.source);
                std::filesystem::remove(t.downloadDir + "/" + t.name);
            };
        };
    }
    // Every header read: all uploads are open at the relay together.
    EXPECT_TRUE(relay.waitFor("File size: ", 120s, TRANSFERS)) << countOf(relay.console(), "File size: ");
    sample();
    const int allOpen = peakDescriptors;
    EXPECT_TRUE(swarm.runAll(240s)) << swarm.running() << " clients still running";
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(verified, TRANSFERS);
    EXPECT_EQ(bytesVerified, totalBytes);

    sample();
    const int after = relay.waitDescriptors(idle);
    const long peakRss = relay.statusKiB("VmHWM");
    EXPECT_EQ(after, idle) << "descriptors the relay still holds";
    EXPECT_TRUE(relay.alive());
    const std::string console = relay.console();
    EXPECT_EQ(countOf(console, "\nFile received successfully ("), static_cast<std::size_t>(TRANSFERS));
    EXPECT_EQ(countOf(console, "Error"), 0u);

    std::printf("load: %d transfers (%d uploads + %d downloads, up to %zu clients at once) in %.1f s\n"
                "load: %lld bytes verified twice (downloaded and stored): %s\n"
                "load: relay descriptors idle %d, with every upload open %d, peak %d, after %d\n"
                "load: relay peak RSS (VmHWM) %ld KiB\n",
                TRANSFERS, TRANSFERS, TRANSFERS, swarm.peakRunning(), seconds, static_cast<long long>(bytesVerified),
                mib(bytesVerified).c_str(), idle, allOpen, peakDescriptors, after, peakRss);
    ::testing::Test::RecordProperty("transfers", TRANSFERS);
    ::testing::Test::RecordProperty("bytesVerified", std::to_string(bytesVerified));
    ::testing::Test::RecordProperty("descriptorsIdle", idle);
    ::testing::Test::RecordProperty("descriptorsPeak", peakDescriptors);
    ::testing::Test::RecordProperty("descriptorsAfter", after);
    ::testing::Test::RecordProperty("relayPeakRssKiB", std::to_string(peakRss));
}

}  // namespace
}  // namespace faults
