// The adapter's receive thread against the scripted loopback broker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "korvan/platform/KRSynchronize.h"
#include "tests/adapters/CommAdapterTestSupport.h"
#include "tests/support/ScriptedBroker.h"
#include "tests/support/WaitFor.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using test::BuildFrame;
using test::Script;
using test::ScriptedBroker;
using test::TRecordingAdapter;

std::string Message(const std::string& n) {
  return BuildFrame("MESSAGE", {{"destination", "/queue/a"}, {"n", n}}, "body " + n);
}

TEST(ReceiveThread, DeliversInItsOwnThreadWhenNoMessageLoopIsInstalled) {
  ASSERT_FALSE(HasMainThreadWaker());
  ScriptedBroker broker(
      Script().ExpectFrame("CONNECT").Connected().Pause(50ms).Send(Message("1")).Hold());
  TRecordingAdapter rec(broker.Url());
  EXPECT_TRUE(rec.Adapter->GetDispatchInReceiveThread());
  rec.Adapter->Connect();
  rec.Adapter->StartListening();
  EXPECT_TRUE(rec.Adapter->IsListening());

  ASSERT_TRUE(test::WaitFor([&] { return rec.Count() == 2u; }));
  const auto delivered = rec.Delivered();
  EXPECT_EQ(delivered[1].Frame->GetHeader("n"), "1");
  EXPECT_NE(delivered[1].Thread, std::this_thread::get_id());
}

TEST(ReceiveThread, DeliversInTheMainThreadWhenAMessageLoopIsInstalled) {
  std::atomic<int> wakes{0};
  SetMainThreadWaker([&] { ++wakes; });
  {
    ScriptedBroker broker(
        Script().ExpectFrame("CONNECT").Connected().Send(Message("1") + Message("2")).Hold());
    TRecordingAdapter rec(broker.Url());
    EXPECT_FALSE(rec.Adapter->GetDispatchInReceiveThread());
    rec.Adapter->Connect();
    rec.Adapter->StartListening();

    // This test's thread is the main thread: it serves the deliveries while it waits.
    ASSERT_TRUE(test::WaitFor([&] {
      CheckSynchronize(5);
      return rec.Count() == 3u;
    }));
    for (const auto& d : rec.Delivered()) EXPECT_EQ(d.Thread, std::this_thread::get_id());
    EXPECT_EQ(rec.Delivered()[2].Frame->GetHeader("n"), "2") << "frames keep their order";
    EXPECT_GE(wakes.load(), 2);
    // Destroying the adapter joins the thread from the main thread while it may be waiting for
    // a delivery; the join serves it, so this returns.
  }
  SetMainThreadWaker({});
}

// The main thread stops the thread while it waits for the main thread's delivery: stopping
// serves that delivery, so neither waits for the other.
TEST(ReceiveThread, StopListeningFromTheMainThreadServesThePendingDelivery) {
  std::atomic<int> wakes{0};
  SetMainThreadWaker([&] { ++wakes; });
  {
    ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Send(Message("1")).Hold());
    TRecordingAdapter rec(broker.Url());
    rec.Adapter->Connect();
    rec.Adapter->StartListening();
    ASSERT_TRUE(test::WaitFor([&] { return wakes > 0; })) << "a delivery waits for this thread";
    rec.Adapter->StopListening();
    EXPECT_FALSE(rec.Adapter->IsListening());
    EXPECT_EQ(rec.Count(), 2u);
  }
  SetMainThreadWaker({});
}

