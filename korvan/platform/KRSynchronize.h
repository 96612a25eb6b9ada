#pragma once
// Running a routine in the application's main thread and waiting for it.
//
// A worker calls Synchronize(fn): the call is queued, the main thread is woken through the
// installed waker, and the worker blocks until the main thread has run fn in CheckSynchronize;
// an exception thrown by fn is rethrown in the worker. Calls run in the order they were queued.
// Called on the main thread itself, Synchronize runs fn at once.
//
// An application with a message loop installs a waker that makes its loop call
// CheckSynchronize soon (the chat program posts to the Qt event loop). Console programs install
// none; adapters then deliver frames in their receive thread instead (see
// HasMainThreadWaker).
//
// Thread safety: every function may be called from any thread; CheckSynchronize does work only
// on the main thread.

#include <cstdint>
#include <functional>
#include <thread>

namespace korvan {

/// \addtogroup threads
/// @{

/// Queues fn for the main thread and waits until it ran; rethrows what fn threw.
void Synchronize(const std::function<void()>& fn);

/// On the main thread: runs the calls queued on entry, taking them from the queue one at a time
/// (a wait nested in one of them that calls this again serves the rest), first waiting up to
/// Timeout ms for one to arrive when none is queued. Returns whether a call ran. Elsewhere:
/// returns false at once.
bool CheckSynchronize(int32_t timeout = 0);

/// Installs (or, with an empty function, removes) the waker and makes the calling thread the
/// main thread. The waker may be called from any thread.
void SetMainThreadWaker(std::function<void()> waker);
[[nodiscard]] bool HasMainThreadWaker();

/// The main thread: the thread that started the program, or the one that last installed a waker.
[[nodiscard]] std::thread::id MainThreadId();
[[nodiscard]] bool IsMainThread();

/// @}

}  // namespace korvan
