#include "relay/tasks.h"

namespace relay {

asio::awaitable<void> handleChatOrRelay(ContextPtr, net::ConnectionPtr conn, std::string, std::string) {
    conn->close();
    co_return;
}

}  // namespace relay
