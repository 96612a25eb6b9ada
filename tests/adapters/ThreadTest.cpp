#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvan/adapters/KRThread.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/wire/KRStompTypes.h"
#include "tests/support/WaitFor.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

// What a worker did, kept outside the thread object so that it outlives it. The log has one
// letter per call: B = BeforeRun, R = Run (a series of Runs is one R), H = HandleRunException,
// A = AfterRun. Hooks are set before the worker is started.
struct TRecord {
  std::function<void()> BeforeRunHook;
  std::function<void()> RunHook;
  bool HandleResult = false;
  int AfterRunReturnValue = 0;

  mutable std::mutex Lock;
  std::string Log;
  int Runs = 0;
  int Handled = 0;
  std::vector<std::thread::id> BeforeRunThreads;
  bool Destroyed = false;
  std::thread::id DestroyedOn;

  void Add(char event) {
    std::lock_guard lock(Lock);
    if (event == 'R') ++Runs;
    if (event == 'H') ++Handled;
    if (event == 'B') BeforeRunThreads.push_back(std::this_thread::get_id());
    if (event != 'R' || Log.empty() || Log.back() != 'R') Log += event;
  }
  std::string GetLog() const {
    std::lock_guard lock(Lock);
    return Log;
  }
  int GetRuns() const {
    std::lock_guard lock(Lock);
    return Runs;
  }
  int GetHandled() const {
    std::lock_guard lock(Lock);
    return Handled;
  }
  bool IsDestroyed() const {
    std::lock_guard lock(Lock);
    return Destroyed;
  }
};

class TRecordingThread final : public TKRThread {
 public:
  TRecordingThread(bool createSuspended, std::shared_ptr<TRecord> record)
      : TKRThread(createSuspended), FRecord(std::move(record)) {
    StartThread();
  }

  ~TRecordingThread() override {
    TerminateAndJoin();
    std::lock_guard lock(FRecord->Lock);
    FRecord->Destroyed = true;
    FRecord->DestroyedOn = std::this_thread::get_id();
  }

 protected:
  bool HandleRunException(const std::exception&) override {
    FRecord->Add('H');
    return FRecord->HandleResult;
  }
  void BeforeRun() override {
    FRecord->Add('B');
    if (FRecord->BeforeRunHook) FRecord->BeforeRunHook();
  }
  void AfterRun() override {
    FRecord->Add('A');
    SetReturnValue(FRecord->AfterRunReturnValue);
  }
  void Run() override {
    // A hook may destroy this object: keep the record alive on the stack and touch nothing after.
    const std::shared_ptr<TRecord> record = FRecord;
    record->Add('R');
    if (record->RunHook) record->RunHook();
    std::this_thread::sleep_for(1ms);
  }

 private:
  std::shared_ptr<TRecord> FRecord;
};

// Runs fn on a helper thread; false when it has not returned by the deadline (the helper is then
// left behind so that the test fails instead of hanging).
template <typename F>
bool FinishesWithin(F fn, std::chrono::milliseconds deadline = 5s) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread helper([done, fn = std::move(fn)]() mutable {
    fn();
    done->set_value();
  });
  if (finished.wait_for(deadline) == std::future_status::ready) {
    helper.join();
    return true;
  }
  helper.detach();
  return false;
}

class ThreadTest : public ::testing::Test {
 protected:
  std::shared_ptr<TRecord> FRecord = std::make_shared<TRecord>();

  bool RunsAtLeast(int count) {
    return WaitFor([&] { return FRecord->GetRuns() >= count; });
  }
  bool LogBecomes(const std::string& log) {
    return WaitFor([&] { return FRecord->GetLog() == log; });
  }
};

