#pragma once
// A worker thread that repeats one step (Run) in active periods: Stop parks it after the step in
// progress, Start wakes it for the next period, and one operating-system thread serves them all.
// Thread safety: Start, Stop, Stopped, WaitForStop, Terminate, Terminated, Finished and
// TerminateAndWaitFor may be called from any thread; BeforeRun, Run, AfterRun and
// HandleRunException run on the worker.
//
// Rules for subclasses, because the worker calls virtual functions of the object:
// - The operating-system thread never exists while the object is being built. A thread created
//   suspended is launched by its first Start. A thread created running is launched by
//   StartThread(), which the most-derived class calls as the last statement of its constructor.
//   (Starting it in this constructor would let the worker call Run on a half-built object.)
// - The most-derived class calls TerminateAndJoin() first in its destructor: the base destructor
//   runs after the subclass's members are gone, too late for a worker still inside Run or AfterRun.
//   The base destructor calls it again as a last resort.
// - When the destructor runs on the worker itself (Run dropped the last owner), the thread cannot
//   wait for itself: it is detached, and from then on the worker touches neither this object nor
//   its virtual functions; it returns from the step in progress and ends.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

namespace korvan {

/// What Stop does besides ending the active period.
enum TStopMode : uint8_t { smTerminate = 0, smSuspend = 1 };

class TKRThread {
 public:
  /// A thread created suspended is parked until Start; otherwise it runs from StartThread() on.
  explicit TKRThread(bool createSuspended);
  virtual ~TKRThread();

  TKRThread(const TKRThread&) = delete;
  TKRThread& operator=(const TKRThread&) = delete;

  /// Begins an active period when the thread is stopped or parked; does nothing while it runs.
  void Start();
  /// Ends the active period after the Run step in progress; with smTerminate also ends the thread.
  void Stop();
  /// True when the thread is terminated, asked to stop, or parked.
  [[nodiscard]] bool Stopped() const;
  /// After Stop: returns once the worker has left its active period (parked or ended), so it
  /// runs no more Run steps until the next Start. Returns at once on the worker itself. On the
  /// main thread it keeps serving main-thread calls while it waits.
  void WaitForStop();
  /// Ends the thread and waits for it. On the worker itself it only asks for the end and returns.
  /// Throws EMQException when FreeOnTerminate is set, leaving the thread untouched.
  int TerminateAndWaitFor();

  /// Asks the worker to end; a parked worker wakes up and ends.
  void Terminate();
  [[nodiscard]] bool Terminated() const;
  /// True once the worker has left its thread body.
  [[nodiscard]] bool Finished() const;

  [[nodiscard]] TStopMode GetStopMode() const;
  void SetStopMode(TStopMode value);
  /// Objects are owned in C++, so the flag does not free anything; it makes TerminateAndWaitFor
  /// refuse, as owners of self-freeing threads must not wait for them.
  [[nodiscard]] bool GetFreeOnTerminate() const;
  void SetFreeOnTerminate(bool value);

 protected:
  /// True keeps the Run loop going after E; false ends the thread (after AfterRun).
  virtual bool HandleRunException(const std::exception& e);
  virtual void BeforeRun();
  virtual void AfterRun();
  virtual void Run() = 0;

  /// Launches a thread created running; call it last in the most-derived constructor.
  void StartThread();
  /// Terminates, wakes and joins the worker; call it first in the most-derived destructor.
  void TerminateAndJoin() noexcept;
  /// The exit code TerminateAndWaitFor returns.
  void SetReturnValue(int value);

 private:
  struct TState;

  void Launch();
  void WaitForEnd(bool forDestruction) noexcept;
  void Execute(TState& state);
  void ThreadBody(std::shared_ptr<TState> state) noexcept;

  // Shared with the worker so that it can still see the flags after a destruction on its own
  // thread; holds Lock, Options, StopMode and the parked/terminated state.
  std::shared_ptr<TState> FState;
  std::thread FHandle;
  std::atomic<int> FReturnValue{0};
};

}  // namespace korvan
