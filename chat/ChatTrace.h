#pragma once
// The chat's frame trace for bug reports: started from the command line (--trace FILE), it
// makes every connection the chat creates afterwards append its frame trace to FILE, one line
// per frame, secrets shown as "***" (see TKRFrameTrace).
//
// Thread safety: start and stop the trace on the GUI thread while no connection is being made;
// the connections' threads may write to it meanwhile.

#include <string>

#include "korvan/context/KRConnectionFactory.h"

namespace korvan::chat {

/// Opens Path for appending, readable and writable by the user only (a file that exists is made
/// so too), and traces the connections made from now on into it. False, with the reason in
/// Error, when the file cannot be opened or is refused: a symbolic link, a file of another user,
/// or no regular file.
[[nodiscard]] bool StartFrameTrace(const std::string& path, std::string& error);
/// Traces no further connections; the file closes once the last traced connection is gone.
void StopFrameTrace();
/// Gives Factory the trace, when one was started.
void ApplyFrameTrace(TKRConnectionFactory& factory);

}  // namespace korvan::chat