TEST(ReceiveThread, HandlerErrorsAreDroppedAndReadingGoesOn) {
  ScriptedBroker broker(
      Script().ExpectFrame("CONNECT").Connected().Send(Message("1") + Message("2")).Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  std::atomic<int> calls{0};
  std::atomic<bool> secondSeen{false};
  rec.Adapter->SetOnFrame([&](const std::shared_ptr<IStompFrame>& frame) {
    ++calls;
    if (frame->GetHeader("n") == "1") throw EMQException("listener failed");
    secondSeen = true;
  });
  rec.Adapter->StartListening();
  ASSERT_TRUE(test::WaitFor([&] { return secondSeen.load(); }));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(rec.Adapter->IsListening());
}

TEST(ReceiveThread, StopParksAndStartResumesWithTheSameThread) {
  std::atomic<bool> release{false};
  ScriptedBroker broker(Script()
                            .ExpectFrame("CONNECT")
                            .Connected()
                            .Send(Message("1"))
                            .Await([&] { return release.load(); })
                            .Send(Message("2"))
                            .Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  rec.Adapter->StartListening();
  ASSERT_TRUE(test::WaitFor([&] { return rec.Count() == 2u; }));

  rec.Adapter->StopListening();
  EXPECT_FALSE(rec.Adapter->IsListening());
  // The read in progress still finishes (it waits up to 200 ms for a frame start); only then
  // does the broker send, and the parked thread must not read it.
  std::this_thread::sleep_for(300ms);
  release = true;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Count(), 2u);

  rec.Adapter->StartListening();
  ASSERT_TRUE(test::WaitFor([&] { return rec.Count() == 3u; }));
  const auto delivered = rec.Delivered();
  EXPECT_EQ(delivered[2].Frame->GetHeader("n"), "2");
  EXPECT_EQ(delivered[2].Thread, delivered[1].Thread);
}

TEST(ReceiveThread, EndsWhenThePeerClosesAfterTheBufferedFrames) {
  // While bytes wait behind a delivered frame the socket is not asked whether the peer has
  // closed: the close must still be found once what was buffered has been read, whatever it is.
  struct Case {
    const char* name;
    std::string after;  // sent with the two frames, just before the close
  };
  const Case cases[] = {
      {"nothing", ""},
      {"heart-beats", "\n\r\n"},
      {"the start of a frame", "MESSAGE\ndestination:/queue/a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker(Script()
                              .ExpectFrame("CONNECT")
                              .Connected()
                              .Send(Message("1") + Message("2") + c.after)
                              .Close());
    TRecordingAdapter rec(broker.Url());
    rec.Adapter->Connect();
    rec.Adapter->StartListening();
    ASSERT_TRUE(test::WaitFor([&] { return !rec.Adapter->IsListening(); }));
    EXPECT_EQ(rec.Count(), 3u) << "both frames sent before the close were delivered";
    EXPECT_FALSE(rec.Adapter->IsConnected());
    rec.Adapter->StartListening();
    EXPECT_FALSE(rec.Adapter->IsListening()) << "a finished thread is not brought back";
  }
}

TEST(ReceiveThread, OverlongHeaderLineClosesTheConnectionAndEndsTheThread) {
  ScriptedBroker broker(Script()
                            .ExpectFrame("CONNECT")
                            .Connected()
                            .Pause(50ms)
                            .Send("MESSAGE\nx:" + std::string(300, 'y') + "\n\n")
                            .Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->SetMaxLineLength(100);
  rec.Adapter->Connect();
  rec.Adapter->StartListening();
  ASSERT_TRUE(test::WaitFor([&] { return !rec.Adapter->IsListening(); }));
  EXPECT_TRUE(broker.WaitForClientClose());
  EXPECT_EQ(rec.Count(), 1u);
}

TEST(ReceiveThread, DisconnectParksTheThreadAndClosesTheSocket) {
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  rec.Adapter->StartListening();
  rec.Adapter->Disconnect();
  EXPECT_FALSE(rec.Adapter->IsListening());
  EXPECT_TRUE(broker.WaitForClientClose());
}

// StartListening may replace the thread object while another thread asks IsListening (both are
// promised from any thread); ThreadSanitizer checks the two do not race.
TEST(ReceiveThread, IsListeningWhileAnotherThreadStartsAndStops) {
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread asker([&] {
    while (!stop) {
      if (rec.Adapter->IsListening()) ++seen;
    }
  });
  for (int i = 0; i < 20; ++i) {
    rec.Adapter->StartListening();
    rec.Adapter->StopListening();
  }
  rec.Adapter->StartListening();
  EXPECT_TRUE(test::WaitFor([&] { return seen > 0; }));
  stop = true;
  asker.join();
  EXPECT_TRUE(rec.Adapter->IsListening());
}

}  // namespace
}  // namespace korvan
