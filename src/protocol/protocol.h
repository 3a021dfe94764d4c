// The relay line protocol: every fixed text that passes between the relay
// clients and the relay server, and the rule that sorts a connection by its
// first line. Lines end in a single "\n"; a reader trims white space from
// both ends (cli::readLine), so "\r\n" and padded lines read the same.
#pragma once

#include <string_view>

namespace protocol {

inline constexpr char FILE_SEND[] = "FILE SEND\n";
inline constexpr char FILE_RECV[] = "FILE RECV\n";
inline constexpr char OK[] = "OK\n";
inline constexpr char ERR[] = "ERR\n";
inline constexpr char WAITING[] = "Waiting for peer to connect...\n";
inline constexpr char STILL_WAITING[] = "Still waiting for peer...\n";
inline constexpr char CHAT_STARTED[] = "Chat session started!\n";

// Line values, as a reader sees them after trimming.
inline constexpr std::string_view OK_VALUE = "OK";
inline constexpr std::string_view ERR_VALUE = "ERR";

enum class Conversation { Upload, Download, Chat, Refused };

// Sorts a connection by its first line's value (already trimmed): a value
// that begins with "FILE" opens an upload when its second piece (pieces are
// separated by single spaces) is "SEND", a download when it is "RECV", and
// nothing otherwise; any other non-empty value is a chat code.
inline Conversation classify(std::string_view firstLine) {
    if (firstLine.empty()) return Conversation::Refused;
    if (!firstLine.starts_with("FILE")) return Conversation::Chat;
    const auto space = firstLine.find(' ');
    if (space == std::string_view::npos) return Conversation::Refused;
    auto second = firstLine.substr(space + 1);
    second = second.substr(0, second.find(' '));
    if (second == "SEND") return Conversation::Upload;
    if (second == "RECV") return Conversation::Download;
    return Conversation::Refused;
}

}  // namespace protocol