TEST_F(ThreadTest, CreatedSuspendedRunsNothingUntilStart) {
  TRecordingThread thread(true, FRecord);
  // A second, running worker measures time: once it has run a few steps, the parked one had the
  // chance to misbehave.
  auto clockRecord = std::make_shared<TRecord>();
  TRecordingThread clock(false, clockRecord);
  ASSERT_TRUE(WaitFor([&] { return clockRecord->GetRuns() >= 5; }));
  EXPECT_EQ(FRecord->GetLog(), "");
  EXPECT_TRUE(thread.Stopped());

  thread.Start();
  EXPECT_FALSE(thread.Stopped());
  ASSERT_TRUE(RunsAtLeast(1));
  EXPECT_EQ(FRecord->GetLog(), "BR");
}

TEST_F(ThreadTest, PeriodsAreSeparatedByOneAfterRunAndOneBeforeRunOnOneOsThread) {
  TRecordingThread thread(false, FRecord);
  ASSERT_TRUE(RunsAtLeast(3));

  thread.Start();  // running already: no new period
  ASSERT_TRUE(RunsAtLeast(6));
  EXPECT_EQ(FRecord->GetLog(), "BR");

  thread.Stop();
  EXPECT_TRUE(thread.Stopped());
  ASSERT_TRUE(LogBecomes("BRA"));
  thread.Stop();  // parked already: changes nothing
  const int runsWhileParked = FRecord->GetRuns();

  thread.Start();
  EXPECT_FALSE(thread.Stopped());
  ASSERT_TRUE(RunsAtLeast(runsWhileParked + 1));
  EXPECT_EQ(FRecord->GetLog(), "BRABR");
  EXPECT_FALSE(thread.Terminated());

  std::lock_guard lock(FRecord->Lock);
  ASSERT_EQ(FRecord->BeforeRunThreads.size(), 2u);
  EXPECT_EQ(FRecord->BeforeRunThreads[0], FRecord->BeforeRunThreads[1]);
  EXPECT_NE(FRecord->BeforeRunThreads[0], std::this_thread::get_id());
}

TEST_F(ThreadTest, StopInTerminateModeEndsTheThread) {
  TRecordingThread thread(false, FRecord);
  thread.SetStopMode(smTerminate);
  ASSERT_TRUE(RunsAtLeast(1));

  thread.Stop();
  ASSERT_TRUE(WaitFor([&] { return thread.Finished(); }));
  EXPECT_TRUE(thread.Terminated());
  EXPECT_TRUE(thread.Stopped());

  thread.Start();  // a finished thread cannot begin a new period
  EXPECT_TRUE(thread.Stopped());
  EXPECT_EQ(FRecord->GetLog(), "BRA");
}

// An error that ends the thread ends it quietly: no exception reaches anyone and the process
// goes on.
struct TFailureCase {
  const char* name;
  bool beforeRunThrows;
  bool runThrowsStdException;  // otherwise a thrown int
  const char* log;
};

class ThreadFailureTest : public ThreadTest, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(ThreadFailureTest, EndsQuietlyAfterTheRightCalls) {
  const TFailureCase& c = GetParam();
  if (c.beforeRunThrows) {
    FRecord->BeforeRunHook = [] { throw std::runtime_error("before"); };
  } else if (c.runThrowsStdException) {
    FRecord->RunHook = [] { throw std::runtime_error("run"); };
  } else {
    FRecord->RunHook = [] { throw 42; };
  }
  TRecordingThread thread(false, FRecord);

