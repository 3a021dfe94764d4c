#include "clients/clients.h"

#include "cli/cli.h"

#include <cstdlib>

namespace clients {

void receiveFile(const std::string&, const std::string&, std::int64_t) {
    cli::say("The download client is not available yet.\n");
    std::exit(1);
}

}  // namespace clients
