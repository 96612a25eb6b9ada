#include "chat/ConnectAttempt.h"

#include <QMetaObject>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "korvan/platform/KRSynchronize.h"

namespace korvan::chat {
namespace {

// Every thread an attempt started, with whether it has ended; ended ones are joined when the
// next one starts, the rest by WaitForConnectAttempts.
struct TWorker {
  std::thread Thread;
  std::shared_ptr<std::atomic<bool>> Ended;
};

std::mutex WorkersLock;
std::list<TWorker> Workers;

void JoinEnded() {
  std::list<TWorker> ended;
  {
    const std::lock_guard lock(WorkersLock);
    for (auto it = Workers.begin(); it != Workers.end();) {
      if (it->Ended->load()) {
        ended.splice(ended.end(), Workers, it++);
      } else {
        ++it;
      }
    }
  }
  for (TWorker& worker : ended) worker.Thread.join();
}

void RunWorker(std::function<void()> work) {
  JoinEnded();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const std::lock_guard lock(WorkersLock);
  Workers.push_back({std::thread([work = std::move(work), ended] {
                       work();
                       ended->store(true);
                     }),
                     ended});
}

}  // namespace

std::shared_ptr<TConnectAttempt> TConnectAttempt::Start(
    QObject* receiver, std::function<void()> work, std::function<void()> cancel,
    std::function<void(std::exception_ptr)> done) {
  auto state = std::make_shared<TState>();
  state->CancelWork = std::move(cancel);
  state->Receiver = receiver;
  state->Done = std::move(done);
  RunWorker([state, work = std::move(work)] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // The outcome goes to the GUI thread through the library's main-thread call: its lock
    // orders what the work wrote before what Done reads (Qt's own queue is invisible to the
    // thread checker). This thread waits only until it is queued there. Done then runs from
    // the event loop itself, never inside a library call of the window that serves main-thread
    // calls while it waits; whether the attempt still counts is decided then, on the GUI
    // thread, where Cancel decides too.
    try {
      Synchronize([state, error] {
        QObject* receiver = state->Receiver.data();
        if (!receiver) return;
        QMetaObject::invokeMethod(
            receiver,
            [state, error] {
              if (!state->Pending.exchange(false)) return;
              const auto done = std::move(state->Done);
              state->Receiver = nullptr;
              if (done) done(error);
            },
            Qt::QueuedConnection);
      });
    } catch (...) {
      // Queuing a call does not fail; there is nobody to tell if it did.
    }
  });
  return std::shared_ptr<TConnectAttempt>(new TConnectAttempt(std::move(state)));
}

void TConnectAttempt::Cancel() {
  if (!FState->Pending.exchange(false)) return;
  // What Done holds (the connection, the window) is let go here, on the GUI thread.
  FState->Done = nullptr;
  FState->Receiver = nullptr;
  if (FState->CancelWork) RunWorker(std::move(FState->CancelWork));
}

bool ConnectAttemptsRunning() {
  const std::lock_guard lock(WorkersLock);
  for (const TWorker& worker : Workers) {
    if (!worker.Ended->load()) return true;
  }
  return false;
}

void WaitForConnectAttempts() {
  using namespace std::chrono_literals;
  // The library's own time-outs end every attempt (the longest, a TLS handshake, within 15 s);
  // the deadline only bounds the serving of main-thread calls, the join below waits the rest.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (ConnectAttemptsRunning() && std::chrono::steady_clock::now() < until) {
    CheckSynchronize(10);
  }
  std::list<TWorker> all;
  {
    const std::lock_guard lock(WorkersLock);
    all.swap(Workers);
  }
  for (TWorker& worker : all) worker.Thread.join();
}

}  // namespace korvan::chat
