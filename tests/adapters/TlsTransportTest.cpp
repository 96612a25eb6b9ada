// The adapter over TLS against the scripted broker. Each case runs over plain TCP and over TLS
// and expects the same text, unless TLS itself makes the difference, which the case says: the
// connect time-out, the read time-outs inside a frame, heart-beats, a send that cannot go out
// and the frame limits behave alike. A TLS stream that ends inside a record is a closed
// connection that says so, a broker that requires a client certificate takes one, a close ends
// the stream with close_notify, and the wrong scheme for a port says which one to use.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRTcpClient.h"
#include "tests/adapters/CommAdapterTestSupport.h"
#include "tests/support/ErrorText.h"
#include "tests/support/ScriptedBroker.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/WaitFor.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::BrokerTls;
using test::BuildFrame;
using test::Connection;
using test::ErrorText;
using test::Nul;
using test::Script;
using test::ScriptedBroker;
using test::TestCertificates;
using test::TRecordingAdapter;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char NoException[] = "<no exception>";

// The text of whatever an action raises; NoException when it raises nothing.
template <typename Action>
std::string Raised(Action&& action) {
  return ErrorText<std::exception>(std::forward<Action>(action));
}

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

enum class Transport { Tcp, Tls };

class TlsTransport : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (!Tls()) return;
    if (!TlsAvailable()) GTEST_SKIP() << "built without OpenSSL";
    FCertificates = std::make_unique<TestCertificates>();
  }

  [[nodiscard]] bool Tls() const { return GetParam() == Transport::Tls; }

  // A broker that runs Script over the transport under test.
  std::unique_ptr<ScriptedBroker> Broker(Script script) const {
    if (!Tls()) return std::make_unique<ScriptedBroker>(std::move(script));
    return std::make_unique<ScriptedBroker>(
        std::move(script),
        BrokerTls{FCertificates->ServerCertificateFile(), FCertificates->ServerKeyFile(), {}});
  }

  // The URL of a broker on Port for the transport under test, trusting the test CA over TLS,
  // with Options ("name=value&...") after it.
  [[nodiscard]] std::string Url(uint16_t port, const std::string& options = {}) const {
    std::string url =
        (Tls() ? "stomp+ssl://127.0.0.1:" : "stomp://127.0.0.1:") + std::to_string(port);
    std::string query = Tls() ? "tls.ca_file=" + FCertificates->CAFile() : "";
    if (!options.empty()) query += (query.empty() ? "" : "&") + options;
    return query.empty() ? url : url + "?" + query;
  }

  std::unique_ptr<TestCertificates> FCertificates;
};

INSTANTIATE_TEST_SUITE_P(Transports, TlsTransport,
                         ::testing::Values(Transport::Tcp, Transport::Tls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::Tls ? "Tls" : "Tcp";
                         });

// ---------------------------------------------------------------------------------------------
// Connecting

