#pragma once
// Connecting without freezing the window: a connection attempt runs on a worker thread of its
// own while the GUI thread keeps turning its event loop (repaints, timers, the library's
// main-thread calls), and its outcome comes back to the GUI thread through the library's
// main-thread call (Synchronize), so the program must have installed its main-thread waker.
//
// A cancelled attempt is abandoned at once: its outcome is never reported, and its Cancel work
// (closing the connection, which ends a failover loop after its attempt in progress) runs on a
// thread of its own, since closing waits for an attempt in progress to end. Abandoned threads
// finish within the library's connect time-outs; WaitForConnectAttempts collects them before
// the program ends.
//
// Thread safety: Start, Cancel and the destructor on the GUI thread; the work and the cancel
// work run on their threads.

#include <QObject>
#include <QPointer>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>

namespace korvan::chat {

class TConnectAttempt final {
 public:
  /// Runs Work on a new thread. Done runs afterwards on the GUI thread through its event loop,
  /// with the exception that Work raised (nullptr on success), unless the attempt was cancelled
  /// or Receiver is gone by then. Cancel is what Cancel() runs to stop Work early.
  [[nodiscard]] static std::shared_ptr<TConnectAttempt> Start(
      QObject* receiver, std::function<void()> work, std::function<void()> cancel,
      std::function<void(std::exception_ptr)> done);

  /// Abandons the attempt: Done is not called, and the cancel work starts on a thread of its own.
  /// Does nothing once Done ran or after an earlier Cancel.
  void Cancel();
  /// True until Done ran or the attempt was cancelled.
  [[nodiscard]] bool IsPending() const noexcept { return FState->Pending.load(); }

  TConnectAttempt(const TConnectAttempt&) = delete;
  TConnectAttempt& operator=(const TConnectAttempt&) = delete;

 private:
  // The worker thread reads none of these; the GUI thread reads and writes them.
  struct TState {
    std::atomic<bool> Pending{true};
    std::function<void()> CancelWork;
    QPointer<QObject> Receiver;
    std::function<void(std::exception_ptr)> Done;
  };
  explicit TConnectAttempt(std::shared_ptr<TState> state) : FState(std::move(state)) {}

  std::shared_ptr<TState> FState;
};

/// Waits until every thread of the attempts made so far has ended, running the library's
/// main-thread calls meanwhile (an ending attempt may need one). Call on the GUI thread once no
/// window starts attempts any more, before the library's objects go away.
void WaitForConnectAttempts();

/// Whether a thread of an attempt, finished or abandoned, is still running.
[[nodiscard]] bool ConnectAttemptsRunning();

}  // namespace korvan::chat
