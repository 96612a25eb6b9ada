// The TCP adapter against the scripted loopback broker: exact bytes, time-outs and misbehaving
// peers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "korvan/adapters/KRCommAdapterIndy.h"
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
using test::ErrorText;
using test::Nul;
using test::Script;
using test::ScriptedBroker;
using test::TRecordingAdapter;

// Reads the steady clock, which never jumps back, and keeps fractions, so a bound such as 19.5 ms
// can be tested without rounding.
double Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// ---------------------------------------------------------------------------------------------
// Settings and checks that need no connection

TEST(CommAdapter, OptionsAreSplitFromTheUrlAndLookedUpIgnoringCase) {
  TKRCommAdapterIndy adapter;
  adapter.SetBrokerURI(CreateURI("stomp://127.0.0.1:1?a=1&b=2", 61613));
  EXPECT_EQ(adapter.GetOption("a"), "1");
  EXPECT_EQ(adapter.GetOption("B"), "2");
  EXPECT_EQ(adapter.GetOption("c"), "");

  // A blank ends an entry just as '&' does: "a=x y" gives a the value "x", not "x y". Looking up
  // the leftover y gives the same empty string as an option that is absent.
  adapter.SetBrokerURI(CreateURI("stomp://127.0.0.1:1?a=x y", 61613));
  EXPECT_EQ(adapter.GetOption("a"), "x");
  EXPECT_EQ(adapter.GetOption("y"), "") << "an entry without '=' has no name";
}

// A port that is no number, or none TCP has, is the URL's mistake and says so; a failover URL
// carries its ports in its members.
TEST(CommAdapter, APortThatIsNoPortNumberIsAConfigurationError) {
  TKRCommAdapterIndy adapter;
  // 65536 is one above the largest 16-bit port, and 0 is a number but no port to connect to. "+1"
  // and " 1" are in the list because lenient conversions such as strtol accept a sign or leading
  // blanks; here the text must be digits only.
  for (const char* port : {"notanumber", "65536", "0", "", "+1", " 1"}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(ErrorText<EConfigurationException>([&] {
                adapter.SetBrokerURI(std::make_shared<TKRURI>(std::string("stomp://h:") + port));
              }),
              Format(SInvalidBrokerPort, port));
  }
  EXPECT_EQ(BrokerPortNumber("65535"), 65535);
  // The range applies to the value, not to the number of digits: eight characters with leading
  // zeros still give 61613.
  EXPECT_EQ(BrokerPortNumber("00061613"), 61613);
  EXPECT_NO_THROW(adapter.SetBrokerURI(CreateURI("failover:(stomp://h:1)", 61613)));
}

// Unlike option names, protocol names are compared case-sensitively. In a failover URL the text
// before the first "://" is "failover:(stomp", so that prefix has to be accepted as part of the
// name.
TEST(CommAdapter, SupportsStompAndStompOverTlsExactly) {
  const TKRCommAdapterIndy adapter;
  EXPECT_TRUE(adapter.SupportsProtocol("stomp"));
  EXPECT_TRUE(adapter.SupportsProtocol("failover:(stomp"));
  EXPECT_TRUE(adapter.SupportsProtocol("stomp+ssl"));
  EXPECT_TRUE(adapter.SupportsProtocol("failover:(stomp+ssl"));
  EXPECT_FALSE(adapter.SupportsProtocol("STOMP"));
  EXPECT_FALSE(adapter.SupportsProtocol("stomp+SSL"));
  EXPECT_FALSE(adapter.SupportsProtocol("ssl"));
}