TEST_P(TlsTransport, ConnectTimeOutBoundsEveryStage) {
  struct Case {
    const char* name;
    bool plainBroker;  // a listener that speaks no TLS even when the client does
    Script script;
    Matcher<std::string> tcp;
    Matcher<std::string> tls;
  };
  const auto drip = [](Connection& c) {
    c.Send("CONNECTED\n");
    for (int i = 0; i < 20 && !c.ClientClosed(); ++i) {
      c.Pause(300ms);
      c.Send("header" + std::to_string(i) + ":value\n");
    }
  };
  const Matcher<std::string> dripped =
      AllOf(StartsWith("Timed out after "),
            HasSubstr(" ms inside the frame header: CONNECTED\nheader0:value\n"));
  const Matcher<std::string> noAnswer = MatchesRegex(
      "ReadOneMessage: received no data\\. No STOMP broker answered at "
      "127\\.0\\.0\\.1:[0-9]+ within the connect time-out of 1000 ms\\.");
  const Case cases[] = {
      // Accepts TCP and never answers: over TLS the handshake is what waits.
      {"silent after accepting", true, Script().Hold(), noAnswer,
       MatchesRegex("TLS handshake with 127\\.0\\.0\\.1 port [0-9]+ timed out")},
      {"no CONNECTED", false, Script().ExpectFrame("CONNECT").Hold(), noAnswer, noAnswer},
      {"CONNECTED dripping in", false, Script().ExpectFrame("CONNECT").Do(drip), dripped, dripped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto broker =
        c.plainBroker ? std::make_unique<ScriptedBroker>(c.script) : Broker(c.script);
    TRecordingAdapter rec(Url(broker->Port()));
    rec.Adapter->SetUseConnectTimeout(true);
    rec.Adapter->SetConnectTimeout(1000);
    const auto start = Clock::now();
    const std::string error = Raised([&] { rec.Adapter->Connect(); });
    const auto took = Since(start);
    EXPECT_THAT(error, Tls() ? c.tls : c.tcp);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s) << "the whole attempt is bounded by the connect time-out";
    EXPECT_FALSE(rec.Adapter->IsConnected());
    EXPECT_TRUE(broker->WaitForClientClose());
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

// The frame limits (header count, frame size, line length) over either transport: a frame at a
// limit is delivered; one over it raises its kind of error, delivers nothing and closes the
// connection.
TEST_P(TlsTransport, FrameAndHeaderCapsHoldAlike) {
  struct Case {
    const char* name;
    std::string options;
    int32_t maxLineLength;  // 0: the default
    std::string wire;
    std::string error;               // empty: the frame is delivered
    const std::type_info* raised{};  // the kind of the error
  };
  std::string headers = "MESSAGE\n";
  for (int i = 0; i < 5; ++i) headers += "h" + std::to_string(i) + ":v\n";
  std::string overDefault = "MESSAGE\n";
  for (int i = 0; i < 10001; ++i) overDefault += "h:v\n";
  const auto headerLine = [](std::size_t length) {
    return "MESSAGE\nx:" + std::string(length - 2, 'y') + "\n";
  };
  const Case cases[] = {
      {"header count at the cap", "frame.max_headers=5", 0, headers + "\n" + Nul + "\n", ""},
      {"header count over the cap", "frame.max_headers=5", 0, headers + "h5:v\n\n" + Nul + "\n",
       Format(STooManyHeaders, 5), &typeid(EKRStompError)},
      {"announced length", "frame.max_size=1000", 0,
       "MESSAGE\ncontent-length:2000\n\n" + std::string(100, 'x'), Format(SFrameTooLarge, 1000LL),
       &typeid(EKRStompError)},
      {"text body without its NUL", "frame.max_size=1000", 0,
       "MESSAGE\n\n" + std::string(2000, 'x'), Format(SFrameTooLarge, 1000LL),
       &typeid(EKRStompError)},
      {"default header count", "", 0, overDefault, Format(STooManyHeaders, 10000),
       &typeid(EKRStompError)},
      {"line at the set maximum", "", 100, headerLine(100) + "\n" + Nul + "\n", ""},
      {"line over the set maximum", "", 100, headerLine(101) + "\n" + Nul + "\n",
       SMaxLineLengthExceeded, &typeid(ELineTooLong)},
      {"line over the set maximum before its end came", "", 100, headerLine(200).substr(0, 180),
       SMaxLineLengthExceeded, &typeid(ELineTooLong)},
      {"line over the default maximum", "", 0, headerLine(20000) + "\n" + Nul + "\n",
       SMaxLineLengthExceeded, &typeid(ELineTooLong)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto broker = Broker(Script().ExpectFrame("CONNECT").Connected().Send(c.wire).Hold());
    TRecordingAdapter rec(Url(broker->Port(), c.options));
    if (c.maxLineLength > 0) rec.Adapter->SetMaxLineLength(c.maxLineLength);
    rec.Adapter->Connect();
    std::string error = NoException;
    const std::type_info* raised = nullptr;
    try {
      rec.Adapter->ReadOneMessage(2000, false);
    } catch (const std::exception& e) {
      error = e.what();
      raised = &typeid(e);
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, NoException);
      EXPECT_EQ(rec.Count(), 2u);
      EXPECT_TRUE(rec.Adapter->IsConnected());
    } else {
      EXPECT_EQ(error, c.error);
      ASSERT_NE(raised, nullptr);
      EXPECT_EQ(*raised, *c.raised) << raised->name();
      EXPECT_EQ(rec.Count(), 1u) << "only CONNECTED was delivered";
      EXPECT_FALSE(rec.Adapter->IsConnected());
      EXPECT_TRUE(broker->WaitForClientClose());
    }
  }
}

// The in-frame time-out is 5 s, so the cases run side by side, each with its own broker.
TEST_P(TlsTransport, AStallTimesOutAlike) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> stall;
    int32_t wait;
    bool raiseIfNoData;
    std::string error;
    std::chrono::milliseconds takes;
  };
  const std::string header = "MESSAGE\nfoo:bar\n";
  const Case cases[] = {
      {"inside the headers", [&](Connection& c) { c.Send(header); }, 1000, false,
       Format(STimedOutInsideFrameHeader, 5000, header.c_str()), 5000ms},
      // Over TLS the rest of the header is stuck in a record that never ends: no byte of it
      // counts, and the text is that of the first case.
      {"inside a record cut short",
       [&](Connection& c) {
         c.Send(header);
         c.SendRaw(c.Sealed("baz:1\n").substr(0, c.Tls() ? 10 : 0));
       },
       1000, false, Format(STimedOutInsideFrameHeader, 5000, header.c_str()), 5000ms},
      {"inside a text body", [](Connection& c) { c.Send("MESSAGE\n\nabc"); }, 1000, false,
       Format(STimedOutInsideFrameBody, 5000), 5000ms},
      {"inside a counted body", [](Connection& c) { c.Send("MESSAGE\ncontent-length:10\n\nabc"); },
       1000, false, Format(STimedOutInsideFrame, SReadTimedOut), 5000ms},
      {"before any frame", [](Connection&) {}, 300, true, SReadOneMessageNoData, 300ms},
  };
  struct Outcome {
    std::string error;
    std::chrono::milliseconds took;
    bool connected;
    bool clientClosed;
    std::string brokerErrors;
  };
  std::vector<std::future<Outcome>> outcomes;
  for (const Case& c : cases) {
    outcomes.push_back(std::async(std::launch::async, [&] {
      const auto broker = Broker(Script().ExpectFrame("CONNECT").Connected().Do(c.stall).Hold());
      TRecordingAdapter rec(Url(broker->Port()));
      rec.Adapter->Connect();
      const auto start = Clock::now();
      Outcome outcome;
      outcome.error = Raised([&] { rec.Adapter->ReadOneMessage(c.wait, c.raiseIfNoData); });
      outcome.took = Since(start);
      outcome.connected = rec.Adapter->IsConnected();
      outcome.clientClosed = broker->WaitForClientClose();
      outcome.brokerErrors = broker->Errors();
      return outcome;
    }));
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Outcome outcome = outcomes[i].get();
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_GE(outcome.took, c.takes - 50ms);
    EXPECT_LT(outcome.took, c.takes + 3s);
    EXPECT_FALSE(outcome.connected);
    EXPECT_TRUE(outcome.clientClosed);
    EXPECT_EQ(outcome.brokerErrors, "");
  }
}

