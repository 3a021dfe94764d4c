// Relay clients: the upload client, the download client and the chat client
// with its full-screen window. Each call owns its connection and its open
// file and closes both on every way out, the file first.
#pragma once

#include <cstdint>
#include <string>

namespace clients {

// Uploads one file under `codeOverride`, or under a fresh code when it is
// empty. Every outcome is printed; nothing is returned.
void sendFile(const std::string& filePath, const std::string& serverHost, std::int64_t serverPort,
              const std::string& codeOverride);

// Fetches the file stored under `code` into the working directory.
void receiveFile(const std::string& code, const std::string& serverHost, std::int64_t serverPort);

// Joins the relay under `code` and runs the chat window until Ctrl-C.
// Returns the process's exit status: 1 when the window cannot run.
int runChat(const std::string& host, std::int64_t port, const std::string& code);

}  // namespace clients