TEST(CommAdapter, RequireVersionPerVersion) {
  struct Case {
    TStompVersion held, required;
    const char* error;  // nullptr: passes
  };
  // The error names the version that is required, not the one held: held 1 (STOMP 1.0) with
  // required 3 gives SStomp12Required. The last row pins a difference between the two methods: for
  // 4, RequireVersion raises nothing, while SupportsVersion compares the numbers and answers
  // false.
  const Case cases[] = {
      {1, 1, nullptr},          {1, 2, SStomp11Required}, {1, 3, SStomp12Required}, {2, 2, nullptr},
      {2, 3, SStomp12Required}, {3, 2, nullptr},          {3, 3, nullptr},          {1, 4, nullptr},
  };
  TKRCommAdapterIndy adapter;
  for (const Case& c : cases) {
    adapter.SetStompVersion(c.held);
    // A call that returns normally yields the text "<no exception>", which is why rows with a
    // nullptr error are compared with it below.
    const std::string text = ErrorText<EKRStompError>([&] { adapter.RequireVersion(c.required); });
    EXPECT_EQ(text, c.error ? c.error : "<no exception>") << int(c.held) << "/" << int(c.required);
    EXPECT_EQ(adapter.SupportsVersion(c.required), c.held >= c.required);
  }
  // 0 means that no version is set. Storing it is allowed; it is the read that asserts, so code
  // must not ask for the version before one is known.
  adapter.SetStompVersion(0);
  EXPECT_THROW((void)adapter.GetStompVersion(), EAssertionFailed);
}

TEST(CommAdapter, HeartbeatChecksRefuseWithoutNegotiatedIntervals) {
  // A fresh adapter has neither intervals nor a connection. Both calls below complain about the
  // interval, so they check it without asking for a connection first, unlike ReceiveHeartbeat
  // further down.
  TKRCommAdapterIndy adapter;
  EXPECT_EQ(ErrorText<EKRStompError>([&] { adapter.SendHeartbeat(); }),
            SServerDoesNotExpectHeartbeats);
  EXPECT_EQ(ErrorText<EKRStompError>([&] { adapter.CheckHeartbeat(); }),
            SServerDoesNotSendHeartbeats);
  // The time-out is checked before anything else, then the connection, then the interval.
  EXPECT_EQ(ErrorText<EMQException>([&] { adapter.ReceiveHeartbeat(0); }),
            STimeoutMustBeGreaterThanZero);
  EXPECT_EQ(ErrorText<EMQException>([&] { adapter.ReceiveHeartbeat(100); }),
            STransportNotConnected);
}

TEST(CommAdapter, CheckHeartbeatAllowsTwiceTheIntervalThenReportsTooLate) {
  // The tick counter starts just before its wrap, which must not matter.
  uint32_t now = 0xFFFFFF00U;
  TKRCommAdapterIndy adapter;
  // The lambda holds a reference to now, so the test moves the adapter's time by changing the
  // variable and needs no sleeping.
  adapter.SetClock([&now] { return now; });
  adapter.SetIncomingHeartbeat(200);
  adapter.HeartbeatReceived();
  EXPECT_NO_THROW(adapter.CheckHeartbeat());
  // The start value lies 256 ticks before the wrap, so adding 400 leaves now at 144. Only an
  // unsigned difference still gives 400 elapsed; comparing now with a stored deadline would go
  // wrong here.
  now += 400;  // exactly twice the interval is still in time
  EXPECT_NO_THROW(adapter.CheckHeartbeat());
  // 401 ticks is the first value beyond 2 * 200.
  now += 1;
  EXPECT_EQ(ErrorText<EKRStompServerHeartbeatMissing>([&] { adapter.CheckHeartbeat(); }),
            SHeartbeatTooLate);
  // A missed heart-beat is not remembered: the next one restarts the full allowance, and the same
  // check passes again.
  adapter.HeartbeatReceived();
  EXPECT_NO_THROW(adapter.CheckHeartbeat());
}