TEST_P(TlsTransport, HeartbeatsComeAndGoAndAMissingOneIsNoticed) {
  const auto broker = Broker(Script()
                                 .ExpectFrame("CONNECT")
                                 .Connected()
                                 .Send("\n")
                                 .Pause(100ms)
                                 .Send("\r\n")
                                 .Pause(100ms)
                                 .Send("\n")
                                 .Hold());
  TRecordingAdapter rec(Url(broker->Port()));
  rec.Adapter->Connect();
  rec.Adapter->SetIncomingHeartbeat(200);
  rec.Adapter->SetOutgoingHeartbeat(1000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rec.Adapter->ReceiveHeartbeat(2000)) << i;
  const auto last = Clock::now();
  EXPECT_NO_THROW(rec.Adapter->CheckHeartbeat());

  // The broker falls silent: twice the interval after the last one, it is too late.
  std::string late;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        late = ErrorText<EKRStompServerHeartbeatMissing>([&] { rec.Adapter->CheckHeartbeat(); });
        return late != NoException;
      },
      3s));
  EXPECT_GE(Since(last), 390ms) << "not before twice the interval";
  EXPECT_EQ(late, SHeartbeatTooLate);
  EXPECT_FALSE(rec.Adapter->ReceiveHeartbeat(50));

  rec.Adapter->SendHeartbeat();
  rec.Adapter->SendHeartbeat();
  EXPECT_TRUE(test::WaitFor([&] { return broker->HeartbeatCount() == 2u; }));
  EXPECT_EQ(broker->Frames().size(), 1u) << "the heart-beats were taken for no frame";
  EXPECT_EQ(broker->Errors(), "");
}

