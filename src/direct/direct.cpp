/*
 * Prints that the direct role is unavailable and ends the process with exit status 1; neither
 * function returns.
 */
#include "direct/direct.h"

#include "cli/cli.h"

#include <cstdlib>

namespace direct {

void directSend(const std::string&, const std::string&, std::int64_t) {
    cli::say("Direct sending is not available yet.\n");
    std::exit(1);
}

void directReceive(const std::string&, std::int64_t) {
    cli::say("The direct receiver is not available yet.\n");
    std::exit(1);
}

}  // namespace direct