TEST(CommAdapter, StartListeningWithoutReceiveThreadNamesTheClass) {
  // The abstract adapter has no receive thread of its own; a minimal subclass shows the error.
  class TNoThreadAdapter final : public TKRAbstractCommAdapterMQ {
   public:
    // The stubs only make the class concrete. StartListening is inherited, so the error asserted
    // below comes from the base class.
    void Connect() override {}
    void Disconnect() override {}
    void Receive() override {}
    void ReadOneMessage(int32_t, bool) override {}
    bool TryReadOneMessage(int32_t, int32_t, const std::function<bool()>&) override {
      return false;
    }
    void ReceiveNoWait() override {}
    void Send(std::string_view, int32_t) override {}
    uint64_t Post(std::string_view) override { return 0; }
    uint64_t Flush() override { return 0; }
    // The expected message carries this name, so the error tells which subclass has no receive
    // thread.
    std::string GetAdapterClassName() const override { return "TNoThreadAdapter"; }

   protected:
    void ReadHeartbeatLine(int32_t) override {}
    bool TransportOpen() const override { return false; }
    void CloseTransport() noexcept override {}
    std::string_view InputBytes() override { return {}; }
    void ConsumeInput(std::size_t) override {}
    bool ReceiveInput(TDeadline&) override { return false; }
    int32_t DefaultMaxLineLength() const override { return 0; }
  } adapter;
  EXPECT_EQ(ErrorText<EIllegalStateException>([&] { adapter.StartListening(); }),
            Format(SNoReceiveThread, "TNoThreadAdapter"));
  EXPECT_FALSE(adapter.IsListening());
}

// ---------------------------------------------------------------------------------------------
// Connecting

TEST(CommAdapterConnect, SendsConnectFromTheEventAndDeliversConnected) {
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected("1.2", "0,0").Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();

  EXPECT_TRUE(rec.Adapter->IsConnected());
  // CONNECTED is itself recorded as a delivered frame. Counts in the later tests therefore start
  // at 1, and the first message read makes 2.
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.Last()->GetCommand(), "CONNECTED");
  EXPECT_EQ(rec.Last()->GetHeader("version"), "1.2");
  // Connect reads the answer and delivers it on the caller's own thread, before it returns.
  EXPECT_EQ(rec.Delivered()[0].Thread, std::this_thread::get_id());
  ASSERT_TRUE(broker.WaitForFrames(1));
  EXPECT_EQ(broker.Frames()[0], test::ConnectFrame);

  // The address offered below is the one already in use, so both refusals come from the adapter's
  // state and not from a bad URL.
  EXPECT_EQ(ErrorText<EMQException>([&] { rec.Adapter->Connect(); }), STransportAlreadyConnected);
  EXPECT_EQ(
      ErrorText<EMQException>([&] { rec.Adapter->SetBrokerURI(CreateURI(broker.Url(), 61613)); }),
      STransportAlreadyConnected);

  rec.Adapter->Disconnect();
  // IsConnected stays true after Disconnect and so cannot tell whether the socket is still open.
  // The proof of the close is what the broker sees, checked next.
  EXPECT_TRUE(rec.Adapter->IsConnected()) << "an adapter serves one connection only";
  EXPECT_TRUE(broker.WaitForClientClose());
  EXPECT_EQ(broker.Errors(), "");
}

TEST(CommAdapterConnect, BrokerThatNeverAnswersFailsAfterTheConnectWaitAndIsClosed) {
  ScriptedBroker broker(Script().Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->SetUseConnectTimeout(true);
  rec.Adapter->SetConnectTimeout(300);

  const auto start = std::chrono::steady_clock::now();
  // The adapter's own text, then where nobody answered within which wait.
  EXPECT_EQ(
      ErrorText<EMQException>([&] { rec.Adapter->Connect(); }),
      std::string(SReadOneMessageNoData) +
          Format(SNoBrokerAnswered, ("127.0.0.1:" + std::to_string(broker.Port())).c_str(), 300));
  const double elapsed = Milliseconds(start);
  // The lower bound leaves 10 ms for timer rounding below the 300 ms wait; the upper one is wide
  // so that a busy machine does not fail the test.
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 3000);
  EXPECT_FALSE(rec.Adapter->IsConnected());
  EXPECT_TRUE(broker.WaitForClientClose()) << "the socket is closed after the failed wait";
}