// ---------------------------------------------------------------------------------------------
// Writing

// The broker reads nothing, so the socket buffers fill and a send waits its time-out. A send
// cut short closes the connection: the broker would take whatever comes next as its rest. Over
// TCP a send that has not begun leaves the connection as it was; over TLS OpenSSL has sealed
// the record it could not send, so every send that times out closes the connection.
TEST_P(TlsTransport, ASendIntoABrokerThatDoesNotReadTimesOut) {
  struct Case {
    const char* name;
    std::size_t bodySize;
    int maxFrames;
  };
  const Case cases[] = {
      {"one frame larger than the socket buffers", 16 * 1024 * 1024, 1},
      {"frames until the socket buffers are full", 64 * 1024, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{false};
    const auto broker = Broker(Script().ExpectFrame("CONNECT").Connected().Do(
        [&](Connection&) { test::WaitFor([&] { return release.load(); }, 30s); }));
    TRecordingAdapter rec(Url(broker->Port()));
    rec.Adapter->Connect();
    const std::string frame = BuildFrame(
        "SEND", {{"destination", "/queue/a"}, {"content-length", std::to_string(c.bodySize)}},
        std::string(c.bodySize, 's'));
    std::string error = NoException;
    auto took = 0ms;
    for (int i = 0; i < c.maxFrames && error == NoException; ++i) {
      const auto start = Clock::now();
      error = ErrorText<ESocketError>([&] { rec.Adapter->Send(frame, 300); });
      took = Since(start);
    }
    release = true;
    ASSERT_NE(error, NoException) << "the broker read nothing, yet every send went out";
    EXPECT_LT(took, 3s) << "the failing send waited about its time-out";
    const std::string cutShort = "Socket error: write cut short after [0-9]+ of " +
                                 std::to_string(frame.size()) +
                                 " bytes \\(timed out\\); the connection was closed";
    if (!Tls() && error == SSocketWriteTimedOut) {
      EXPECT_TRUE(rec.Adapter->IsConnected()) << "nothing went out: the stream is still whole";
      continue;
    }
    EXPECT_TRUE(std::regex_match(error, std::regex(cutShort))) << error;
    EXPECT_FALSE(rec.Adapter->IsConnected());
    EXPECT_THROW(rec.Adapter->Send("x", 300), ESocketError);
    EXPECT_TRUE(broker->WaitForClientClose(0, 10s));
  }
}

// A send to a broker that has closed or reset the connection fails with the reason, and the
// process lives on: over TLS too, where the write that meets the closed socket is OpenSSL's and
// must not raise SIGPIPE.
TEST_P(TlsTransport, ASendToABrokerThatHasGoneFailsWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> end;
  };
  const Case cases[] = {
      {"closed", [](Connection& c) { c.Close(); }},
      {"reset", [](Connection& c) { c.Reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto broker = Broker(Script().ExpectFrame("CONNECT").Connected().Do(c.end));
    TRecordingAdapter rec(Url(broker->Port()));
    rec.Adapter->Connect();
    ASSERT_TRUE(broker->WaitForScriptDone());
    // The first write after a close may still be taken by the kernel: the peer's answer to it
    // tells that nobody is there.
    const std::string frame = BuildFrame("SEND", {{"destination", "/queue/a"}}, "x");
    std::string failure;
    EXPECT_TRUE(test::WaitFor([&] {
      failure = ErrorText<ESocketError>([&] { rec.Adapter->Send(frame, 1000); });
      return failure != NoException;
    }));
    EXPECT_THAT(failure, MatchesRegex("Socket error: write (failed: |cut short after 0 of [0-9]+ "
                                      "bytes \\()(Broken pipe|Connection reset by peer).*"));
    EXPECT_FALSE(rec.Adapter->IsConnected());
  }
}

// ---------------------------------------------------------------------------------------------
// The end of the stream

// A frame has begun when the stream ends. Over TCP a FIN is the end; over TLS only close_notify
// is, and a stream that stops without it may have been cut by anyone on the way.
TEST_P(TlsTransport, AStreamThatEndsInsideAFrameClosesTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> end;
    const char* tcp;  // null: a case of TLS only
    std::string tls;
  };
  const std::string begun = "MESSAGE\ndestination:/queue/a\n";
  const Case cases[] = {
      {"part of a record, then FIN",
       [&](Connection& c) {
         c.SendRaw(c.Sealed(begun).substr(0, 20));
         c.CloseTcp();
       },
       SConnClosedGracefully, STlsConnectionCutShort},
      {"whole records, then FIN without close_notify",
       [&](Connection& c) {
         c.Send(begun);
         c.CloseTcp();
       },
       SConnClosedGracefully, STlsConnectionCutShort},
      {"close_notify",
       [&](Connection& c) {
         c.Send(begun);
         c.Close();
       },
       SConnClosedGracefully, SConnClosedGracefully},
      {"reset",
       [&](Connection& c) {
         c.Send(begun);
         c.Reset();
       },
       "Socket error: read failed: Connection reset by peer",
       "Socket error: read failed: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    if (c.tcp == nullptr && !Tls()) continue;
    SCOPED_TRACE(c.name);
    const auto broker = Broker(Script().ExpectFrame("CONNECT").Connected().Do(c.end));
    TRecordingAdapter rec(Url(broker->Port()));
    rec.Adapter->Connect();
    EXPECT_EQ(Raised([&] { rec.Adapter->ReadOneMessage(2000, false); }), Tls() ? c.tls : c.tcp);
    EXPECT_EQ(rec.Count(), 1u) << "only CONNECTED was delivered";
    EXPECT_FALSE(rec.Adapter->IsConnected());
    EXPECT_THROW(rec.Adapter->ReadOneMessage(100, false), EConnClosedGracefully);
    EXPECT_TRUE(broker->WaitForScriptDone());
    EXPECT_EQ(broker->Errors(), "");
  }
}

// ---------------------------------------------------------------------------------------------
// What only TLS has: records and client certificates

class TlsOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TlsAvailable()) GTEST_SKIP() << "built without OpenSSL";
    FCertificates = std::make_unique<TestCertificates>();
  }
  // The broker's TLS settings; with ClientCA, client certificates of that CA are required.
  [[nodiscard]] BrokerTls Settings(const std::string& clientCA = {}) const {
    return {FCertificates->ServerCertificateFile(), FCertificates->ServerKeyFile(), clientCA};
  }
  [[nodiscard]] std::string Url(const ScriptedBroker& broker) const {
    return broker.Url() + "?tls.ca_file=" + FCertificates->CAFile();
  }
  std::unique_ptr<TestCertificates> FCertificates;
};

