#include "clients/clients.h"

#include "cli/cli.h"

namespace clients {

int runChat(const std::string&, std::int64_t, const std::string&) {
    cli::say("The chat client is not available yet.\n");
    return 1;
}

}  // namespace clients