TEST(CommAdapterConnect, RefusedPortRaisesTheSocketErrorAndMayBeRetried) {
  const uint16_t port = test::UnusedLoopbackPort();
  TRecordingAdapter rec("stomp://127.0.0.1:" + std::to_string(port));
  EXPECT_THROW(rec.Adapter->Connect(), ESocketError);
  EXPECT_FALSE(rec.Adapter->IsConnected());

  // A Connect that failed does not use the adapter up: the same object takes a new URL and
  // connects, whereas after a successful Connect the URL can no longer be changed.
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Hold());
  rec.Adapter->SetBrokerURI(CreateURI(broker.Url(), 61613));
  EXPECT_NO_THROW(rec.Adapter->Connect());
  EXPECT_TRUE(rec.Adapter->IsConnected());
}

// The descriptor of this process's socket connected to Port on loopback: the client's side of
// a connection to the scripted broker (the broker's own sockets have Port as their local port).
int ClientSocketTo(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in address{};
    // Set afresh for each descriptor, because getpeername overwrites it with the size of the
    // address it found.
    socklen_t length = sizeof address;
    // getpeername fails for numbers that are closed, are not sockets or have no peer, so probing
    // them all is harmless. The family is checked before the port because sin_port has meaning
    // only for IPv4, and the port is stored in network byte order.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(CommAdapterConnect, TcpNoDelayFollowsTheUrlOption) {
  // No delay is the default: a URL without the option behaves like "true", and only an explicit
  // "false" turns it off.
  const struct {
    const char* Options;
    bool NoDelay;
  } cases[] = {{"", true}, {"?tcp.no_delay=true", true}, {"?tcp.no_delay=false", false}};
  for (const auto& [options, noDelay] : cases) {
    SCOPED_TRACE(options);
    ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Hold());
    TRecordingAdapter rec(broker.Url() + options);
    rec.Adapter->Connect();
    const int socket = ClientSocketTo(broker.Port());
    ASSERT_GE(socket, 0);
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    // The system promises only zero or non-zero for a boolean socket option, so the value is not
    // compared with 1.
    EXPECT_EQ(value != 0, noDelay);
    rec.Adapter->Disconnect();
    EXPECT_TRUE(broker.WaitForClientClose());
  }
}

// ---------------------------------------------------------------------------------------------
// Reading frames

// One connection, one script: CONNECT answered, then the given bytes. The adapter is connected
// and has delivered CONNECTED when this returns.
struct TConnectedPair {
  explicit TConnectedPair(const std::string& afterConnected, int32_t incomingHeartbeat = 0)
      : Broker(Script().ExpectFrame("CONNECT").Connected().Send(afterConnected).Hold()),
        Rec(Broker.Url()) {
    Rec.Adapter->Connect();
    Rec.Adapter->SetIncomingHeartbeat(incomingHeartbeat);
  }
  // Broker must stay declared before Rec: members are initialised in declaration order, and Rec is
  // built from Broker's URL. Destruction runs the other way, so the adapter goes before the broker
  // it talks to.
  ScriptedBroker Broker;
  TRecordingAdapter Rec;
};

TEST(CommAdapterRead, CrLfLinesAreReadWithoutTheirCr) {
  // TKRStompFrameParser leaves the CR out of each line's length, so the line holding only a CR
  // counts as the empty line that ends the header. Having seen a CR, it gives the decoder a
  // cleaned copy of the header; the body bytes are not touched by this.
  TConnectedPair pair("MESSAGE\r\ndestination:/queue/a\r\nmessage-id:7\r\n\r\nhi" + Nul + "\n");
  pair.Rec.Adapter->ReadOneMessage(2000, true);
  ASSERT_EQ(pair.Rec.Count(), 2u);
  const auto frame = pair.Rec.Last();
  EXPECT_EQ(frame->GetCommand(), "MESSAGE");
  EXPECT_EQ(frame->GetHeader("destination"), "/queue/a");
  EXPECT_EQ(frame->GetHeader("message-id"), "7");
  EXPECT_EQ(frame->GetBody(), "hi");
}

