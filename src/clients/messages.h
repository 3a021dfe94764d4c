// Every console line of the relay clients and every line the chat window
// adds to its chat area, word for word.
#pragma once

namespace clients {

// Upload client.
inline constexpr char FILE_NOT_FOUND[] = "File not found: %s\n";
// \033[94m is the ANSI escape for bright blue text and \033[0m resets the style, so only the word
// "Code:" is coloured.
inline constexpr char CODE_LINE[] = "\033[94mCode:\033[0m %s\n";
inline constexpr char CONNECTION_ERROR[] = "Connection error: %s\n";
inline constexpr char HEADER_ERROR[] = "Error sending header '%s': %s\n";
inline constexpr char FLUSH_HEADERS_ERROR[] = "Error flushing headers: %s\n";
inline constexpr char OPEN_FILE_ERROR[] = "Error opening file: %s\n";
inline constexpr char SENDING_FILE[] = "Sending file: %s (%s)\n";
inline constexpr char SEND_DATA_ERROR[] = "\nError sending file data: %s\n";
inline constexpr char READ_FILE_ERROR[] = "\nError reading file: %s\n";
inline constexpr char FLUSH_DATA_ERROR[] = "\nError flushing file data: %s\n";
// The first %s follows "Sent" and the second follows the coloured "Code:" label, so the arguments
// must come in that order.
inline constexpr char SENT_WAITING[] = "\nSent %s, waiting for confirmation... \033[94mCode:\033[0m %s\n";
inline constexpr char CONFIRMATION_WAIT_ERROR[] = "Error waiting for confirmation: %s\n";
inline constexpr char TRANSFER_COMPLETE[] = "Transfer complete. \033[94mCode:\033[0m %s\n";
inline constexpr char INVALID_CONFIRMATION[] = "Invalid confirmation from server: '%s'\n";

// Download client.
inline constexpr char NOT_AVAILABLE[] = "File not available on server.\n";
inline constexpr char SIZE_READ_ERROR[] = "Error reading file size.\n";
inline constexpr char SIZE_PARSE_ERROR[] = "Error reading file size: %s\n";
inline constexpr char RECEIVING_FILE[] = "Receiving file: %s (%s)\n";
inline constexpr char CREATE_FILE_ERROR[] = "Error creating file: %s\n";
// Like WRITE_FILE_ERROR and FILE_SAVED, it starts with a newline because it follows the progress
// updates of the download loop, so it begins on a line of its own.
inline constexpr char RECEIVE_DATA_ERROR[] = "\nError receiving file data: %s\n";
inline constexpr char WRITE_FILE_ERROR[] = "\nError writing file: %s\n";
inline constexpr char FILE_SAVED[] = "\nFile saved as: %s (%s)\n";
// Takes two strings, the received size first and the announced size second, as the download passes
// them.
inline constexpr char INCOMPLETE_FILE[] = "Incomplete file received: got %s, expected %s\n";

// Chat client, before its window opens.
inline constexpr char CONNECTING[] = "Connecting to %s...\n";
inline constexpr char CONNECTED[] = "Connected to %s\n";
// A separate constant with the same text as CONNECTION_ERROR.
inline constexpr char CHAT_CONNECTION_ERROR[] = "Connection error: %s\n";
inline constexpr char SEND_CODE_ERROR[] = "Error sending code: %s\n";
inline constexpr char FLUSH_CODE_ERROR[] = "Error flushing code: %s\n";
// The window could not start, or the terminal failed under it.
inline constexpr char WINDOW_ERROR[] = "Cannot run the chat window: %s\n";

// Chat area lines.
inline constexpr char PEER_PREFIX[] = "Peer: ";
inline constexpr char YOU_PREFIX[] = "You: ";
// "[red]" is a colour tag: in a TextView with tags on, parseColor accepts "red", the tag is not
// shown and what follows is drawn red.
inline constexpr char SEND_ERROR_LINE[] = "[red]Error sending: %s\n";
inline constexpr char READ_ERROR_LINE[] = "[red]Error reading: %s\n";

}  // namespace clients