  ASSERT_TRUE(WaitFor([&] { return thread.Finished(); }));
  EXPECT_TRUE(thread.Terminated());
  EXPECT_TRUE(thread.Stopped());
  EXPECT_EQ(FRecord->GetLog(), c.log);
  EXPECT_NO_THROW(thread.TerminateAndWaitFor());
  EXPECT_EQ(FRecord->GetLog(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ThreadFailureTest,
    ::testing::Values(TFailureCase{"RunRaisesUnhandled", false, true, "BRHA"},
                      TFailureCase{"RunThrowsNonStdObject", false, false, "BRA"},
                      TFailureCase{"BeforeRunRaisesSkipsAfterRun", true, false, "B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThreadTest, HandledRunExceptionKeepsTheLoopGoing) {
  FRecord->RunHook = [] { throw std::runtime_error("run"); };
  FRecord->HandleResult = true;
  TRecordingThread thread(false, FRecord);

  ASSERT_TRUE(WaitFor([&] { return FRecord->GetHandled() >= 3; }));
  EXPECT_FALSE(thread.Stopped());
  EXPECT_FALSE(thread.Finished());
  EXPECT_EQ(FRecord->GetLog().find('A'), std::string::npos);
}

TEST_F(ThreadTest, DestroyingParkedOrRunningThreadsDoesNotHang) {
  auto neverStarted = std::make_unique<TRecordingThread>(true, FRecord);
  EXPECT_TRUE(FinishesWithin([t = std::move(neverStarted)]() mutable { t.reset(); }));
  EXPECT_EQ(FRecord->GetLog(), "");

  auto parked = std::make_unique<TRecordingThread>(false, FRecord);
  ASSERT_TRUE(RunsAtLeast(1));
  parked->Stop();
  ASSERT_TRUE(LogBecomes("BRA"));
  EXPECT_TRUE(FinishesWithin([t = std::move(parked)]() mutable { t.reset(); }));
  EXPECT_EQ(FRecord->GetLog(), "BRA");

  auto running = std::make_unique<TRecordingThread>(false, FRecord);
  ASSERT_TRUE(LogBecomes("BRABR"));
  EXPECT_TRUE(FinishesWithin([t = std::move(running)]() mutable { t.reset(); }));
  EXPECT_EQ(FRecord->GetLog(), "BRABRA");  // the ending period still gets its AfterRun
}

TEST_F(ThreadTest, TerminateAndWaitForReturnsTheExitCode) {
  FRecord->AfterRunReturnValue = 7;
  TRecordingThread thread(false, FRecord);
  ASSERT_TRUE(RunsAtLeast(1));

  EXPECT_EQ(thread.TerminateAndWaitFor(), 7);
  EXPECT_TRUE(thread.Finished());
  EXPECT_TRUE(thread.Stopped());
  EXPECT_EQ(FRecord->GetLog(), "BRA");

  TRecordingThread neverStarted(true, std::make_shared<TRecord>());
  EXPECT_TRUE(FinishesWithin([&] { neverStarted.TerminateAndWaitFor(); }));
}

TEST_F(ThreadTest, TerminateAndWaitForRefusesFreeOnTerminateThreads) {
  TRecordingThread thread(false, FRecord);
  EXPECT_FALSE(thread.GetFreeOnTerminate());
  thread.SetFreeOnTerminate(true);
  ASSERT_TRUE(RunsAtLeast(1));

  try {
    thread.TerminateAndWaitFor();
    FAIL() << "no exception";
  } catch (const EMQException& e) {
    EXPECT_STREQ(e.what(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  EXPECT_FALSE(thread.Terminated());
  const int runs = FRecord->GetRuns();
  EXPECT_TRUE(RunsAtLeast(runs + 2));  // still running
}

TEST_F(ThreadTest, DestructionOnTheWorkerItselfDetachesAndLeavesTheObjectAlone) {
  std::unique_ptr<TRecordingThread> owner;
  FRecord->RunHook = [&owner] { owner.reset(); };
  owner = std::make_unique<TRecordingThread>(true, FRecord);
  owner->Start();

  ASSERT_TRUE(WaitFor([&] { return FRecord->IsDestroyed(); }));
  {
    std::lock_guard lock(FRecord->Lock);
    ASSERT_EQ(FRecord->BeforeRunThreads.size(), 1u);
    EXPECT_EQ(FRecord->DestroyedOn, FRecord->BeforeRunThreads[0]);
  }
  // The worker goes on to its end without calling AfterRun on the destroyed object.
  EXPECT_FALSE(WaitFor([&] { return FRecord->GetLog() != "BR"; }, 50ms)) << FRecord->GetLog();
}

}  // namespace
}  // namespace korvan
