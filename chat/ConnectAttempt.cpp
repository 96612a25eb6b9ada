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
  RunWorker([state, work = std::move(work), done = std::move(done),
             target = QPointer<QObject>(receiver)]() mutable {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // Queued on the receiver: dropped with it. The Pending flag decides, on the GUI thread,
    // whether the attempt still counts; Cancel clears it there too, so the two never race.
    if (QObject* object = target.data()) {
      QMetaObject::invokeMethod(
          object,
          [state, done = std::move(done), error] {
            if (!state->Pending.exchange(false)) return;
            done(error);
          },
          Qt::QueuedConnection);
    }
  });
  return std::shared_ptr<TConnectAttempt>(new TConnectAttempt(std::move(state)));
}

void TConnectAttempt::Cancel() {
  if (!FState->Pending.exchange(false)) return;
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
