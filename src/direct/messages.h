// Every console line of the direct sender and the direct receiver, word for
// word.
#pragma once

namespace direct {

// Sender.
inline constexpr char FILE_NOT_FOUND[] = "File not found: %s\n";
// Each %s is filled in order by cli::say's extra arguments.
inline constexpr char CONNECTION_ERROR[] = "Connection error: %s\n";
inline constexpr char OPEN_FILE_ERROR[] = "Error opening file: %s\n";
inline constexpr char SENDING_FILE[] = "Sending file: %s (%s)\n";
// Messages that can follow progress output begin with a newline, so they start on a line of their
// own.
inline constexpr char SEND_DATA_ERROR[] = "\nError sending file data: %s\n";
inline constexpr char READ_FILE_ERROR[] = "\nError reading file: %s\n";
// Takes the bytes sent, then the size announced, both in human form.
inline constexpr char INCOMPLETE_SENT[] = "\nIncomplete file sent: sent %s, expected %s\n";
inline constexpr char FILE_SENT[] = "\nFile sent successfully (%s)\n";

// Receiver.
inline constexpr char LISTEN_ERROR[] = "Error listening: %s\n";
inline constexpr char LISTENING[] = "Listening on %s...\n";
// Printed when the name line is missing or empty; that connection is then closed.
inline constexpr char NO_FILE[] = "No file specified. Waiting for the next connection...\n";
// Used when the size line could not be read; SIZE_PARSE_ERROR is used when it was read but was not
// an integer.
inline constexpr char SIZE_READ_ERROR[] = "Error reading file size.\n";
inline constexpr char SIZE_PARSE_ERROR[] = "Error reading file size: %s\n";
inline constexpr char RECEIVING_FILE[] = "Receiving file: %s (%s)\n";
inline constexpr char CREATE_FILE_ERROR[] = "Error creating file: %s\n";
inline constexpr char WRITE_FILE_ERROR[] = "\nError writing file: %s\n";
inline constexpr char INCOMPLETE_RECEIVED[] = "\nIncomplete file received: got %s, expected %s\n";
inline constexpr char FILE_RECEIVED[] = "\nFile received successfully (%s)\n";

}  // namespace direct
