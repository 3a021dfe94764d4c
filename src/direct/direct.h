// Direct transfer: one file over one TCP connection with no relay and no
// code. The sender sends a name line, a size line and the bytes; the
// receiver listens, serves each connection in a task of its own and writes
// every file into its working directory.
//
// Ownership: the sender owns its connection and its file and closes both on
// every way out, the file first. Each accepted connection belongs to its
// task, which closes its file and then the connection. The only state the
// receiver's tasks share is the set of output names being written: a
// transfer whose name is already being written waits until the earlier one
// has finished, then replaces the file, so a file is never a mixture of two
// senders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace direct {

// Sends one file to host:port. Every outcome is printed.
void directSend(const std::string& filePath, const std::string& targetHost, std::int64_t targetPort);

// Listens on host:port and receives files into the working directory until
// the process ends; returns only when it cannot listen.
void directReceive(const std::string& listenHost, std::int64_t listenPort);

struct ReceiverSettings {
    // Where received files land; tests pass a temporary directory.
    std::string directory = ".";
    unsigned threads = 2;
};

// One direct receiver: its listener and the threads that serve it.
class Receiver {
public:
    explicit Receiver(ReceiverSettings settings = {});
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Listens on host:port and prints "Listening on host:port...". On failure
    // prints why and returns false.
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

}  // namespace direct
