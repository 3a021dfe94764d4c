#include "clients/clients.h"

#include "cli/cli.h"

#include <cstdlib>

namespace clients {

void sendFile(const std::string&, const std::string&, std::int64_t, const std::string&) {
    cli::say("The upload client is not available yet.\n");
    std::exit(1);
}

}  // namespace clients
