// The program's entry: seeds the code generator, reads the command line and
// starts the role it names.
#include "cli/cli.h"
#include "clients/clients.h"
#include "direct/direct.h"
#include "relay/relay.h"

#include <chrono>
#include <csignal>

namespace {

template <typename... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// clang 14 does not deduce an aggregate's template arguments by itself.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

int dispatch(const cli::Role& role) {
    return std::visit(
        Overloaded{
            [](const cli::RunServer& r) { return relay::runServer(r.host, r.port, relay::Settings{}); },
            [](const cli::SendFiles& r) {
                for (const auto& file : r.files) clients::sendFile(file, r.host, r.port, r.code);
                return 0;
            },
            [](const cli::ReceiveFile& r) {
                clients::receiveFile(r.code, r.host, r.port);
                return 0;
            },
            [](const cli::Chat& r) { return clients::runChat(r.host, r.port, r.code); },
            [](const cli::DirectSend& r) {
                direct::directSend(r.file, r.host, r.port);
                return 0;
            },
            [](const cli::DirectReceive& r) {
                direct::directReceive(r.host, r.port);
                return 0;
            },
        },
        role);
}

}  // namespace

int main(int argc, char** argv) {
    cli::seedRandom(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count()));
    // A peer or a console that has gone shows up as a failed write, never as
    // a signal that ends the process.
    std::signal(SIGPIPE, SIG_IGN);

    const cli::Invocation invocation = cli::parseArguments(std::vector<std::string>(argv, argv + argc));
    cli::writeOut(invocation.output);
    if (!invocation.role) return invocation.status;
    return dispatch(*invocation.role);
}
