// Relay server: listens, sorts each connection by its first line, keeps the
// file drop-box (uploads stored under a code until fetched once) and pairs
// chat clients by code, relaying their bytes.
//
// Ownership: each accepted connection belongs to its own task until that task
// hands it on: the drop-box closes its connection when the conversation ends,
// a parked chat connection belongs to its parked side, and a chat pair's two
// connections belong to the pair's two relay tasks, the last of which closes
// both. The tables of uploads and of waiting chat clients are the only state
// shared between tasks, each under its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace relay {

// Where the relay keeps uploaded files.
inline constexpr char STORAGE_DIR[] = "/opt/brek/velmora";

// The chat path's long timers; tests pass short ones.
struct Timings {
    std::chrono::milliseconds keepAliveTick{std::chrono::seconds(30)};
    std::chrono::milliseconds readDeadline{std::chrono::seconds(300)};
    std::chrono::milliseconds writeDeadline{std::chrono::seconds(30)};
    std::chrono::milliseconds idleLimit{std::chrono::seconds(600)};
    std::chrono::milliseconds errorPause{std::chrono::seconds(1)};
};

struct Settings {
    std::string storageDir = STORAGE_DIR;
    Timings timings;
    unsigned threads = 2;
};

struct Context;

// One relay server: its tables, its listener and the threads that serve.
class Server {
public:
    explicit Server(Settings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Prepares the storage directory and listens on host:port, printing the
    // start-up lines. On failure prints why and returns false.
    bool start(const std::string& host, std::int64_t port);
    // The port listened on (the system's choice when asked for 0).
    std::uint16_t port() const;
    // Serves on the configured number of threads, this one included, until
    // stop().
    void run();
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Raises the open-file limit, starts a Server and serves until the process
// ends. Returns 1, after printing why, when it cannot start.
int runServer(const std::string& host, std::int64_t port, const Settings& settings);

}  // namespace relay
