// Relay clients: the upload client, the download client and the chat client
// with its full-screen window. Each call owns its connection and its open
// file and closes both on every way out, the file first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace clients {

// The upload's limits; tests pass short ones.
struct UploadTimings {
    // How long one write (a header, a piece, a flush) may stall.
    std::chrono::milliseconds writeStall{std::chrono::seconds(30)};
    // How long the relay may take to confirm once everything is sent.
    std::chrono::milliseconds answerWait{std::chrono::seconds(30)};
};

// Uploads one file under `codeOverride`, or under a fresh code when it is
// empty, over a connection of its own. Every outcome is printed; nothing is
// returned. Never sends more bytes than the size it announced.
void sendFile(const std::string& filePath, const std::string& serverHost, std::int64_t serverPort,
              const std::string& codeOverride, const UploadTimings& timings = {});

// Fetches the file stored under `code` into the working directory, never
// writing more than the announced size. Every outcome is printed.
void receiveFile(const std::string& code, const std::string& serverHost, std::int64_t serverPort);

// Joins the relay under `code` and runs the chat window until Ctrl-C.
// Returns the process's exit status: 1 when the window cannot run.
int runChat(const std::string& host, std::int64_t port, const std::string& code);

}  // namespace clients
