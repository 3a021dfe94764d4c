// Every console text of the command line, word for word.
#pragma once

namespace cli {

// fail appends this when withUsage is set, and usage() returns it.
inline constexpr char USAGE[] =
    "\033[92mUsage:\033[0m\n"
    "  \033[94mServer:\033[0m             sudo velmora -s <host> <port>\n"
    "  \033[94mSend file:\033[0m          velmora -f [<code>] [<host>] [<port>] <file1> [<file2> ...]\n"
    "  \033[94mReceive file:\033[0m       velmora -r <code> [<host>] [<port>]\n"
    "  \033[94mMessage (send):\033[0m     velmora -m [<code>] [<host>] [<port>]\n"
    "  \033[94mMessage (recv):\033[0m     velmora -mr <code> <host> <port>\n"
    "  \033[94mDirect send:\033[0m        velmora -d <file> [target-host[:port]]\n"
    "  \033[94mDirect receive:\033[0m     velmora -ds <listen-host> <port>\n";

inline constexpr char UNKNOWN_MODE[] = "Unknown mode: %s\n";
// Filled with the offending argument text by -r, -m, -mr and -d.
inline constexpr char INVALID_PORT[] = "Invalid port number: %s\n";
inline constexpr char CODE_LINE[] = "\033[94mCode:\033[0m %s\n";
inline constexpr char NO_FILES[] = "Please specify at least one file to send.\n";
inline constexpr char RECEIVE_USAGE[] = "Usage: velmora -r <code> [<host>] [<port>]\n";
inline constexpr char NO_PAIRING_CODE[] = "Please specify the pairing code.\n";
inline constexpr char DIRECT_USAGE[] =
    "Usage: velmora -d <file> [target-host[:port]]\n"
    "   or: velmora -d <target-host[:port]> <file>\n";
inline constexpr char DIRECT_NO_FILE[] = "Please specify a file to send after host\n";
// %lld matches the port, which the callers cast to long long.
inline constexpr char RECEIVING_WITH[] = "Receiving with: host=%s, code=%s, port=%lld\n";
inline constexpr char SENDING_TO[] = "Sending file to %s:%lld\n";

// The quoted text has its double quotes escaped, so the message keeps one quoted string.
inline constexpr char PARSE_INVALID[] = "parsing \"%s\": invalid syntax";
inline constexpr char PARSE_RANGE[] = "parsing \"%s\": value out of range";

// appendProgressLine fills the six %s slots in order: address, percent, bar, current size, total
// size, speed. %% gives a literal percent sign.
inline constexpr char PROGRESS[] = "%s %s%% %s %s/%s %skB/s";
// A carriage return, then erase the whole line. updateProgress starts each redraw with this and
// cuts only the text after it to the terminal's width.
inline constexpr char ERASE_LINE[] = "\r\033[2K";

}  // namespace cli
