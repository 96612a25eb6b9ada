/*
 * Holds the wording of the chat window, the connection dialog and the trace file errors, next to
 * names that are not wording: a message property, a topic and settings keys. The placeholders bind
 * the callers, whose arguments must match them in number, order and type. The dialog decodes its
 * texts as UTF-8.
 */
#pragma once
// The chat program's texts, each defined once. Placeholders are printf-style and filled with
// korvan::Format.

namespace korvan::chat {

// Chat rooms window
inline constexpr char SEnterNickname[] = "Enter nickname";
inline constexpr char SYourNickname[] = "Your nickname:";
inline constexpr char SUserEntered[] = "User %s entered the chat";
inline constexpr char SUserLeft[] = "User %s has left the chat";
inline constexpr char SAlreadyInRoom[] = "You are already in room %s";
// Takes the name first, then an int: "Nick" and 2 give "Connected as Nick, 2 room(s)".
inline constexpr char SConnectedAs[] = "Connected as %s, %d room(s)";
inline constexpr char SNotConnected[] = "Not connected";
inline constexpr char SReconnecting[] = "Reconnecting ...";
inline constexpr char SSelectRoom[] = "Select the room to send to in the list on the left";
inline constexpr char SConnectionLost[] = "Connection lost: %s. Click Reconnect.";
inline constexpr char SNoHeartbeats[] =
    "The broker sends no heart-beats, so a lost connection is not detected";
inline constexpr char SMessageHandlerError[] = "<< error in message handler: %s >>";
inline constexpr char SUnexpectedMessageType[] = "Unexpected message type";
// The key of a message property, not a text to translate: sender and receiver must use the same
// spelling.
inline constexpr char SNicknameProperty[] = "nickname";
inline constexpr char SChatRoomsCaption[] = " - Chat Rooms Demo (IMessageListener)";
inline constexpr char SExampleTopic[] = "ExampleTopic";
inline constexpr char SDefaultNickname[] = "Nick";
// STOMP counts heart-beats in milliseconds, the client's own first: it offers one every 10 s and
// wants the broker's every 5 s.
inline constexpr char SDefaultChatBrokerURL[] = "stomp://127.0.0.1?connect.heart-beat=10000,5000";
// SMessageHandlerError has these brackets already; wrapping it here too would double them.
inline constexpr char SNoticeFormat[] = "<< %s >>";
inline constexpr char SConnecting[] = "Connecting to %s ...";
inline constexpr char SConnectFailed[] = "Could not connect: %s";
inline constexpr char SConnectCancelledNotice[] = "Connecting was cancelled";
inline constexpr char SBlankNickname[] = "A nickname must not be blank";
inline constexpr char SBlankLine[] = "A line of blanks only is not sent";
inline constexpr char SRoomWithComma[] =
    "A room name must not contain a comma (it would join several rooms): %s";
inline constexpr char SNoHeartbeatsAsked[] =
    "The broker URL asks for no heart-beats (connect.heart-beat), so a lost connection is not "
    "detected";

inline constexpr char SLabelRoom[] = "Room:";
inline constexpr char SButtonJoin[] = "Join";
inline constexpr char SButtonLeave[] = "Leave selected";
inline constexpr char SButtonReconnect[] = "Reconnect";
inline constexpr char SButtonSend[] = "Send";
inline constexpr char SButtonConnect[] = "Connect...";
inline constexpr char SButtonCancelConnect[] = "Cancel";

// Connection configuration dialog
inline constexpr char SConnectionConfiguration[] = "Connection configuration";
// The ampersand makes Alt+B focus the URL edit, through the buddy the dialog sets; the three
// labels need different letters.
inline constexpr char SLabelURL[] = "&Broker URL";
inline constexpr char SLabelUser[] = "&User";
inline constexpr char SLabelPass[] = "&Password";
inline constexpr char SConnectedWith[] = "Connected with";
// Stays hidden until ShowInfo replaces it with a broker's answer or an error.
inline constexpr char SLblBrokerInfo[] = "LblBrokerInfo";
// MakeEdit uses each hint twice, as tool tip and as placeholder.
inline constexpr char SHintServer[] = "Server";
inline constexpr char SHintUserName[] = "User name";
inline constexpr char SHintPassword[] = "Password";
inline constexpr char SButtonOk[] = "Ok";
inline constexpr char SButtonCancel[] = "Cancel";
inline constexpr char SButtonTestConnection[] = "Test connection";
inline constexpr char SDialogBrokerURL[] = "stomp://127.0.0.1";
// Names what the next click does, so it is the tip while the password is masked.
inline constexpr char SShowPassword[] = "Show password";
inline constexpr char SHidePassword[] = "Hide password";

// Command line and remembered settings
inline constexpr char SOrganizationName[] = "Korvan";
inline constexpr char SApplicationName[] = "KorvanChatRooms";
// Renaming a key orphans the value stored under the old one.
inline constexpr char SSettingURL[] = "connection/url";
inline constexpr char SSettingUser[] = "connection/user";
inline constexpr char SSettingNickname[] = "chat/nickname";
inline constexpr char SCannotReadPasswordFile[] = "Cannot read the password file %s";

// Frame trace file (--trace FILE)
inline constexpr char SCannotOpenTraceFile[] = "Cannot open the trace file %s: %s";
// Chosen when open fails with ELOOP, as O_NOFOLLOW makes it do for a link.
inline constexpr char STraceFileIsLink[] = "Refusing the trace file %s: it is a symbolic link";
inline constexpr char STraceFileNotRegular[] =
    "Refusing the trace file %s: it is not a regular file";
// Checked after the file type, against the effective user: root's /dev/null is reported as not
// regular instead.
inline constexpr char STraceFileOfAnotherUser[] =
    "Refusing the trace file %s: it belongs to another user";

}  // namespace korvan::chat
