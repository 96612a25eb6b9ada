/*
 * Holds the command-line tool's wording as compile-time character arrays, so the code that parses
 * options and runs commands carries no literals of its own. The usage blocks are plain text
 * without placeholders and bring their own line ends. The error and report texts are mostly
 * templates: the caller supplies values in the order and of the types the placeholders show, and
 * adds the line end, since none of these texts has one. Defaults, ranges and exit codes are only
 * described here, so a change to the behaviour needs the same change in the wording.
 */
#pragma once
// The texts of the korvan tool: usage of every command and the messages it prints itself (the
// library's errors are shown with their own texts). Filled by korvan::Format where they take
// values.

namespace korvan::cli {

// --- usage ---

inline constexpr char SUsageCommon[] =
    "Options of every command:\n"
    "  --url URL             broker URL (default stomp://127.0.0.1:61613); stomp+ssl:// and\n"
    "                        failover:(...) URLs too; a URL may not carry a password\n"
    "  --user NAME           login (default: the library's default user)\n"
    "  --password-file PATH  the password is the first line of this file; without it the\n"
    "                        variable KORVAN_PASSWORD, else the library's default password\n"
    "  --tls-ca PEM          trust the CAs of this file (adds tls.ca_file to the URL)\n"
    "  -o, --option N=V      a URL option, e.g. -o connect.heart-beat=5000,5000 (repeatable)\n"
    "  --connect-timeout MS  give up connecting after MS milliseconds (default 10000)\n"
    "  --trace               show the frames on standard error (URL option trace.stderr=true)\n"
    "  --trace-bodies        show the bodies in the trace as well\n"
    "  -h, --help            this text\n";

// Code 3 is kept apart from 1 so that a script can tell a queue that ran short from a failed
// connection.
inline constexpr char SUsageExitCodes[] =
    "Exit codes: 0 done; 1 error (connection, broker refusal, unreadable file); 2 usage error;\n"
    "3 time-out with fewer messages than asked for (receive, browse).\n";

// The closing empty line sets off whatever is printed next; the usage text of each command ends
// the same way.
inline constexpr char SUsageTool[] =
    "usage: korvan COMMAND [OPTIONS] ...\n"
    "\n"
    "Commands:\n"
    "  send DEST [TEXT|-]   send messages\n"
    "  receive DEST         receive and print messages\n"
    "  browse QUEUE         print the messages of a queue without taking them off\n"
    "  trace [DEST]         connect with the frame trace on standard error\n"
    "\n"
    "DEST is queue:NAME or topic:NAME; a NAME alone is a queue. 'korvan COMMAND --help' tells\n"
    "more.\n"
    "\n";

// Without a body the text is numbered, so --count 3 is described as sending "Message 1" to
// "Message 3".
inline constexpr char SUsageSend[] =
    "usage: korvan send [OPTIONS] DEST [TEXT|-]\n"
    "\n"
    "Sends TEXT, standard input (-) or a file's bytes (--file) to DEST; without any of them\n"
    "message n is the text \"Message n\".\n"
    "  --file PATH           a bytes message with the bytes of PATH\n"
    "  --bytes               send TEXT or standard input as a bytes message\n"
    "  -H, --property N=V    a string property (repeatable)\n"
    "  --persistent          persistent; each send waits for the broker's receipt\n"
    "  --priority 0..9       JMS priority\n"
    "  --ttl MS              time to live in milliseconds (0: never expires)\n"
    "  --correlation-id ID   --type TYPE   --reply-to DEST\n"
    "  --count N             send N messages (default 1)\n"
    "  --rate R              at most R messages per second (default: as fast as possible)\n"
    "  --async               do not wait for each send; wait for all of them at the end\n"
    "\n";

// The time-out applies to the wait for each next message, not to the whole run, so a steady flow
// can last far longer than its value.
inline constexpr char SUsageReceive[] =
    "usage: korvan receive [OPTIONS] DEST\n"
    "\n"
    "Receives messages from DEST and prints them on standard output.\n"
    "  --count N             stop after N messages (default 1); 0: until the time-out\n"
    "  --timeout MS          the longest wait for the next message (default 10000)\n"
    "  --selector TEXT       a JMS message selector, e.g. \"priority > 4\"\n"
    "  --ack MODE            auto (default), client or individual: acknowledge each message\n"
    "                        once it was printed\n"
    "  --json                one JSON object per line and message\n"
    "  --headers             print the header fields and properties before each body\n"
    "\n";

// Here a count of 0 is the default and means all, whereas receive defaults to 1.
inline constexpr char SUsageBrowse[] =
    "usage: korvan browse [OPTIONS] QUEUE\n"
    "\n"
    "Prints the messages of QUEUE (queue:NAME or NAME) and leaves them there.\n"
    "  --count N             print at most N messages (default 0: all)\n"
    "  --timeout MS          the longest wait for the end of the queue (default 10000)\n"
    "  --json                one JSON object per line and message\n"
    "  --headers             print the header fields and properties before each body\n"
    "\n";

// The default wait is 1000 ms, against 10000 for receive and browse.
inline constexpr char SUsageTrace[] =
    "usage: korvan trace [OPTIONS] [DEST]\n"
    "\n"
    "Connects with the frame trace on standard error (secret headers shown as ***) and says\n"
    "whom it reached; with DEST it subscribes and prints what arrives until the time-out.\n"
    "  --send TEXT           send TEXT to DEST once subscribed\n"
    "  --timeout MS          the longest wait for the next message (default 1000)\n"
    "  --json, --headers     as for receive\n"
    "\n";

// --- usage errors ---

inline constexpr char SUnknownCommand[] = "unknown command: %s";
inline constexpr char SNoCommand[] = "no command given";
inline constexpr char SUnknownOption[] = "unknown option for %s: %s";
inline constexpr char SUnknownAck[] = "--ack: auto, client or individual, not \"%s\"";
inline constexpr char SNeedsValue[] = "%s needs a value";
// The bounds are strings too, so numeric limits must be turned into text first: option, lowest,
// highest, then the rejected input, as in "--priority: not a number in 0..9: 12".
inline constexpr char SNotANumber[] = "%s: not a number in %s..%s: %s";
inline constexpr char SNotNameValue[] = "%s: NAME=VALUE with a name, not \"%s\"";
// The quotes keep the value visible even when it is empty; "queue:" is a case with a prefix but no
// name.
inline constexpr char SEmptyDestination[] = "the destination has no name: \"%s\"";
inline constexpr char SNoDestination[] = "%s needs a destination";
inline constexpr char STooManyArguments[] = "too many arguments: %s";
inline constexpr char SBrowseTopic[] = "browse reads queues only, not %s";
inline constexpr char SBodyTwice[] = "give one body: TEXT, - or --file";
// --file is not listed because it already makes a bytes message by itself.
inline constexpr char SBytesWithoutBody[] = "--bytes needs TEXT or -";
// Concerns trace, where DEST is otherwise optional.
inline constexpr char SSendWithoutDestination[] = "--send needs a destination";
// Has no placeholder, so the message does not repeat the URL and with it the password.
inline constexpr char SPasswordInURL[] =
    "the URL carries a password: give it with --password-file or KORVAN_PASSWORD";
inline constexpr char SFailoverBrackets[] =
    "a failover URL lists its brokers in brackets, failover:(stomp://...): %s";
// No space stands before --help, so a command must be passed with its own trailing space: "send "
// gives 'korvan send --help', and an empty string gives 'korvan --help'.
inline constexpr char STryHelp[] = "Try 'korvan %s--help'.";

// --- errors and reports ---

inline constexpr char SCannotRead[] = "cannot read %s: %s";
// Takes the received count, the wanted count and the wait for one message: 3, 5 and 10000 give
// "received 3 of 5 message(s): none came within 10000 ms".
inline constexpr char SReceiveTimeout[] =
    "received %lld of %lld message(s): none came within %d ms";
// Gives no total, because browse may run without a limit.
inline constexpr char SBrowseTimeout[] =
    "browsed %lld message(s): the queue did not end within %d ms";
// The first number counts the failures, not the successes as in the receive report: 2 and 10 mean
// that 8 were sent.
inline constexpr char SSendFailed[] = "%lld of %lld message(s) not sent: %s";
inline constexpr char SSent[] = "sent %lld message(s) to %s";
// All three values are strings, so a swapped order would go unnoticed by a type check: peer,
// protocol version, session.
inline constexpr char SConnected[] = "connected to %s (STOMP %s, session %s)";

/// What the library's queue enumeration raises when asked again after the end of the queue.
inline constexpr char SEnumerationEnded[] = "No more elements";

}  // namespace korvan::cli
