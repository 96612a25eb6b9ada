/*
 * Tests a TCP client against real loopback sockets inside one process. A test opens a listener,
 * connects the client, accepts the peer end and then drives both ends, checking what arrives,
 * which error is raised and how long it takes. Received bytes go through the client's input, where
 * Receive fills a buffer, Unread shows it and Consume drops what was used. Helpers find the
 * client's own descriptor so that its socket options can be read, and a replacement setsockopt
 * counts the send time-outs that are set.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRTcpClient.h"
#include "korvan/platform/KRTlsStream.h"
#include "korvan/platform/KRUtf8.h"
#include "tests/support/ErrorText.h"
#include "tests/support/WaitFor.h"

namespace {
std::atomic<int> SendTimeoutOptionsSet{0};
}  // namespace

// Counts the send time-outs set on sockets, passing every call on to the system's setsockopt.
extern "C" int setsockopt(int socket, int level, int name, const void* value,
                          socklen_t length) noexcept {
  using TSetSockOpt = int (*)(int, int, int, const void*, socklen_t);
  // RTLD_NEXT finds the next definition after this one, the system's; calling setsockopt by name
  // would recurse. The static keeps the lookup to one per process.
  static const auto system = reinterpret_cast<TSetSockOpt>(dlsym(RTLD_NEXT, "setsockopt"));
  // Option numbers have a meaning only within their level, so both are compared.
  if (level == SOL_SOCKET && name == SO_SNDTIMEO) ++SendTimeoutOptionsSet;
  return system(socket, level, name, value, length);
}

namespace korvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ErrorText;

// Owns one file descriptor, with -1 for none, and closes it when destroyed. Declaring the moves
// removes the copies, so passing a TFd on hands over the duty to close.
class TFd {
 public:
  explicit TFd(int fd = -1) noexcept : FFd(fd) {}
  TFd(TFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    // The exchange empties the source before Reset closes the old descriptor. Moving an object
    // onto itself therefore keeps its descriptor open.
    Reset(std::exchange(other.FFd, -1));
    return *this;
  }
  ~TFd() { Reset(); }
  void Reset(int fd = -1) noexcept {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }
  [[nodiscard]] int Get() const noexcept { return FFd; }

 private:
  int FFd;
};

uint16_t LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Failure is an ordinary result here: ClientSocketOf tries this on every open descriptor,
  // including ones that aren't sockets, and reads 0 as no port.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

uint16_t PeerPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// A bound loopback socket on an ephemeral port, listening when Backlog >= 0.
std::optional<TFd> BoundSocket(int family, int backlog) {
  TFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return std::nullopt;
  // Zeroing leaves the port at 0, which makes bind choose a free one; LocalPort reads it back.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
  // A negative backlog skips listen, which gives the refused-connect tests a port that is taken
  // but accepts nothing.
  if (backlog >= 0 && ::listen(fd.Get(), backlog) != 0) return std::nullopt;
  return fd;
}

TFd Accept(int listener, std::chrono::milliseconds deadline = 5s) {
  pollfd entry{listener, POLLIN, 0};
  // Polling first turns a connection that never comes into an empty TFd after the deadline, where
  // accept4 alone would block for good.
  if (::poll(&entry, 1, static_cast<int>(deadline.count())) != 1) return TFd();
  return TFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL makes
    // a closed connection an error instead of a SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Receives until Count bytes, end of stream or the deadline.
std::string Receive(int fd, std::size_t count, std::chrono::milliseconds deadline = 10s) {
  std::string received;
  const auto until = Clock::now() + deadline;
  char chunk[65536];
  while (received.size() < count && Clock::now() < until) {
    pollfd entry{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is checked again while nothing arrives.
    if (::poll(&entry, 1, 100) != 1) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    // A whole chunk is kept, so the result can be longer than count.
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received;
}

bool PeerSeesEndOfStream(int fd) {
  return test::WaitFor([&] {
    char byte = 0;
    // recv returns 0 only at the end of the stream. With nothing there yet it returns -1 because
    // of MSG_DONTWAIT, and WaitFor tries again.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  });
}

// The client's own descriptor: the local socket whose port is the accepted peer's remote port.
int ClientSocketOf(int peer) {
  // Both ends live in this process: if the peer sees remote port 40000, the client's socket is the
  // descriptor whose local port is 40000. F_GETFD filters out numbers that aren't open.
  const uint16_t port = PeerPort(peer);
  for (int fd = 0; fd < 4096; ++fd) {
    if (fd != peer && ::fcntl(fd, F_GETFD) >= 0 && LocalPort(fd) == port) return fd;
  }
  return -1;
}

// Receives through the client's input until Count bytes are buffered or Timeout ms have passed,
// and takes them (or what came) out of the buffer.
std::string ReadBytes(TTCPClient& client, std::size_t count, int32_t timeout = 5000) {
  TTCPClient::TInput input = client.Input();
  // One deadline covers all the Receive calls, so bytes that trickle in can't stretch the total
  // wait.
  TDeadline deadline(timeout);
  while (input.Unread().size() < count && input.Receive(deadline)) {
  }
  // substr stops at the end of the buffer, so after a time-out this is whatever came. Bytes beyond
  // count stay for the next read.
  const std::string bytes(input.Unread().substr(0, count));
  input.Consume(bytes.size());
  return bytes;
}

// A client connected to a loopback peer over IPv4.
class TcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = BoundSocket(AF_INET, 4);
    ASSERT_TRUE(listener);
    FListener = std::move(*listener);
    FClient.SetHost("127.0.0.1");
    FClient.SetPort(LocalPort(FListener.Get()));
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // and keeps the connection in the listener's backlog.
    FClient.Connect();
    FPeer = Accept(FListener.Get());
    ASSERT_GE(FPeer.Get(), 0);
  }

  void PeerSends(std::string_view bytes) { SendAll(FPeer.Get(), bytes); }

  TFd FListener;
  TFd FPeer;
  TTCPClient FClient;
};

class TcpClientConnectTest : public ::testing::TestWithParam<int> {};

TEST_P(TcpClientConnectTest, ConnectsOverLoopbackWithNoDelayAndReconnects) {
  const int family = GetParam();
  auto listener = BoundSocket(family, 4);
  // A machine without an IPv6 loopback address skips that case instead of failing.
  if (!listener) GTEST_SKIP() << "no loopback address of this family";
  TTCPClient client;
  client.SetHost(family == AF_INET ? "127.0.0.1" : "::1");
  client.SetIPVersion(family == AF_INET ? TIPVersion::IPv4 : TIPVersion::IPv6);
  client.SetPort(LocalPort(listener->Get()));
  client.SetConnectTimeout(5000);
  EXPECT_FALSE(client.Connected());
  client.Connect();
  EXPECT_TRUE(client.Connected());
  TFd peer = Accept(listener->Get());
  ASSERT_GE(peer.Get(), 0);

  const int socket = ClientSocketOf(peer.Get());
  ASSERT_GE(socket, 0);
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
  EXPECT_TRUE(::fcntl(socket, F_GETFD) & FD_CLOEXEC);
  // The socket has to be in blocking mode after the connect, since a send time-out delays only a
  // blocking send.
  EXPECT_FALSE(::fcntl(socket, F_GETFL) & O_NONBLOCK);

  client.Write("ping\n");
  EXPECT_EQ(Receive(peer.Get(), 5), "ping\n");
  SendAll(peer.Get(), "pong\n");
  EXPECT_EQ(ReadBytes(client, 5), "pong\n");

  // A second Connect closes the first connection before opening the next.
  client.Connect();
  EXPECT_TRUE(PeerSeesEndOfStream(peer.Get()));
  TFd second = Accept(listener->Get());
  ASSERT_GE(second.Get(), 0);
  // The new connection must start with an empty buffer.
  EXPECT_TRUE(client.Input().Unread().empty());

  client.Disconnect();
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(PeerSeesEndOfStream(second.Get()));
  // Disconnecting twice is allowed; the second call must not throw.
  client.Disconnect();
  // Without a connection, writing raises ESocketError, while reading and checking raise
  // EConnClosedGracefully.
  EXPECT_EQ(ErrorText<ESocketError>([&] { client.Write("x"); }), SSocketNotConnected);
  EXPECT_EQ(ErrorText<EConnClosedGracefully>([&] { (void)client.Input(); }), SConnClosedGracefully);
  EXPECT_EQ(ErrorText<EConnClosedGracefully>([&] { client.CheckForDisconnect(); }),
            SConnClosedGracefully);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpClientConnectTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

// TCP_NODELAY as the client was told; off means the system's default, Nagle's algorithm on.
TEST(TcpClient, NoDelayIsSetOnlyWhenAsked) {
  EXPECT_TRUE(TTCPClient().GetNoDelay()) << "on unless turned off";
  for (const bool noDelay : {true, false}) {
    SCOPED_TRACE(noDelay ? "SetNoDelay(true)" : "SetNoDelay(false)");
    auto listener = BoundSocket(AF_INET, 4);
    ASSERT_TRUE(listener);
    TTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(LocalPort(listener->Get()));
    client.SetNoDelay(noDelay);
    client.Connect();
    TFd peer = Accept(listener->Get());
    ASSERT_GE(peer.Get(), 0);
    const int socket = ClientSocketOf(peer.Get());
    ASSERT_GE(socket, 0);
    int value = -1;
    socklen_t length = sizeof value;
    ASSERT_EQ(::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
    // Comparing against zero matters because a set flag may be reported as any non-zero value.
    EXPECT_EQ(value != 0, noDelay);
  }
}

TEST(TcpClient, ConnectRefusedRaisesSocketError) {
  // Bound but not listening: the port is ours and every connect to it is refused.
  auto closedPort = BoundSocket(AF_INET, -1);
  ASSERT_TRUE(closedPort);
  const uint16_t port = LocalPort(closedPort->Get());
  TTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  EXPECT_EQ(ErrorText<ESocketError>([&] { client.Connect(); }),
            Format(SSocketConnectFailed, "127.0.0.1", port, "Connection refused"));
  EXPECT_FALSE(client.Connected());
}

TEST(TcpClient, ConnectTimeoutIsHonoured) {
  // A listener that accepts nothing with a backlog of 0 drops further SYNs once its queue holds
  // one connection, so a connect to it hangs until the client gives up.
  auto listener = BoundSocket(AF_INET, 0);
  ASSERT_TRUE(listener);
  const uint16_t port = LocalPort(listener->Get());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::vector<TFd> fillers;
  bool full = false;
  for (int i = 0; i < 8 && !full; ++i) {
    // A non-blocking filler returns from connect at once, and poll then shows whether its
    // handshake completes.
    TFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(filler.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd entry{filler.Get(), POLLOUT, 0};
    // No writability within 200 ms means that the handshake is stuck, so the queue is full and the
    // client's connect will hang as well.
    full = ::poll(&entry, 1, 200) == 0;
    // Fillers stay open until the test ends, so the connections they hold keep the queue full.
    fillers.push_back(std::move(filler));
  }
  if (!full) GTEST_SKIP() << "loopback accepted every connection; the time-out cannot be shown";

  TTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  client.SetConnectTimeout(300);
  const auto start = Clock::now();
  EXPECT_EQ(ErrorText<ESocketError>([&] { client.Connect(); }),
            Format(SSocketConnectFailed, "127.0.0.1", port, "Connection timed out"));
  const auto elapsed = Clock::now() - start;
  // The lower limit shows that the client really waited for its 300 ms, with 20 ms of slack for
  // the clocks. The upper one shows that it didn't wait for the kernel to give up.
  EXPECT_GE(elapsed, 280ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_FALSE(client.Connected());
}

TEST_F(TcpClientTest, CheckForDisconnectRaisesOnlyOnceTheBufferIsConsumed) {
  const auto start = Clock::now();
  // On an open, silent connection the check must return quickly instead of waiting for data.
  EXPECT_NO_THROW(FClient.CheckForDisconnect());
  EXPECT_LT(Clock::now() - start, 1s);

  PeerSends("tail");
  FPeer.Reset();
  // Ignoring the buffer, the close is reported as soon as it is seen.
  ASSERT_TRUE(test::WaitFor([&] {
    try {
      // The second argument makes the check look past unread bytes, so it can raise while "tail"
      // is still waiting.
      FClient.CheckForDisconnect(true, true);
      return false;
    } catch (const EConnClosedGracefully&) {
      return true;
    }
  }));
  EXPECT_NO_THROW(FClient.CheckForDisconnect());
  TTCPClient::TInput input = FClient.Input();
  // Seeing the close meant taking in the four bytes ahead of it; they must still be there for the
  // reader.
  EXPECT_EQ(input.Unread(), "tail");
  // More bytes cannot come, whatever is buffered.
  TDeadline deadline(2000);
  EXPECT_EQ(ErrorText<EConnClosedGracefully>([&] { (void)input.Receive(deadline); }),
            SConnClosedGracefully);
  EXPECT_EQ(input.Unread(), "tail");
  input.Consume(4);
  // With false the check stays silent even though the buffer is now empty and the peer is gone.
  // The next call, with the default, raises.
  EXPECT_NO_THROW(FClient.CheckForDisconnect(false));
  EXPECT_EQ(ErrorText<EConnClosedGracefully>([&] { FClient.CheckForDisconnect(); }),
            SConnClosedGracefully);
  EXPECT_FALSE(FClient.Connected());

  const auto waited = Clock::now();
  TDeadline again(2000);
  EXPECT_THROW((void)input.Receive(again), EConnClosedGracefully);
  // Once the close is known, Receive fails at once instead of using up its 2 s.
  EXPECT_LT(Clock::now() - waited, 1s);
}

// With nothing buffered the socket is asked whether the peer has closed, without taking its bytes
// in: what nobody has asked for stays in the kernel.
TEST_F(TcpClientTest, CheckForDisconnectLooksAtTheSocketWithoutTakingBytesIn) {
  PeerSends("x");
  // Waits until the byte has reached the client's socket; otherwise the check below could pass
  // just because nothing had arrived.
  ASSERT_TRUE(test::WaitFor([&] {
    pollfd entry{ClientSocketOf(FPeer.Get()), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
  }));
  EXPECT_NO_THROW(FClient.CheckForDisconnect());
  EXPECT_TRUE(FClient.Input().Unread().empty());
  EXPECT_EQ(ReadBytes(FClient, 1), "x");

  FPeer.Reset();
  // The close takes a moment to arrive, so the check is repeated until it raises.
  EXPECT_TRUE(test::WaitFor([&] {
    return ErrorText<EConnClosedGracefully>([&] { FClient.CheckForDisconnect(); }) ==
           SConnClosedGracefully;
  }));
  EXPECT_FALSE(FClient.Connected());
}

TEST_F(TcpClientTest, InputReceiveWaitsForBytesUntilItsDeadline) {
  TTCPClient::TInput input = FClient.Input();
  auto start = Clock::now();
  TDeadline brief(50);
  EXPECT_FALSE(input.Receive(brief));
  EXPECT_GE(Clock::now() - start, 45ms);
  EXPECT_TRUE(input.Unread().empty());

  std::thread writer([&] {
    // The delay lets Receive start waiting before the bytes come, so the test covers waking up and
    // not only finding data ready.
    std::this_thread::sleep_for(30ms);
    PeerSends("data");
  });
  start = Clock::now();
  TDeadline ample(5000);
  EXPECT_TRUE(input.Receive(ample));
  EXPECT_LT(Clock::now() - start, 4s);
  writer.join();
  EXPECT_EQ(input.Unread(), "data");
}

TEST_F(TcpClientTest, WritesAndReadsRunConcurrently) {
  // The peer echoes; the client writes 8 MB on one thread and reads the echo on another.
  constexpr std::size_t Size = 8 * 1024 * 1024;
  std::string sent(Size, '\0');
  // The i / 251 term breaks the 256-byte period that i * 7 alone would have. Without it a lost 64
  // KiB block would leave the same pattern, and the final comparison could not point to reordered
  // blocks.
  for (std::size_t i = 0; i < Size; ++i) sent[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  std::thread echo([&] {
    std::size_t echoed = 0;
    while (echoed < Size) {
      // Asking for one byte returns as soon as any arrive, up to a full chunk. An empty result
      // means a close or a time-out and ends the thread, so that join doesn't hang.
      const std::string chunk = Receive(FPeer.Get(), 1, 10s);
      if (chunk.empty()) return;
      SendAll(FPeer.Get(), chunk);
      echoed += chunk.size();
    }
  });
  // Writing needs its own thread: if nobody read the echo, the socket buffers would fill, the peer
  // would stop receiving and Write would stall.
  auto writer = std::async(std::launch::async, [&] { FClient.Write(sent); });
  std::string received;
  EXPECT_NO_THROW(received = ReadBytes(FClient, Size, 10000));
  EXPECT_NO_THROW(writer.get());
  echo.join();
  // A plain comparison keeps a failure from printing both 8 MB strings.
  EXPECT_TRUE(received == sent);
}

TEST_F(TcpClientTest, SendTimeoutOptionIsSetOnlyWhenItChanges) {
  // The counter covers the whole process, so only its growth from here on is compared.
  const int before = SendTimeoutOptionsSet;
  for (int i = 0; i < 100; ++i) FClient.Write("x", 3000);
  EXPECT_EQ(SendTimeoutOptionsSet - before, 1);
  FClient.Write("x", -1);
  FClient.Write("x", 2000);
  FClient.Write("x", 2000);
  // The hundred writes account for one. The -1 leaves the option alone, the first 2000 changes it
  // and the second finds it set; had -1 changed it too, the total would be 3.
  EXPECT_EQ(SendTimeoutOptionsSet - before, 2);
}

TEST_F(TcpClientTest, WriteTimesOutAndFailsOnAClosedPeerWithoutSigpipe) {
  const int socket = ClientSocketOf(FPeer.Get());
  ASSERT_GE(socket, 0);
  FClient.SetSendTimeout(3000);
  timeval value{};
  socklen_t length = sizeof value;
  // The time-out set above must already be on the connected socket, before any write: 3000 ms is 3
  // s and 0 µs.
  ASSERT_EQ(::getsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, &length), 0);
  EXPECT_EQ(value.tv_sec, 3);
  EXPECT_EQ(value.tv_usec, 0);

  // The peer reads nothing: once the socket buffers are full a write waits 100 ms and fails.
  // Part of the bytes went out, so the peer would take the next write as their rest: the
  // connection is closed, and nothing more can be written to it.
  FClient.SetSendTimeout(100);
  const std::string big(64 * 1024 * 1024, 'w');
  const auto start = Clock::now();
  const std::string cut = ErrorText<ESocketError>([&] { FClient.Write(big); });
  EXPECT_LT(Clock::now() - start, 5s);
  // How many bytes went out depends on the socket buffers, so only the text before and after that
  // number is checked.
  EXPECT_EQ(cut.rfind("Socket error: write cut short after ", 0), 0u) << cut;
  EXPECT_NE(cut.find(" of 67108864 bytes (timed out); the connection was closed"),
            std::string::npos)
      << cut;
  EXPECT_FALSE(FClient.Connected());
  EXPECT_THROW(FClient.Write("SEND\n\n\0"), ESocketError);
  FClient.Connect();
  // Assigning the new peer also closes the old one, which had read nothing.
  FPeer = Accept(FListener.Get());

  // Writing to a peer that has gone fails with the reason instead of killing the process.
  FPeer.Reset();
  std::string failure;
  // A first write can still succeed, because the kernel takes the byte before the peer's reset
  // comes back; the loop repeats until one fails.
  EXPECT_TRUE(test::WaitFor([&] {
    failure = ErrorText<ESocketError>([&] { FClient.Write("x"); });
    return failure != "<no exception>";
  }));
  EXPECT_EQ(failure.rfind("Socket error: write failed: ", 0), 0u) << failure;
}

TEST_F(TcpClientTest, DisconnectFromAnotherThreadWakesABlockedReader) {
  TTCPClient::TInput input = FClient.Input();
  auto reader = std::async(std::launch::async, [&] {
    try {
      TDeadline unlimited(TTCPClient::InfiniteTimeout);
      (void)input.Receive(unlimited);
      return std::string("bytes");
    } catch (const EConnClosedGracefully& e) {
      return std::string(e.what());
    }
  });
  // Still running after 50 ms means that the reader is blocked in Receive when Disconnect is
  // called.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  FClient.Disconnect();
  const bool woke = reader.wait_for(5s) == std::future_status::ready;
  // A future from std::async waits for its thread when it is destroyed, so a reader that stayed
  // blocked would hang the test instead of failing it.
  if (!woke) FPeer.Reset();  // unblocks a reader that Disconnect failed to wake
  EXPECT_TRUE(woke);
  EXPECT_EQ(reader.get(), SConnClosedGracefully);
  EXPECT_FALSE(FClient.Connected());
  EXPECT_TRUE(input.Unread().empty());
}

// The transport's errors belong to the library's exception family: one handler for EMQException
// catches a refused connect, a write without a connection, a closed connection and a TLS setup
// that failed.
TEST_F(TcpClientTest, TransportErrorsAreCaughtAsEMQException) {
  auto closedPort = BoundSocket(AF_INET, -1);
  ASSERT_TRUE(closedPort);
  const uint16_t port = LocalPort(closedPort->Get());
  TTCPClient refused;
  refused.SetHost("127.0.0.1");
  refused.SetPort(port);
  TTCPClient idle;
  TTCPClient tls;
  tls.SetHost("127.0.0.1");
  // The fixture's listener takes connections, so a refused connect can't be the error that this
  // case sees.
  tls.SetPort(LocalPort(FListener.Get()));
  TTlsSettings settings;
  settings.Enabled = true;
  settings.VerifyPeer = false;
  settings.CertificateFile = "client.pem";  // and no key file
  tls.SetTls(settings);
  struct TCase {
    const char* name;
    std::function<void()> action;
    std::string text;
  };
  const TCase cases[] = {
      {"refused connect", [&] { refused.Connect(); },
       Format(SSocketConnectFailed, "127.0.0.1", port, "Connection refused")},
      {"write without a connection", [&] { idle.Write("x"); }, SSocketNotConnected},
      {"input without a connection", [&] { (void)idle.Input(); }, SConnClosedGracefully},
      {"TLS that cannot be set up", [&] { tls.Connect(); },
       TlsAvailable() ? Format(STlsSetupFailed, STlsCertificateNeedsKey)
                      : std::string(STlsUnavailable)},
  };
  for (const TCase& c : cases) {
    // The template argument is the base class, so this passes only if each of the different errors
    // derives from it.
    EXPECT_EQ(ErrorText<EMQException>(c.action), c.text) << c.name;
  }
  EXPECT_FALSE(tls.Connected());
}

TEST(Utf8, ValidTextIsReturnedWithoutACopy) {
  // A thousand characters don't fit inside the string object itself, so the text lives on the heap
  // and moving it keeps its address. A short text would be copied into the new object and the
  // pointers would differ.
  std::string text(1000, 'a');
  text += "h\xC3\xA9";
  EXPECT_TRUE(IsValidUtf8(text));
  const char* data = text.data();
  const std::string result = ReplaceInvalidUtf8(std::move(text));
  EXPECT_EQ(result.data(), data);
  // 0xC3 opens a two-byte sequence, so on its own it is incomplete.
  EXPECT_FALSE(IsValidUtf8("\xC3"));
}

}  // namespace
}  // namespace korvan
