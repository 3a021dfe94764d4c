#include "relay/tasks.h"

namespace relay {

asio::awaitable<void> handleFileSend(ContextPtr, net::Reader&, net::ConnectionPtr conn) {
    conn->close();
    co_return;
}

asio::awaitable<void> handleFileRecv(ContextPtr, net::Reader&, net::ConnectionPtr conn) {
    conn->close();
    co_return;
}

}  // namespace relay
