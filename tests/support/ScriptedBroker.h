#pragma once
// A scripted STOMP broker on loopback for tests where exact bytes, header order or a misbehaving
// broker matter. It listens on 127.0.0.1 (or ::1) on an ephemeral port, runs a script of steps for
// each accepted connection on a thread of that connection, and records every byte each client
// sends, split into frames and heart-beats. Nothing is interpreted beyond what a step asks for.
// Given BrokerTls it speaks TLS: each connection's handshake runs before its script, and the steps
// read and write through TLS (the recorded bytes are the plaintext).
//
// Example:
//   ScriptedBroker broker(
//       Script().ExpectFrame("CONNECT").Connected().ExpectFrame("SEND").Receipt());
//   ... connect a client to broker.Url() and send with a receipt ...
//   ASSERT_TRUE(broker.WaitForFrames(2));
//   EXPECT_EQ(RawFrame::Parse(broker.Frames()[1]).HeaderNames(), ...);
//   EXPECT_EQ(broker.Errors(), "");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/RawFrame.h"

struct ssl_st;

namespace korvan::test {

/// The wait of ExpectFrame and of the broker's Wait* helpers unless a test gives another.
inline constexpr std::chrono::milliseconds DefaultWait{5000};

enum class Loopback { IPv4, IPv6 };

/// TLS for a ScriptedBroker: its certificate (PEM, chain allowed) and key (PEM).
struct BrokerTls {
  std::string CertificateFile;
  std::string KeyFile;
  /// When set, the handshake needs a client certificate signed by a CA of this PEM file; a client
  /// without one fails the handshake (recorded as a script error).
  std::string ClientCAFile;
  /// Speaks TLS 1.2 at most. A client certificate is then judged inside the handshake, so its
  /// refusal fails the client's handshake; with TLS 1.3 the client's side is done first and the
  /// refusal comes to its first read.
  bool Tls12Only = false;
};

class Connection;

namespace detail {
struct BrokerState;
}

/// The steps run, in order, on one accepted connection. A value: build it, then hand a copy to the
/// broker. Each builder call appends one step and returns *this. Used by one thread at a time.
class Script final {
 public:
  /// Waits for the next whole frame from the client (up to and including its NUL); frames that
  /// arrived during earlier steps are taken in order. With a Command, a different command is
  /// recorded as an error and the script goes on. No frame within Timeout, or a client that
  /// closes first, is an error that ends the script.
  Script& ExpectFrame(std::string command = {}, std::chrono::milliseconds timeout = DefaultWait);
  /// Writes the bytes as they stand (CR LF lines, garbage and partial frames included).
  Script& Send(std::string bytes);
  /// Writes the bytes ChunkSize at a time with Pause after each chunk but the last, so the client
  /// meets a frame split across reads (the broker's sockets have TCP_NODELAY set).
  Script& SendSlowly(std::string bytes, std::size_t chunkSize, std::chrono::milliseconds pause);
  /// Send(BuildFrame(...)): the frame ends with NUL LF as ActiveMQ writes it.
  Script& SendFrame(std::string command, HeaderList headers = {}, std::string body = {});
  /// Sends "CONNECTED\nversion:<Version>\nheart-beat:<HeartBeat>\nsession:session-<index>\n
  /// server:ScriptedBroker\n\n\0\n"; an empty Version or HeartBeat leaves that header out.
  Script& Connected(std::string version = "1.2", std::string heartBeat = "0,0");
  /// Answers the last frame taken by ExpectFrame with "RECEIPT\nreceipt-id:<its receipt>\n\n\0\n".
  /// A frame without a "receipt" header is recorded as an error and nothing is sent.
  Script& Receipt();
  /// Stalls, still recording what the client sends.
  Script& Pause(std::chrono::milliseconds duration);
  /// Waits until Condition (called on the connection's thread) holds: lets a test choose when the
  /// broker goes on. Not holding within Timeout is an error that ends the script.
  Script& Await(std::function<bool()> condition, std::chrono::milliseconds timeout = DefaultWait);
  /// Keeps the connection open and sends nothing until the client closes it or the broker stops:
  /// the broker that accepts TCP and never answers.
  Script& Hold();
  /// Reads what the client has already sent, then closes the connection in order (FIN; over TLS
  /// after close_notify). Closing a socket with unread input would make the kernel send RST
  /// instead.
  Script& Close();
  /// Closes the connection with RST (SO_LINGER 0): "connection reset by peer" on the client.
  Script& Reset();
  /// As Close, but over TLS without close_notify first: the TLS stream ends where it stands
  /// (without TLS the same as Close).
  Script& CloseTcp();
  /// A step of the test's own; Connection offers the same operations as the steps above.
  Script& Do(std::function<void(Connection&)> step);