// A record whose bytes were changed on the way does not decrypt: nothing after it is read.
TEST_F(TlsOnly, ARecordThatDoesNotDecryptClosesTheConnection) {
  const std::string frame = BuildFrame("MESSAGE", {{"destination", "/queue/a"}}, "spoilt");
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Do([&](Connection& c) {
    std::string records = c.Sealed(frame);
    records[records.size() - 1] ^= 0x01;
    c.SendRaw(records);
    c.Hold();
  }),
                        Settings());
  TRecordingAdapter rec(Url(broker));
  rec.Adapter->Connect();
  const std::string error = Raised([&] { rec.Adapter->ReadOneMessage(2000, false); });
  EXPECT_THAT(error, StartsWith("Socket error: read failed: "));
  EXPECT_THAT(error, HasSubstr("bad record mac"));
  EXPECT_EQ(rec.Count(), 1u);
  EXPECT_FALSE(rec.Adapter->IsConnected());
  EXPECT_TRUE(broker.WaitForClientClose());
}

std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The lines of a PEM file between its BEGIN and END lines.
std::vector<std::string> PemBodyLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(FileText(path));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.rfind("-----", 0) != 0) lines.push_back(line);
  }
  return lines;
}

// With TLS 1.3 the client's side of the handshake is done before the broker has checked the
// certificate, so the broker's refusal comes as an alert to the first read.
TEST_F(TlsOnly, ABrokerThatRequiresAClientCertificateTakesOnlyATrustedOne) {
  const TestCertificates& files = *FCertificates;
  struct Case {
    const char* name;
    std::string certificate, key;
    Matcher<std::string> client;  // what Connect raises
    std::string broker;           // in the broker's errors; empty: none
  };
  const Case cases[] = {
      {"a certificate of the CA the broker trusts", files.ClientCertificateFile(),
       files.ClientKeyFile(), Eq(NoException), ""},
      {"no certificate", "", "", HasSubstr("alert certificate required"),
       "peer did not return a certificate"},
      {"a certificate of another CA", files.StrayClientCertificateFile(),
       files.StrayClientKeyFile(), HasSubstr("alert unknown ca"), "certificate verify failed"},
      // Refused by the client itself before its handshake: the broker sees a TCP connection
      // closed without one.
      {"a key that is not the certificate's", files.ClientCertificateFile(),
       files.StrayClientKeyFile(),
       Eq("TLS error: cannot use the client key " + files.StrayClientKeyFile() +
          " with its certificate"),
       "TLS handshake: failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Hold(),
                          Settings(files.ClientCAFile()));
    std::string url = Url(broker);
    if (!c.certificate.empty()) {
      url += "&tls.cert_file=" + c.certificate + "&tls.key_file=" + c.key;
    }
    TRecordingAdapter rec(url);
    rec.Adapter->SetUseConnectTimeout(true);
    rec.Adapter->SetConnectTimeout(3000);
    const auto start = Clock::now();
    const std::string error = Raised([&] { rec.Adapter->Connect(); });
    EXPECT_LT(Since(start), 3500ms);
    EXPECT_THAT(error, c.client);
    if (c.broker.empty()) {
      EXPECT_TRUE(rec.Adapter->IsConnected());
      ASSERT_TRUE(broker.WaitForFrames(1));
      EXPECT_EQ(broker.Frames()[0], test::ConnectFrame);
      EXPECT_EQ(broker.Errors(), "");
      continue;
    }
    EXPECT_FALSE(rec.Adapter->IsConnected());
    EXPECT_TRUE(broker.WaitForClientClose());
    EXPECT_TRUE(broker.Frames().empty()) << "no frame passed a refused handshake";
    EXPECT_THAT(broker.Errors(), HasSubstr(c.broker));
    // The refusal names files, never what is in them.
    EXPECT_THAT(error, Not(HasSubstr("PRIVATE KEY")));
    if (!c.key.empty()) {
      for (const std::string& line : PemBodyLines(c.key)) EXPECT_THAT(error, Not(HasSubstr(line)));
    }
  }
}