TEST(CommAdapterRead, BodiesWithAndWithoutContentLength) {
  struct Case {
    const char* name;
    std::string wire;
    std::string body;
  };
  // The length is given because the first byte is NUL: without it the string would be built empty.
  const std::string raw3 = std::string("\x00\x01\x02", 3);
  // raw3 starts with NUL, so only counting can find its end. A content-length of 0 is handled like
  // an absent one, and the body then runs to the first NUL. The lone byte FF becomes U+FFFD, which
  // is EF BF BD in UTF-8. The literals are split before "b" because b is a hex digit and would
  // otherwise join the escape.
  const Case cases[] = {
      {"counted bytes", "MESSAGE\ncontent-length:3\n\n" + raw3 + Nul + "\n", raw3},
      {"counted zero bytes reads to the NUL", "MESSAGE\ncontent-length:0\n\n" + Nul + "\n", ""},
      {"uncounted UTF-8", "MESSAGE\n\nh\xC3\xA9" + Nul + "\n", "h\xC3\xA9"},
      {"uncounted empty", "RECEIPT\nreceipt-id:1\n\n" + Nul + "\n", ""},
      {"uncounted invalid UTF-8 is replaced",
       "MESSAGE\n\na\xFF"
       "b" +
           Nul + "\n",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) {
    TConnectedPair pair(c.wire);
    pair.Rec.Adapter->ReadOneMessage(2000, true);
    ASSERT_EQ(pair.Rec.Count(), 2u) << c.name;
    EXPECT_EQ(pair.Rec.Last()->GetBody(), c.body) << c.name;
  }
}

TEST(CommAdapterRead, FramesSplitAcrossReadsAndHeartbeatsBetweenThem) {
  const std::string frame = BuildFrame("MESSAGE", {{"destination", "/topic/x"}}, "payload");
  ScriptedBroker broker(Script()
                            .ExpectFrame("CONNECT")
                            .Connected()
                            .Send("\n\n\n")
                            .SendSlowly(frame, 4, 5ms)
                            .Send("\r\n" + frame)
                            .Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  // An interval of 10 ms allows only 20 ms of silence, so the check at the end depends on recent
  // input having renewed the time.
  rec.Adapter->SetIncomingHeartbeat(10);

  rec.Adapter->ReadOneMessage(3000, true);
  rec.Adapter->ReadOneMessage(3000, true);
  ASSERT_EQ(rec.Count(), 3u);
  // A heart-beat EOL must not surface as a frame with an empty command.
  for (const auto& d : rec.Delivered()) EXPECT_NE(d.Frame->GetCommand(), "");
  EXPECT_EQ(rec.Last()->GetBody(), "payload");
  // The heart-beat EOLs refreshed the time of the last sign of life.
  EXPECT_NO_THROW(rec.Adapter->CheckHeartbeat());
}

TEST(CommAdapterRead, TrailingBytesAreChecked) {
  struct Case {
    std::string wire;
    std::string error;
  };
  // In the first row five bytes are counted off, and "A" (65) stands where the NUL (0) is due. In
  // the second a CR (13) follows the NUL: a CR is tolerated before the LF of header lines and
  // heart-beats, but not in the trailer. In the third the length is refused right after the header
  // is decoded, before any body is looked for.
  const Case cases[] = {
      {"MESSAGE\ncontent-length:5\n\nhelloA\n", Format(SInvalidTrailingEndSep, 65, 0)},
      {"MESSAGE\n\nhello" + Nul + "\r\n", Format(SInvalidTrailingLineSep, 13, 10)},
      {"MESSAGE\ncontent-length:-5\n\nhello" + Nul + "\n", Format(SInvalidContentLength, -5)},
  };
  for (const Case& c : cases) {
    // Each case needs its own connection, since after such an error the position in the stream is
    // lost.
    TConnectedPair pair(c.wire);
    EXPECT_EQ(ErrorText<EKRStompError>([&] { pair.Rec.Adapter->ReadOneMessage(2000, false); }),
              c.error);
    EXPECT_EQ(pair.Rec.Count(), 1u) << "nothing but CONNECTED was delivered";
  }
}

TEST(CommAdapterRead, DecoderErrorsReachTheCaller) {
  TConnectedPair pair("SEND\n\n" + Nul + "\n");
  const std::string text =
      ErrorText<EKRStompError>([&] { pair.Rec.Adapter->ReadOneMessage(2000, false); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // message may go on after it.
  EXPECT_EQ(text.rfind(std::string(SUnknownFrameType) + "83\r\n", 0), 0u) << text;
}

TEST(CommAdapterRead, StalledHeaderTimesOutWithTheHeaderSoFar) {
  // Both lines are complete but the empty line is missing, so the parser stays in its Headers
  // phase, and HeaderSoFar yields all 16 bytes sent.
  TConnectedPair pair("MESSAGE\nfoo:bar\n");
  const auto start = std::chrono::steady_clock::now();
  // The 1000 ms passed in do not limit a frame that has begun: the error names 5000, and the
  // elapsed time below confirms that longer wait.
  EXPECT_EQ(ErrorText<EKRStompError>([&] { pair.Rec.Adapter->ReadOneMessage(1000, false); }),
            Format(STimedOutInsideFrameHeader, 5000, "MESSAGE\nfoo:bar\n"));
  EXPECT_GE(Milliseconds(start), 4900);
}

TEST(CommAdapterRead, StalledBodiesTimeOut) {
  {
    // Only 3 of 10 counted bytes came. With a known length the parser is in its Trailer phase,
    // which has a different time-out text from the uncounted body below, where it is still looking
    // for the NUL.
    TConnectedPair pair("MESSAGE\ncontent-length:10\n\nabc");
    EXPECT_EQ(ErrorText<EKRStompError>([&] { pair.Rec.Adapter->ReadOneMessage(1000, false); }),
              Format(STimedOutInsideFrame, SReadTimedOut));
  }
  {
    TConnectedPair pair("MESSAGE\n\nabc");
    EXPECT_EQ(ErrorText<EKRStompError>([&] { pair.Rec.Adapter->ReadOneMessage(1000, false); }),
              Format(STimedOutInsideFrameBody, 5000));
  }
}

long MaxResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux this is in kilobytes, and it is a peak that never falls, so a test can only compare
  // its growth between two readings.
  return usage.ru_maxrss;
}

TEST(CommAdapterRead, HostileContentLengthCostsOnlyTheBytesThatCame) {
  // Within the frame size limit the length is believed, but memory follows the bytes that came.
  TConnectedPair pair("MESSAGE\ncontent-length:120000000\n\n0123456789");
  const long before = MaxResidentKilobytes();
  EXPECT_EQ(ErrorText<EKRStompError>([&] { pair.Rec.Adapter->ReadOneMessage(1000, false); }),
            Format(STimedOutInsideFrame, SReadTimedOut));
  // Filling a buffer of the announced size would add about 117,000 KB; the bound is 16,384 KB, far
  // above the ten body bytes that came.
  EXPECT_LT(MaxResidentKilobytes() - before, 16 * 1024) << "no 120 MB buffer was reserved";
}

TEST(CommAdapterRead, ShortWaitsAreAtLeastTwentyMilliseconds) {
  TConnectedPair pair("");
  auto start = std::chrono::steady_clock::now();
  // The 5 ms asked for are raised to 20; the bound of 19.5 leaves room for timer rounding. When
  // nothing arrives, this call returns without an error and without a delivery.
  pair.Rec.Adapter->ReadOneMessage(5, false);
  EXPECT_GE(Milliseconds(start), 19.5);
  EXPECT_EQ(pair.Rec.Count(), 1u);

  // The quickest of a few calls, so one hiccup of a busy machine does not decide.
  double quickest = 1e9;
  for (int i = 0; i < 3; ++i) {
    start = std::chrono::steady_clock::now();
    pair.Rec.Adapter->ReceiveNoWait();
    quickest = std::min(quickest, Milliseconds(start));
  }
  // 15 lies below the 20 ms minimum, so this fails if ReceiveNoWait ever goes through the same
  // shortest wait.
  EXPECT_LT(quickest, 15) << "ReceiveNoWait returns at once when nothing came";
  EXPECT_EQ(pair.Rec.Count(), 1u);
}

TEST(CommAdapterRead, ReceiveWaitsForTheNextFrameAndReceiveNoWaitTakesBufferedOnes) {
  const std::string frame = BuildFrame("MESSAGE", {{"n", "1"}}, "a");
  ScriptedBroker broker(
      Script().ExpectFrame("CONNECT").Connected().Pause(100ms).Send(frame + frame).Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  // The broker pauses before sending, so Receive has to wait. It then stops after one frame
  // although two were sent together; the second is left for ReceiveNoWait.
  rec.Adapter->Receive();
  ASSERT_EQ(rec.Count(), 2u);
  ASSERT_TRUE(test::WaitFor([&] {
    // Polled, because ReceiveNoWait does not wait for bytes that are still on their way.
    rec.Adapter->ReceiveNoWait();
    return rec.Count() == 3u;
  }));
}

TEST(CommAdapterRead, ReceiveRaisesWhenThePeerHasClosed) {
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Close());
  TRecordingAdapter rec(broker.Url());
  // The answer precedes the close, so Connect succeeds and the closed connection shows only in the
  // next read.
  rec.Adapter->Connect();
  EXPECT_THROW(rec.Adapter->Receive(), EConnClosedGracefully);
}

TEST(CommAdapterRead, HeartbeatLines) {
  TConnectedPair pair("\r\n" + BuildFrame("MESSAGE", {{"n", "1"}}, "body 1"), 1000);
  EXPECT_TRUE(pair.Rec.Adapter->ReceiveHeartbeat(2000));
  // The line is reported without being consumed.
  EXPECT_EQ(ErrorText<EKRStompError>([&] { pair.Rec.Adapter->ReceiveHeartbeat(2000); }),
            Format(SUnexpectedLineReceived, "MESSAGE"));
  // The frame that began is left whole for the next frame read.
  pair.Rec.Adapter->ReadOneMessage(1000, true);
  ASSERT_EQ(pair.Rec.Count(), 2u);
  EXPECT_EQ(pair.Rec.Last()->GetBody(), "body 1");
  // Silence is an ordinary result here and gives false; only a line that is no heart-beat raises.
  EXPECT_FALSE(pair.Rec.Adapter->ReceiveHeartbeat(50)) << "nothing came within 50 ms";
}

TEST(CommAdapterRead, SendWritesTheBytesAndAHeartbeatIsOneLf) {
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Hold());
  TRecordingAdapter rec(broker.Url());
  rec.Adapter->Connect();
  // SendHeartbeat refuses to run until an outgoing interval has been set.
  rec.Adapter->SetOutgoingHeartbeat(1000);
  rec.Adapter->SendHeartbeat();
  const std::string send = BuildFrame("SEND", {{"destination", "/queue/a"}}, "x");
  rec.Adapter->Send(send.substr(0, send.size() - 1), 3000);
  ASSERT_TRUE(broker.WaitForFrames(2));
  // Index 0 holds CONNECT. The heart-beat LF sent just before SEND is counted on its own and must
  // not turn up at the front of this frame.
  EXPECT_EQ(broker.Frames()[1], send.substr(0, send.size() - 1));
  EXPECT_EQ(broker.HeartbeatCount(), 1u);
}

}  // namespace
}  // namespace korvan