 private:
  friend struct detail::BrokerState;
  struct Step {
    std::string FName;
    std::function<void(Connection&)> FRun;
  };
  Script& Add(std::string name, std::function<void(Connection&)> run);
  std::vector<Step> FSteps;
};

/// One accepted connection as seen by its script. Used only by the thread running that script
/// (inside Do steps). Operations that end the script throw an exception of the fixture: let it
/// pass (do not catch everything in a Do step).
class Connection final {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// 0 for the first connection the broker accepted, then 1, 2 ...
  [[nodiscard]] std::size_t Index() const noexcept { return FIndex; }
  /// As Script::ExpectFrame; returns the whole frame.
  std::string ExpectFrame(std::string_view command = {},
                          std::chrono::milliseconds timeout = DefaultWait);
  /// The frame last taken by ExpectFrame; empty before the first.
  [[nodiscard]] const std::string& LastFrame() const noexcept { return FLastFrame; }
  /// Writes all bytes (within DefaultWait). A failed write, or a connection that either side has
  /// closed, is an error that ends the script.
  void Send(std::string_view bytes);
  void SendSlowly(std::string_view bytes, std::size_t chunkSize, std::chrono::milliseconds pause);
  void Pause(std::chrono::milliseconds duration);
  /// Records what the client sends until Condition holds; false when Timeout passed first.
  bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  void Hold();
  /// Over TLS sends close_notify before the FIN.
  void Close();
  void Reset();
  void CloseTcp();
  /// Whether the connection speaks TLS.
  [[nodiscard]] bool Tls() const noexcept { return FSsl != nullptr; }
  /// Writes the bytes on the TCP socket itself, past TLS (without TLS the same as Send): with
  /// Sealed, a TLS record cut short or spoilt.
  void SendRaw(std::string_view bytes);
  /// The TLS records Send would write for the bytes, without writing them; without TLS the bytes
  /// themselves. The connection's TLS write state moves past them: whatever is sent after a part
  /// of them breaks the stream, so only a test that ends the stream uses it.
  std::string Sealed(std::string_view bytes);
  /// Whether the client has closed its side (or reset the connection).
  [[nodiscard]] bool ClientClosed() const noexcept { return FClientClosed; }
  /// Records a script error naming this connection and the step in progress.
  void Fail(std::string_view text);

 private:
  friend struct detail::BrokerState;
  Connection(detail::BrokerState& state, std::size_t index, int socket);
  [[noreturn]] void Abort(std::string_view text);
  void CheckStopping() const;
  // Reads and records whatever the client sends until Done holds or Deadline passes.
  bool PumpUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done);
  void ReadAvailable(bool wait);
  void CloseSocket(bool reset) noexcept;
  // Writes every byte on the socket itself within DefaultWait; ReadWhileFull takes in what the
  // client sends while its window is full.
  void SendOnSocket(std::string_view bytes, bool readWhileFull);
  // The TLS handshake as the server, within DefaultWait; a failure ends the script.
  void AcceptTls();
  void SendTls(std::string_view bytes);
  void ReadAvailableTls(bool drain);
  // After a failed handshake: sends FIN after OpenSSL's alert and reads (unrecorded) until the
  // client closes, so that its late bytes do not turn the close into a reset that would lose the
  // alert.
  void LingerAfterFailedHandshake() noexcept;

  detail::BrokerState& FState;
  std::size_t FIndex;
  int FSocket;
  ssl_st* FSsl = nullptr;
  bool FClientClosed = false;
  std::size_t FNextFrame = 0;
  std::string FLastFrame;
  std::string FStep;
};