// With TLS 1.2 the broker judges the client certificate inside the handshake, so its refusal
// fails the client's handshake. The reason is the broker's alert whether or not the client
// checks the broker's certificate: without that check nothing about the broker's certificate
// was found wrong.
TEST_F(TlsOnly, ARefusedClientCertificateSaysWhyWithOrWithoutTheBrokersCheck) {
  const TestCertificates& files = *FCertificates;
  struct Case {
    const char* name;
    std::string certificate, key;
    const char* alert;
  };
  const Case cases[] = {
      {"a certificate of another CA", files.StrayClientCertificateFile(),
       files.StrayClientKeyFile(), "tlsv1 alert unknown ca"},
      {"no certificate", "", "", "sslv3 alert handshake failure"},
  };
  for (const Case& c : cases) {
    for (const bool verify : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (verify ? ", broker checked" : ", broker not checked"));
      BrokerTls settings = Settings(files.ClientCAFile());
      settings.Tls12Only = true;
      ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Hold(), settings);
      std::string url = verify ? Url(broker) : broker.Url() + "?tls.insecure_no_verify=true";
      if (!c.certificate.empty()) {
        url += "&tls.cert_file=" + c.certificate + "&tls.key_file=" + c.key;
      }
      TRecordingAdapter rec(url);
      rec.Adapter->SetUseConnectTimeout(true);
      rec.Adapter->SetConnectTimeout(3000);
      const std::string error = Raised([&] { rec.Adapter->Connect(); });
      EXPECT_THAT(error, MatchesRegex("TLS handshake with 127\\.0\\.0\\.1 port [0-9]+ failed: "
                                      "error:[0-9A-F]+:SSL routines::" +
                                      std::string(c.alert)));
      EXPECT_FALSE(rec.Adapter->IsConnected());
      EXPECT_TRUE(broker.WaitForClientClose());
      EXPECT_TRUE(broker.Frames().empty()) << "no frame passed a refused handshake";
    }
  }
}

