// The adapter against brokers that lie, flood, stall and send garbage: every error inside a frame
// ends the connection, memory follows what the application consumes, and limits hold.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "tests/adapters/CommAdapterTestSupport.h"
#include "tests/support/ErrorText.h"
#include "tests/support/ScriptedBroker.h"
#include "tests/support/WaitFor.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using test::BuildFrame;
using test::Connection;
using test::ErrorText;
using test::Nul;
using test::Script;
using test::ScriptedBroker;
using test::TRecordingAdapter;

const std::string ValidMessage = BuildFrame("MESSAGE", {{"destination", "/queue/a"}}, "valid");

// After a malformed frame the stream is misaligned: what follows must never be taken for a
// frame, least of all a MESSAGE hidden in the body of a frame that could not be read.
TEST(HostileBroker, ErrorInsideAFrameClosesTheConnectionAndNothingAfterItIsDelivered) {
  struct Case {
    const char* name;
    std::string bad;
  };
  const Case cases[] = {
      {"undefined escape", "MESSAGE\nx:a\\tb\n\n" + Nul + "\n"},
      {"header line without colon", "MESSAGE\nnocolon\n\n" + Nul + "\n"},
      {"empty header name", "MESSAGE\n:v\n\n" + Nul + "\n"},
      {"wrong END_SEP", "MESSAGE\ncontent-length:2\n\nabc" + Nul + "\n"},
      {"wrong LINE_SEP", "MESSAGE\n\nabc" + Nul + "X"},
      {"unknown command hiding a MESSAGE in its body", "SEND\n\n" + ValidMessage + Nul + "\n"},
      {"line over the maximum", "MESSAGE\nx:" + std::string(20000, 'y') + "\n\n" + Nul + "\n"},
      {"negative content-length", "MESSAGE\ncontent-length:-1\n\n" + Nul + "\n"},
  };
  for (const Case& c : cases) {
    ScriptedBroker broker(
        Script().ExpectFrame("CONNECT").Connected().Send(c.bad + ValidMessage).Hold());
    TRecordingAdapter rec(broker.Url());
    rec.Adapter->Connect();
    rec.Adapter->SetStompVersion(3);
    rec.Adapter->StartListening();
    EXPECT_TRUE(broker.WaitForClientClose()) << c.name;
    EXPECT_TRUE(test::WaitFor([&] { return !rec.Adapter->IsListening(); })) << c.name;
    EXPECT_EQ(rec.Count(), 1u) << c.name << ": only CONNECTED was delivered";
    EXPECT_FALSE(rec.Adapter->IsConnected()) << c.name;
  }
}

TEST(HostileBroker, AReaderOfItsOwnGetsTheErrorAndThenTheClosedConnection) {
  ScriptedBroker broker(Script()
                            .ExpectFrame("CONNECT")
                            .Connected()
                            .Send("MESSAGE\ncontent-length:1\n\nab" + Nul + "\n" + ValidMessage)
                            .Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  EXPECT_EQ(ErrorText<EKRStompError>([&] { rec.Adapter->ReadOneMessage(1000, false); }),
            Format(SInvalidTrailingEndSep, 'b', 0));
  EXPECT_THROW(rec.Adapter->ReadOneMessage(1000, false), EConnClosedGracefully);
  EXPECT_EQ(rec.Count(), 1u);
}

// The header count, frame size and line length limits run as one table over TCP and TLS:
// TlsTransport.FrameAndHeaderCapsHoldAlike.

TEST(HostileBroker, AMillionHeadersAreRefusedWithoutReadingThemAll) {
  std::atomic<bool> refused{false};
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Do([&](Connection& c) {
    c.Send("MESSAGE\n");
    const std::string block = [] {
      std::string lines;
      for (int i = 0; i < 1000; ++i) lines += "header-name:header-value\n";
      return lines;
    }();
    // A thousand blocks of a thousand headers, unless the client gave up long before.
    for (int i = 0; i < 1000 && !refused && !c.ClientClosed(); ++i) c.Send(block);
  }));
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorText<EKRStompError>([&] { rec.Adapter->ReadOneMessage(2000, false); }),
            Format(STooManyHeaders, 10000));
  refused = true;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "linear, and stopped at the limit";
}