/// The broker. Listens from construction until Stop or destruction. All public operations may be
/// called from any thread, except Stop (and the destructor) from inside a Do step; recorded data
/// stay readable after Stop.
class ScriptedBroker final {
 public:
  /// Starts listening on the loopback address of Family, on a port chosen by the system, and runs
  /// DefaultScript on every connection without a script of its own. An empty script records and
  /// never answers. Throws std::runtime_error when the address cannot be bound.
  explicit ScriptedBroker(Script defaultScript = {}, Loopback family = Loopback::IPv4);
  /// The same over TLS with the certificate and key of Tls. Throws std::runtime_error when they
  /// cannot be loaded or the test support was built without OpenSSL.
  ScriptedBroker(Script defaultScript, const BrokerTls& tls, Loopback family = Loopback::IPv4);
  /// Stop: never waits longer than a step of the test's own takes to finish.
  ~ScriptedBroker();
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  /// The script of the connection with this index (0 = the first accepted); set it before the
  /// client connects. Failover tests give each attempt its own.
  void SetScript(std::size_t connection, Script script);
  void SetDefaultScript(Script script);

  [[nodiscard]] uint16_t Port() const noexcept;
  /// "127.0.0.1" or "::1".
  [[nodiscard]] std::string Host() const;
  /// "stomp://127.0.0.1:<port>" or "stomp://[::1]:<port>"; "stomp+ssl://..." over TLS.
  [[nodiscard]] std::string Url() const;

  /// Stops accepting, ends every script (closing its connection) and joins all threads.
  /// Idempotent.
  void Stop();

  [[nodiscard]] std::size_t ConnectionCount() const;
  /// Every byte the client of that connection sent, in order; empty for an unknown index.
  [[nodiscard]] std::string Received(std::size_t connection = 0) const;
  /// The whole frames of that connection, each ending in its NUL; the LF (or CR LF) heart-beats
  /// between frames are left out and only counted.
  [[nodiscard]] std::vector<std::string> Frames(std::size_t connection = 0) const;
  [[nodiscard]] std::size_t HeartbeatCount(std::size_t connection = 0) const;
  /// Every script error and malformed client frame, one per line; empty when all went as
  /// scripted.
  [[nodiscard]] std::string Errors() const;

  bool WaitForConnections(std::size_t count,
                          std::chrono::milliseconds deadline = DefaultWait) const;
  bool WaitForFrames(std::size_t count, std::chrono::milliseconds deadline = DefaultWait,
                     std::size_t connection = 0) const;
  /// True once the client of that connection closed or reset it; a connection the broker closed
  /// first never reports it.
  bool WaitForClientClose(std::size_t connection = 0,
                          std::chrono::milliseconds deadline = DefaultWait) const;
  /// Over TLS: whether the client ended its side in order, with close_notify, rather than by
  /// closing TCP under the stream (or resetting it). False while it has not closed.
  [[nodiscard]] bool ClientSentCloseNotify(std::size_t connection = 0) const;
  /// True once at least one connection was accepted and the script of every accepted connection
  /// has ended (a Hold step ends when the client closes).
  bool WaitForScriptDone(std::chrono::milliseconds deadline = DefaultWait) const;

 private:
  std::unique_ptr<detail::BrokerState> FState;
};

/// A loopback port on which nothing listens (bound to port 0, read and closed again): a connect
/// there is refused.
[[nodiscard]] uint16_t UnusedLoopbackPort(Loopback family = Loopback::IPv4);

/// A loopback listener whose accept queue is full and which never accepts: on Linux a further
/// connect gets no answer to its SYN and runs into the client's connect time-out. Throws
/// std::runtime_error when the queue cannot be filled. Used by one thread at a time.
class FullBacklogListener final {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  [[nodiscard]] uint16_t Port() const noexcept { return FPort; }
  [[nodiscard]] std::string Host() const { return "127.0.0.1"; }
  [[nodiscard]] std::string Url() const;

 private:
  int FListener = -1;
  uint16_t FPort = 0;
  std::vector<int> FFillers;
};

}  // namespace korvan::test
