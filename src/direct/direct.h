// Direct transfer: one file over one TCP connection with no relay and no
// code. The sender sends a name line, a size line and the bytes; the
// receiver listens, serves each connection in a task of its own and writes
// every file into its working directory. Nothing is shared between
// connections.
#pragma once

#include <cstdint>
#include <string>

namespace direct {

// Sends one file to host:port. Every outcome is printed.
void directSend(const std::string& filePath, const std::string& targetHost, std::int64_t targetPort);

// Listens on host:port and receives files until the process ends; returns
// only when it cannot listen.
void directReceive(const std::string& listenHost, std::int64_t listenPort);

}  // namespace direct
