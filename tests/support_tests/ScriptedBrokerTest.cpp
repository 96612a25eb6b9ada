/*
 * Runs ScriptedBroker against a client on plain sockets and checks both directions: the bytes the
 * client gets, and what the broker recorded about frames, heart-beats, script progress and errors.
 * A test gives the broker a script, connects a PlainClient and writes frames. As the broker works
 * concurrently, the tests wait for a frame count, a close or the end of the script before they
 * compare its records. The last two tests cover the helpers for a port that refuses and one that
 * does not answer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ScriptedBroker.h"
#include "tests/support/WaitFor.h"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// The client side, on plain sockets: the library's own TCP client is not what is tested here.
class PlainClient final {
 public:
  // Connects at once and keeps a failure in FError instead of throwing, so tests can expect a
  // refused connection.
  explicit PlainClient(uint16_t port, Loopback family = Loopback::IPv4) {
    if (family == Loopback::IPv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(port);
      FError = Connect(AF_INET6, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      FError = Connect(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
  }
  ~PlainClient() { Close(); }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  /// 0 when connected, else the errno of connect.
  [[nodiscard]] int ConnectError() const { return FError; }

  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the test process. A failed assertion leaves only this function, not the calling test.
  void Write(std::string_view bytes) {
    ASSERT_EQ(::send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  /// Reads until Count bytes arrived in all, the peer closed or the deadline passed.
  const std::string& ReadUntil(std::size_t count, std::chrono::milliseconds deadline = 5s) {
    // The count covers everything received since the connection was made, not just this call, and
    // the result can be longer because one read takes whatever has arrived. Polling in steps of 10
    // ms keeps the deadline in sight.
    const auto until = Clock::now() + deadline;
    while (FReceived.size() < count && !FClosed && Clock::now() < until) ReadOnce(10);
    return FReceived;
  }

  /// Reads until the peer closes; true when it did within the deadline.
  bool ReadToEnd(std::chrono::milliseconds deadline = 5s) {
    // A reset ends the loop just as an orderly close does; CloseError tells them apart.
    const auto until = Clock::now() + deadline;
    while (!FClosed && Clock::now() < until) ReadOnce(10);
    return FClosed;
  }

  [[nodiscard]] const std::string& Received() const { return FReceived; }
  /// The errno that ended the connection (0 after an orderly close).
  [[nodiscard]] int CloseError() const { return FCloseError; }
  // The time of the last read that brought data; the close itself does not move it.
  [[nodiscard]] Clock::time_point LastArrival() const { return FLastArrival; }

  // Resetting the descriptor lets a test close early and the destructor call this again without
  // closing a descriptor twice.
  void Close() {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
  }

 private:
  int Connect(int domain, const sockaddr* address, socklen_t length) {
    FSocket = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) return errno;
    return ::connect(FSocket, address, length) == 0 ? 0 : errno;
  }

  void ReadOnce(int timeoutMs) {
    pollfd socket{FSocket, POLLIN, 0};
    // Neither a time-out nor an interrupted poll means that the peer closed; the caller's loop
    // tries again until its deadline.
    if (::poll(&socket, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    const ssize_t count = ::recv(FSocket, buffer, sizeof buffer, 0);
    if (count > 0) {
      FReceived.append(buffer, static_cast<std::size_t>(count));
      FLastArrival = Clock::now();
    } else {
      // recv gives 0 after an orderly close and a negative value for an error such as ECONNRESET.
      FClosed = true;
      FCloseError = count < 0 ? errno : 0;
    }
  }

  int FSocket = -1;
  int FError = 0;
  bool FClosed = false;
  int FCloseError = 0;
  std::string FReceived;
  Clock::time_point FLastArrival;
};

// The s suffix matters: it keeps the closing NUL, where a conversion from a plain literal would
// stop.
const std::string ConnectFrame = "CONNECT\naccept-version:1.2\nlogin:u\npasscode:p\n\n\0"s;
const std::string ConnectedFrame =
    "CONNECTED\nversion:1.2\nheart-beat:0,0\nsession:session-0\nserver:ScriptedBroker\n\n\0\n"s;

TEST(ScriptedBroker, RecordsExactBytesAndSplitsFramesFromHeartbeats) {
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected());
  EXPECT_EQ(broker.Host(), "127.0.0.1");
  EXPECT_EQ(broker.Url(), "stomp://127.0.0.1:" + std::to_string(broker.Port()));
  PlainClient client(broker.Port());
  ASSERT_EQ(client.ConnectError(), 0);

  // A body with NUL bytes under content-length, split across writes, between heart-beats.
  const std::string send = "SEND\ndestination:/queue/a\ncontent-length:3\nx:\\c\n\n\0\n\0\0"s;
  // The cuts at 9 and 33 fall inside header names, after "dest" and after "content", so the broker
  // must join three reads into one frame. The line ends around the frames are the heart-beats:
  // one, then two ("\n" and "\r\n"), then one, which makes 4.
  const std::vector<std::string> writes = {
      "\n", ConnectFrame, "\n\r\n", send.substr(0, 9), send.substr(9, 24), send.substr(33), "\n"};
  std::string all;
  for (const auto& bytes : writes) {
    client.Write(bytes);
    all += bytes;
    std::this_thread::sleep_for(2ms);  // lets the writes arrive as separate reads
  }
  EXPECT_EQ(client.ReadUntil(ConnectedFrame.size()), ConnectedFrame);
  ASSERT_TRUE(broker.WaitForFrames(2));
  // The second frame is complete before the last line end is written, so the heart-beats are
  // awaited too before the recorded bytes are compared.
  EXPECT_TRUE(WaitFor([&] { return broker.HeartbeatCount() == 4; }));

  EXPECT_EQ(broker.Received(), all);
  EXPECT_EQ(broker.Frames(), (std::vector<std::string>{ConnectFrame, send}));
  EXPECT_EQ(broker.HeartbeatCount(), 4u);
  const RawFrame frame = RawFrame::Parse(broker.Frames()[1]);
  EXPECT_EQ(frame.HeaderNames(), (std::vector<std::string>{"destination", "content-length", "x"}));
  EXPECT_EQ(frame.Header("x"), "\\c");
  EXPECT_EQ(frame.Body(), "\0\n\0"s);
  EXPECT_EQ(broker.Errors(), "");
}

TEST(ScriptedBroker, RunsTheScriptInOrder) {
  // 21 bytes, so pieces of 8 give chunks of 8, 8 and 5 bytes.
  const std::string tail = "MESSAGE\nx:1\r\n\r\nslow\0\n"s;
  ScriptedBroker broker(Script()
                            .ExpectFrame("CONNECT")
                            .Connected("1.1", "1000,0")
                            .ExpectFrame("SEND")
                            .Receipt()
                            .SendSlowly(tail, 8, 30ms)
                            .Close());
  PlainClient client(broker.Port());
  client.Write(ConnectFrame);
  const std::string connected =
      "CONNECTED\nversion:1.1\nheart-beat:1000,0\nsession:session-0\nserver:ScriptedBroker\n\n\0\n"s;
  ASSERT_EQ(client.ReadUntil(connected.size()), connected);
  // Asks for one byte more than is due, so the call waits the full 100 ms and would show anything
  // sent too early.
  EXPECT_EQ(client.ReadUntil(connected.size() + 1, 100ms).size(), connected.size())
      << "the script went on before the client's SEND";

  // Taken before the write, so the measured time cannot come out shorter than the two pauses of 30
  // ms.
  const auto sendTime = Clock::now();
  client.Write("SEND\ndestination:/queue/a\nreceipt:r-7\n\nbody\0"s);
  ASSERT_TRUE(client.ReadToEnd());
  EXPECT_EQ(client.CloseError(), 0);
  EXPECT_EQ(client.Received(), connected + "RECEIPT\nreceipt-id:r-7\n\n\0\n"s + tail);
  // Three chunks with a pause after each but the last.
  EXPECT_GE(client.LastArrival() - sendTime, 60ms);
  EXPECT_TRUE(broker.WaitForScriptDone());
  EXPECT_EQ(broker.Errors(), "");
}

TEST(ScriptedBroker, GivesEachConnectionItsOwnScript) {
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Connected());
  const std::string error = BuildFrame("ERROR", {{"message", "go away"}});
  // Replaces the script of connection 0 only, and has to happen before the first client connects.
  // Later connections run the script given to the constructor.
  broker.SetScript(0, Script().ExpectFrame("CONNECT").Send(error).Close());

  PlainClient first(broker.Port());
  first.Write(ConnectFrame);
  ASSERT_TRUE(first.ReadToEnd());
  EXPECT_EQ(first.Received(), error);

  PlainClient second(broker.Port());
  second.Write(ConnectFrame);
  const std::string connected =
      "CONNECTED\nversion:1.2\nheart-beat:0,0\nsession:session-1\n"
      "server:ScriptedBroker\n\n\0\n"s;
  EXPECT_EQ(second.ReadUntil(connected.size()), connected);
  second.Write("DISCONNECT\n\n\0"s);
  second.Close();
  // The client's close follows its DISCONNECT in the stream, so waiting for it ensures that the
  // frame was read, although the script had already ended by then.
  ASSERT_TRUE(broker.WaitForClientClose(1));
  EXPECT_EQ(broker.ConnectionCount(), 2u);
  EXPECT_EQ(broker.Frames(0), std::vector<std::string>{ConnectFrame});
  EXPECT_EQ(broker.Frames(1), (std::vector<std::string>{ConnectFrame, "DISCONNECT\n\n\0"s}));
  EXPECT_EQ(broker.Errors(), "");
}

// A failed expectation is noted and the script goes on: STOMP fails step 1, its missing receipt
// header fails step 2, and step 3 still sends. The malformed SEND satisfies step 4 by its command
// and is reported separately. The close fails step 5 and ends the script, so step 6 leaves no
// entry. Connections count from 0, steps and frames from 1.
TEST(ScriptedBroker, ReportsWhatDidNotGoAsScripted) {
  const std::string receipt = BuildFrame("RECEIPT", {{"receipt-id", "x"}});
  ScriptedBroker broker(Script()
                            .ExpectFrame("CONNECT")
                            .Receipt()
                            .Send(receipt)
                            .ExpectFrame("SEND")
                            .ExpectFrame()
                            .Send("never sent"));
  PlainClient client(broker.Port());
  client.Write("STOMP\naccept-version:1.2\n\n\0"s);
  EXPECT_EQ(client.ReadUntil(receipt.size()), receipt) << "a mismatch does not stop the script";
  client.Write("SEND\nnocolon\n\n\0"s);
  // Closing only after both frames have arrived keeps the error about the malformed frame ahead of
  // the one about the close.
  ASSERT_TRUE(broker.WaitForFrames(2));
  client.Close();
  ASSERT_TRUE(broker.WaitForScriptDone());
  EXPECT_EQ(broker.Errors(),
            "connection 0, step 1 ExpectFrame(CONNECT): expected CONNECT, received STOMP\n"
            "connection 0, step 2 Receipt: the last frame has no receipt header\n"
            "connection 0: malformed frame 2 from the client: header line without colon: nocolon\n"
            "connection 0, step 5 ExpectFrame: the client closed the connection before a frame "
            "arrived");
}

TEST(ScriptedBroker, HoldStaysSilentUntilTheClientCloses) {
  ScriptedBroker broker(Script().Hold().Send("too late"));
  PlainClient client(broker.Port());
  client.Write(ConnectFrame);
  ASSERT_TRUE(broker.WaitForFrames(1));
  EXPECT_FALSE(client.ReadToEnd(200ms));
  EXPECT_EQ(client.Received(), "");
  // A deadline of zero asks for the present state without waiting.
  EXPECT_FALSE(broker.WaitForScriptDone(0ms));
  client.Close();
  EXPECT_TRUE(broker.WaitForClientClose());
  EXPECT_TRUE(broker.WaitForScriptDone());
  // The close ends Hold, and the script then goes on to a Send that has no peer any more.
  EXPECT_EQ(broker.Errors(),
            "connection 0, step 2 Send: cannot send: the client closed the connection");
}

TEST(ScriptedBroker, StopEndsAHeldConnectionAtOnce) {
  ScriptedBroker broker(Script().ExpectFrame().Hold());
  PlainClient client(broker.Port());
  client.Write(ConnectFrame);
  // Stop must not overtake the frame, which is expected among the records afterwards.
  ASSERT_TRUE(broker.WaitForFrames(1));
  const auto before = Clock::now();
  broker.Stop();
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_TRUE(client.ReadToEnd());
  EXPECT_EQ(broker.Frames(), std::vector<std::string>{ConnectFrame}) << "kept after Stop";
  // Stop also gives up the listening port, so a new connection is refused rather than left
  // waiting.
  PlainClient late(broker.Port());
  EXPECT_EQ(late.ConnectError(), ECONNREFUSED);
}

TEST(ScriptedBroker, ResetAbortsTheConnection) {
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Reset());
  PlainClient client(broker.Port());
  client.Write(ConnectFrame);
  ASSERT_TRUE(client.ReadToEnd());
  // ReadToEnd succeeds for an orderly close as well; only the error code proves that the
  // connection was reset.
  EXPECT_EQ(client.CloseError(), ECONNRESET);
}

TEST(ScriptedBroker, AwaitLetsTheTestChooseWhenTheBrokerGoesOn) {
  // Atomic because the broker evaluates the condition while the test thread is busy reading.
  // Declared before the broker, it outlives the reference that the script holds.
  std::atomic<bool> release{false};
  ScriptedBroker broker(Script().Await([&] { return release.load(); }).Send("go"));
  PlainClient client(broker.Port());
  EXPECT_EQ(client.ReadUntil(1, 100ms), "");
  release = true;
  EXPECT_EQ(client.ReadUntil(2), "go");
  EXPECT_EQ(broker.Errors(), "");
}

TEST(ScriptedBroker, ServesIPv6Loopback) {
  std::unique_ptr<ScriptedBroker> broker;
  // A machine without IPv6 loopback makes the constructor throw, which skips the test instead of
  // failing it. The pointer lets the broker outlive the try block.
  try {
    broker = std::make_unique<ScriptedBroker>(Script().ExpectFrame("CONNECT").Connected(),
                                              Loopback::IPv6);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << e.what();
  }
  EXPECT_EQ(broker->Url(), "stomp://[::1]:" + std::to_string(broker->Port()));
  PlainClient client(broker->Port(), Loopback::IPv6);
  client.Write(ConnectFrame);
  EXPECT_EQ(client.ReadUntil(ConnectedFrame.size()), ConnectedFrame);
}

TEST(LoopbackPorts, UnusedPortRefusesConnections) {
  PlainClient client(UnusedLoopbackPort());
  EXPECT_EQ(client.ConnectError(), ECONNREFUSED);
}

TEST(LoopbackPorts, FullBacklogLeavesAConnectWithoutAnswer) {
  FullBacklogListener listener;
  // A non-blocking socket instead of PlainClient, whose blocking connect would hang here until the
  // system gave up.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.Port());
  const int result = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved at once, because poll and close may overwrite errno.
  const int error = errno;
  pollfd pending{socket, POLLOUT, 0};
  // The socket becomes writable once the connect succeeds or fails, so 0 after 300 ms means that
  // no answer came at all. A refused connect would be reported as ready.
  const int ready = ::poll(&pending, 1, 300);
  ::close(socket);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINPROGRESS);
  EXPECT_EQ(ready, 0) << "the handshake completed although the queue is full";
}

}  // namespace
}  // namespace korvan::test