// A broker writing faster than the listener consumes must be held back by TCP, not buffered by
// the client: what the broker manages to write stays within what the listener took plus what the
// kernel's socket buffers hold (a few MiB on loopback). Reading ahead of the listener, the client
// would let the broker write on without limit.
TEST(HostileBroker, FloodAtASlowListenerIsHeldBackByTcp) {
  constexpr std::size_t BodySize = 16 * 1024;
  constexpr int FloodFrames = 8192;  // 128 MiB offered
  constexpr int Taken = 800;
  const std::string frame = BuildFrame(
      "MESSAGE", {{"destination", "/queue/flood"}, {"content-length", std::to_string(BodySize)}},
      std::string(BodySize, 'f'));
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Do([&](Connection& c) {
    for (int i = 0; i < FloodFrames && !done; ++i) {
      c.Send(frame);
      ++written;
    }
  }));
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  std::atomic<int> delivered{0};
  rec.Adapter->SetOnFrame([&](const std::shared_ptr<IStompFrame>&) {
    ++delivered;
    std::this_thread::sleep_for(1ms);
  });
  rec.Adapter->StartListening();
  ASSERT_TRUE(test::WaitFor([&] { return delivered >= Taken; }, 30s));
  const int ahead = written - delivered;
  done = true;
  rec.Adapter->Disconnect();
  // 1024 frames are 16 MiB, more than loopback's socket buffers hold on both sides together.
  RecordProperty("frames_ahead", ahead);
  EXPECT_LT(ahead, 1024) << "the broker wrote " << ahead << " frames ahead of the listener";
}

TEST(HostileBroker, StopListeningReturnsOnceTheThreadNoLongerReads) {
  const std::string one = BuildFrame("MESSAGE", {{"destination", "/queue/a"}}, "m");
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Do([&](Connection& c) {
    for (int i = 0; i < 200 && !c.ClientClosed(); ++i) {
      c.Send(one);
      c.Pause(5ms);
    }
  }));
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  rec.Adapter->StartListening();
  ASSERT_TRUE(test::WaitFor([&] { return rec.Count() >= 5u; }));
  rec.Adapter->StopListening();
  EXPECT_FALSE(rec.Adapter->IsListening());
  const std::size_t seen = rec.Count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Count(), seen) << "nothing was read after StopListening returned";
  // What came meanwhile waits in order for the next reader.
  rec.Adapter->ReadOneMessage(1000, true);
  EXPECT_EQ(rec.Count(), seen + 1);
  rec.Adapter->StartListening();
  EXPECT_TRUE(test::WaitFor([&] { return rec.Count() > seen + 5; }));
}

TEST(HostileBroker, DrippingBrokerCannotStretchTheConnectTimeout) {
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Do([](Connection& c) {
    c.Send("CONNECTED\n");
    for (int i = 0; i < 20 && !c.ClientClosed(); ++i) {
      c.Pause(300ms);
      c.Send("header" + std::to_string(i) + ":value\n");
    }
  }));
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->SetConnectTimeout(1000);
  rec.Adapter->SetUseConnectTimeout(true);
  const auto start = std::chrono::steady_clock::now();
  const std::string text = ErrorText<EKRStompError>([&] { rec.Adapter->Connect(); });
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text.rfind("Timed out after ", 0), 0u) << text;
  EXPECT_NE(text.find(" ms inside the frame header: CONNECTED\nheader0:value\n"), std::string::npos)
      << text;
  EXPECT_LT(took, 3s) << "the whole handshake is bounded by the connect time-out";
  EXPECT_FALSE(rec.Adapter->IsConnected());
  EXPECT_TRUE(broker.WaitForClientClose());
}

TEST(HostileBroker, ConnectAnsweredByAnythingButConnectedFails) {
  for (const std::string command : {"MESSAGE", "RECEIPT"}) {
    ScriptedBroker broker(
        Script().ExpectFrame("CONNECT").SendFrame(command, {{"destination", "/queue/a"}}).Hold());
    TRecordingAdapter rec(broker.Url());
    EXPECT_EQ(ErrorText<EKRStompClientConnectError>([&] { rec.Adapter->Connect(); }),
              Format(SConnectedExpected, command.c_str()));
    EXPECT_EQ(rec.Count(), 0u) << command << " was not delivered";
    EXPECT_FALSE(rec.Adapter->IsConnected());
    EXPECT_TRUE(broker.WaitForClientClose()) << command;
  }
}

}  // namespace
}  // namespace korvan
