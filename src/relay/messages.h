// Every console line of the relay server, word for word. The start-up and
// accept lines are in Spanish, the rest in English.
#pragma once

namespace relay {

// Listener and classification.
inline constexpr char LOG_DIR_ERROR[] = "Error creando directorio de logs %s: %s\n";
inline constexpr char FILES_DIR_ERROR[] = "Error creando directorio de archivos %s: %s\n";
inline constexpr char LISTEN_ERROR[] = "Error iniciando servidor en %s: %s\n";
inline constexpr char LISTENING[] = "Servidor escuchando en %s\n";
inline constexpr char FILES_DIR[] = "Directorio de archivos: %s\n";
inline constexpr char ACCEPT_ERROR[] = "Error aceptando conexión: %s\n";
inline constexpr char NEW_CONNECTION[] = "Nueva conexión desde %s\n";

// File drop-box.
inline constexpr char READ_CODE_ERROR[] = "Error reading code: %s\n";
// Also printed when the name line is empty; the reason is then an empty error's text.
inline constexpr char READ_FILENAME_ERROR[] = "Error reading filename: %s\n";
inline constexpr char READ_SIZE_ERROR[] = "Error reading size: %s\n";
// Gets the size line passed through cli::printable, then the parse error's text.
inline constexpr char INVALID_SIZE[] = "Invalid file size '%s': %s\n";
inline constexpr char FILE_SIZE[] = "File size: %s\n";
inline constexpr char CREATE_FILE_ERROR[] = "Error creating file: %s\n";
// Used both for a failed copy and for a failed rename at commit, which come after the data, hence
// the leading newline shared with the other outcome lines.
inline constexpr char RECEIVE_DATA_ERROR[] = "\nError receiving file data: %s\n";
// Both sizes come from humanizeBytes: bytes copied first, announced size second.
inline constexpr char INCOMPLETE_FILE[] = "\nIncomplete file received: got %s, expected %s\n";
inline constexpr char FILE_RECEIVED[] = "\nFile received successfully (%s)\n";
inline constexpr char CONFIRMATION_ERROR[] = "Error sending confirmation: %s\n";

// Chat pairing.
inline constexpr char CHAT_CONNECTION[] = "Connection with code: %s from %s\n";
inline constexpr char CHAT_PARKED[] = "No pending connection for code %s, waiting for peer\n";
// After this the parked entry is forgotten and the connection closed.
inline constexpr char WAITING_SEND_ERROR[] = "Error sending waiting message to client: %s\n";
inline constexpr char CHAT_FOUND[] = "Found pending connection for code %s, setting up relay\n";
inline constexpr char CHAT_CONFIRMING[] = "Sending confirmation to both clients\n";
// "First" is the parked client, taken from the table; "second" is the one that found it.
inline constexpr char FIRST_CONFIRMATION_ERROR[] = "Error sending confirmation to first client: %s\n";
inline constexpr char SECOND_CONFIRMATION_ERROR[] = "Error sending confirmation to second client: %s\n";
// After this the client's entry is forgotten and its connection closed.
inline constexpr char KEEP_ALIVE_ERROR[] = "Error sending keep-alive to client with code %s: %s\n";

// Byte relay; the first %s is always the direction.
inline constexpr char CLIENT1_TO_CLIENT2[] = "Client1 -> Client2";
inline constexpr char CLIENT2_TO_CLIENT1[] = "Client2 -> Client1";
inline constexpr char RELAY_STARTING[] = "Starting relay: %s from %s to %s\n";
// %lld must get a long long, as with any printf-style format.
inline constexpr char RELAY_CHUNK[] = "Relay %s: %lld bytes (Total: %s, Rate: %s KB/s)\n";
inline constexpr char RELAY_TEMPORARY_WRITE[] = "Relay %s temporary write error: %s\n";
inline constexpr char RELAY_TOO_MANY_WRITE[] = "Relay %s too many consecutive write errors\n";
inline constexpr char RELAY_WRITE_ERROR[] = "Relay %s write error: %s\n";
inline constexpr char RELAY_IDLE[] = "Relay %s: no activity for too long, closing\n";
inline constexpr char RELAY_TEMPORARY_READ[] = "Relay %s temporary read error: %s\n";
inline constexpr char RELAY_TOO_MANY_READ[] = "Relay %s too many consecutive read errors\n";
inline constexpr char RELAY_PEER_CLOSED[] = "Relay %s connection closed by peer\n";
inline constexpr char RELAY_READ_ERROR[] = "Relay %s read error: %s\n";
inline constexpr char RELAY_ENDING[] = "Relay ending: %s from %s to %s\n";

}  // namespace relay