// Standard input replaced by a pipe nothing is written to while the object lives: a read of it
// waits until Release writes a line and ends the input.
class SilentStandardInput {
 public:
  SilentStandardInput() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    FSaved = ::dup(STDIN_FILENO);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    FWriteEnd = ends[1];
  }
  ~SilentStandardInput() {
    Release();
    ::dup2(FSaved, STDIN_FILENO);
    ::close(FSaved);
  }
  SilentStandardInput(const SilentStandardInput&) = delete;
  SilentStandardInput& operator=(const SilentStandardInput&) = delete;

  void Release() {
    if (FWriteEnd < 0) return;
    static_cast<void>(::write(FWriteEnd, "not the password\n", 17));
    ::close(FWriteEnd);
    FWriteEnd = -1;
  }

 private:
  int FSaved = -1;
  int FWriteEnd = -1;
};

// Left to itself OpenSSL asks for the password of an encrypted key on the terminal, or on
// standard input without one, and the connecting thread (often the application's GUI thread)
// waits for an answer nobody gives.
TEST_F(TlsOnly, AnEncryptedKeyIsRefusedAtOnceWithoutAskingForItsPassword) {
  const TestCertificates& files = *FCertificates;
  for (const std::string& key :
       {files.EncryptedClientKeyFile(), files.TraditionalEncryptedClientKeyFile()}) {
    SCOPED_TRACE(key);
    ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Hold(),
                          Settings(files.ClientCAFile()));
    TRecordingAdapter rec(Url(broker) + "&tls.cert_file=" + files.ClientCertificateFile() +
                          "&tls.key_file=" + key);
    SilentStandardInput input;
    auto connect =
        std::async(std::launch::async, [&] { return Raised([&] { rec.Adapter->Connect(); }); });
    const bool answered = connect.wait_for(3s) == std::future_status::ready;
    input.Release();  // a prompt still waiting gets a wrong password and the end of its input
    EXPECT_TRUE(answered) << "Connect waited for a password";
    EXPECT_EQ(connect.get(), Format(STlsKeyEncrypted, key.c_str()));
    EXPECT_FALSE(rec.Adapter->IsConnected());
    EXPECT_TRUE(broker.Frames().empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Closing

// A close ends the TLS stream with close_notify, so that a broker that checks can tell it from
// a stream cut short on the way. After the stream itself failed there is nothing to end in
// order.
TEST_F(TlsOnly, AClosedConnectionEndsItsStreamWithCloseNotify) {
  const std::string frame = BuildFrame("MESSAGE", {{"destination", "/queue/a"}}, "spoilt");
  struct Case {
    const char* name;
    std::function<void(Connection&)> then;  // after CONNECTED
    bool readFirst;                         // a frame read comes (and fails) before the close
    bool closeNotify;
  };
  const Case cases[] = {
      {"an open connection", [](Connection&) {}, false, true},
      {"a frame too large",
       [](Connection& c) {
         c.Send(BuildFrame("MESSAGE", {{"destination", "/queue/a"}}, std::string(200, 'x')));
       },
       true, true},
      {"a record that did not decrypt",
       [&](Connection& c) {
         std::string records = c.Sealed(frame);
         records[records.size() - 1] ^= 0x01;
         c.SendRaw(records);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Do(c.then), Settings());
    TRecordingAdapter rec(Url(broker) + "&frame.max_size=100");
    rec.Adapter->Connect();
    if (c.readFirst) {
      EXPECT_NE(Raised([&] { rec.Adapter->ReadOneMessage(2000, false); }), NoException);
    }
    const auto start = Clock::now();
    rec.Adapter->Disconnect();
    EXPECT_LT(Since(start), 1s);
    ASSERT_TRUE(broker.WaitForClientClose());
    EXPECT_EQ(broker.ClientSentCloseNotify(), c.closeNotify);
  }
}

// The close_notify waits briefly for room in the socket, never for a broker that reads nothing:
// a writer blocked on the full socket wakes with an error, and the close is quick.
TEST_F(TlsOnly, AClosingThreadDoesNotWaitForABrokerThatReadsNothing) {
  std::atomic<bool> release{false};
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected().Do([&](Connection&) {
    test::WaitFor([&] { return release.load(); }, 30s);
  }),
                        Settings());
  TRecordingAdapter rec(Url(broker));
  rec.Adapter->Connect();
  const std::size_t size = 16 * 1024 * 1024;
  const std::string frame =
      BuildFrame("SEND", {{"destination", "/queue/a"}, {"content-length", std::to_string(size)}},
                 std::string(size, 's'));
  auto writer = std::async(std::launch::async, [&] {
    return ErrorText<ESocketError>([&] { rec.Adapter->Send(frame, 20000); });
  });
  ASSERT_EQ(writer.wait_for(500ms), std::future_status::timeout)
      << "the broker read nothing, yet the frame went out";
  const auto start = Clock::now();
  rec.Adapter->Disconnect();
  EXPECT_LT(Since(start), 1s);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(
      writer.get(),
      MatchesRegex("Socket error: write cut short after [0-9]+ of " + std::to_string(frame.size()) +
                   " bytes \\((Broken pipe|the connection was closed)\\); the connection "
                   "was closed"));
  release = true;
}

// ---------------------------------------------------------------------------------------------
// The wrong scheme for the port

// A plain URL given a TLS port. ActiveMQ answers the plain CONNECT with an alert; a server
// whose TLS is OpenSSL's closes without a byte, since the CONNECT does not look like TLS, and
// with the rest of the CONNECT unread its close is a reset. A STOMP broker sends an ERROR frame
// before it closes, so an end without a byte points to TLS too, though not for certain.
TEST_F(TlsOnly, APlainUrlOnATlsPortSaysWhatToUse) {
  struct Case {
    const char* name;
    bool tlsBroker;
    Script script;
    std::string error;
  };
  const std::string alert("\x15\x03\x03\x00\x02\x02\x0a", 7);  // fatal unexpected_message
  const Case cases[] = {
      {"a TLS server that answers with an alert", false,
       Script().ExpectFrame("CONNECT").Send(alert).Close(), SBrokerAnsweredWithTls},
      {"a TLS server that closes without a byte", true, Script(), SBrokerClosedWithoutAnswer},
      {"a plain broker that closes without answering", false,
       Script().ExpectFrame("CONNECT").Close(), SBrokerClosedWithoutAnswer},
      {"a server that resets without answering", false, Script().ExpectFrame("CONNECT").Reset(),
       Format(SBrokerEndedWithoutAnswer, "Socket error: read failed: Connection reset by peer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto broker = c.tlsBroker ? std::make_unique<ScriptedBroker>(c.script, Settings())
                                    : std::make_unique<ScriptedBroker>(c.script);
    TRecordingAdapter rec("stomp://127.0.0.1:" + std::to_string(broker->Port()));
    rec.Adapter->SetUseConnectTimeout(true);
    rec.Adapter->SetConnectTimeout(3000);
    const auto start = Clock::now();
    EXPECT_EQ(Raised([&] { rec.Adapter->Connect(); }), c.error);
    EXPECT_LT(Since(start), 2s);
    EXPECT_FALSE(rec.Adapter->IsConnected());
    EXPECT_TRUE(broker->WaitForScriptDone());
  }
}

// A TLS URL given a plain port: the broker's answer is no TLS record, and OpenSSL's reason for
// it ("wrong version number", or "https proxy request" for text that begins with CONNE) does
// not tell what to change.
TEST_F(TlsOnly, ATlsUrlOnAPlainPortSaysWhatToUse) {
  struct Case {
    const char* name;
    Script script;
  };
  const Case cases[] = {
      {"an ERROR frame", Script().SendFrame("ERROR", {{"message", "Unknown STOMP action"}})},
      {"a CONNECTED frame", Script().Connected()},
      {"a heart-beat, then CONNECTED", Script().Send("\n").Connected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker(c.script);
    TRecordingAdapter rec("stomp+ssl://127.0.0.1:" + std::to_string(broker.Port()) +
                          "?tls.ca_file=" + FCertificates->CAFile());
    rec.Adapter->SetUseConnectTimeout(true);
    rec.Adapter->SetConnectTimeout(3000);
    const auto start = Clock::now();
    EXPECT_EQ(Raised([&] { rec.Adapter->Connect(); }), SBrokerAnsweredWithoutTls);
    EXPECT_LT(Since(start), 2s);
    EXPECT_FALSE(rec.Adapter->IsConnected());
    EXPECT_TRUE(broker.WaitForClientClose());
  }
}

}  // namespace
}  // namespace korvan
