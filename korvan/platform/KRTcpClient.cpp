#include "korvan/platform/KRTcpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "korvan/platform/KRClock.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRUtf8.h"

namespace korvan {

namespace {

// Bytes asked of the kernel per receive call.
constexpr std::size_t ReceiveChunk = 64 * 1024;

std::string SystemReason(int error) { return std::system_category().message(error); }

// Waits for Events on Socket until the deadline; EINTR restarts the wait with the time left.
// Returns poll's revents, 0 on time-out, -1 with errno on failure.
int WaitForSocket(int socket, short events, TDeadline& deadline) {
  for (;;) {
    pollfd entry{socket, events, 0};
    const int ready = ::poll(&entry, 1, deadline.Remaining());
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

struct TTCPClient::TConnection {
  explicit TConnection(int socket) noexcept : Socket(socket) {}
  ~TConnection() { ::close(Socket); }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  const int Socket;

  // Received bytes not yet read are Data[Begin, End). Only the one reading thread touches the
  // buffer; bytes are received straight into its free tail.
  std::unique_ptr<char[]> Data;
  std::size_t Capacity = 0;
  std::size_t Begin = 0;
  std::size_t End = 0;
  // Set once a receive met the end of the stream or failed: no more bytes will come.
  std::atomic<bool> PeerClosed{false};

  // Writers take turns: a frame goes out whole. The send time-out last applied to the socket
  // (-1: the system's default) is kept so the option is set only when it changes.
  std::mutex WriteLock;
  int32_t AppliedSendTimeout = -1;

  [[nodiscard]] std::size_t Available() const noexcept { return End - Begin; }
  // Never null, even before the first receive: memchr and friends must not be handed null.
  [[nodiscard]] const char* Unread() const noexcept { return Data ? Data.get() + Begin : ""; }

  enum class TFillResult { Data, TimedOut, Closed, Failed };
  TFillResult Fill(TDeadline& deadline, int& error);

  void Consume(std::size_t count) noexcept {
    Begin += count;
    if (Begin == End) {
      Begin = End = 0;
      // After a large frame the buffer goes back to its usual size, so memory stays flat.
      if (Capacity > InitialCapacity) {
        Data.reset();
        Capacity = 0;
      }
    }
  }

 private:
  static constexpr std::size_t InitialCapacity = 2 * ReceiveChunk;
  // Makes room for at least one receive chunk after End: moves the unread bytes to the front
  // when that frees enough, otherwise grows to hold them and one more chunk.
  void MakeRoom();
  // One non-blocking receive into the free tail: bytes received, 0 at the end of the stream, -1
  // with errno otherwise.
  ssize_t ReceiveNow();
};

void TTCPClient::TConnection::MakeRoom() {
  if (Capacity - End >= ReceiveChunk) return;
  const std::size_t unread = Available();
  if (Capacity - unread >= ReceiveChunk && Data) {
    std::memmove(Data.get(), Data.get() + Begin, unread);
  } else {
    const std::size_t capacity = std::max({InitialCapacity, 2 * Capacity, unread + ReceiveChunk});
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (unread > 0) std::memcpy(grown.get(), Data.get() + Begin, unread);
    Data = std::move(grown);
    Capacity = capacity;
  }
  Begin = 0;
  End = unread;
}

ssize_t TTCPClient::TConnection::ReceiveNow() {
  MakeRoom();
  ssize_t received = 0;
  do {
    received = ::recv(Socket, Data.get() + End, Capacity - End, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received > 0) End += static_cast<std::size_t>(received);
  return received;
}

// Receives what the socket has within the deadline into the buffer. The socket is asked first
// without waiting, so a busy connection costs no poll and no clock. End of stream and receive
// errors mark the connection closed for good; Error receives the reason of a failure.
TTCPClient::TConnection::TFillResult TTCPClient::TConnection::Fill(TDeadline& deadline,
                                                                   int& error) {
  error = 0;
  if (PeerClosed) return TFillResult::Closed;
  bool waited = false;
  for (;;) {
    const ssize_t received = ReceiveNow();
    if (received > 0) return TFillResult::Data;
    if (received == 0) {
      PeerClosed = true;
      return TFillResult::Closed;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      PeerClosed = true;
      return TFillResult::Failed;
    }
    if (waited && deadline.Passed()) return TFillResult::TimedOut;
    const int events = WaitForSocket(Socket, POLLIN, deadline);
    if (events == 0) return TFillResult::TimedOut;
    if (events < 0) {
      error = errno;
      PeerClosed = true;
      return TFillResult::Failed;
    }
    waited = true;
  }
}

namespace {

[[noreturn]] void RaiseClosed() { throw EConnClosedGracefully(SConnClosedGracefully); }

[[noreturn]] void RaiseReadFailed(int error) {
  throw ESocketError(Format(SSocketReadFailed, SystemReason(error).c_str()));
}

// A connected socket to the first address that answers, or -1 with Error set. The socket is
// non-blocking only while connecting, so that poll can bound the connect; afterwards writes
// block (SO_SNDTIMEO bounds them) and reads poll first.
int ConnectSocket(const addrinfo& address, TDeadline& deadline, int& error) {
  const int socket = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                              address.ai_protocol);
  if (socket < 0) {
    error = errno;
    return -1;
  }
  error = 0;
  if (::connect(socket, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
    } else {
      const int events = WaitForSocket(socket, POLLOUT, deadline);
      if (events == 0) {
        error = ETIMEDOUT;
      } else if (events < 0) {
        error = errno;
      } else {
        socklen_t length = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  if (error == 0) {
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

void SetSocketOption(int socket, int level, int name, const void* value, socklen_t length,
                     const char* description) {
  if (::setsockopt(socket, level, name, value, length) != 0) {
    throw ESocketError(Format(SSocketOptionFailed, description, SystemReason(errno).c_str()));
  }
}

void ApplySendTimeout(int socket, int32_t milliseconds) {
  const int32_t limit = milliseconds > 0 ? milliseconds : 0;  // 0: blocking without limit
  timeval value{};
  value.tv_sec = limit / 1000;
  value.tv_usec = static_cast<suseconds_t>(limit % 1000) * 1000;
  SetSocketOption(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value, "SO_SNDTIMEO");
}

}  // namespace

TTCPClient::TTCPClient() = default;

TTCPClient::~TTCPClient() { Disconnect(); }

std::shared_ptr<TTCPClient::TConnection> TTCPClient::CurrentConnection() const {
  const std::lock_guard lock(FConnectionLock);
  return FConnection;
}

int32_t TTCPClient::EffectiveReadTimeout(int32_t timeout) const noexcept {
  if (timeout >= 0) return timeout;
  return FReadTimeout > 0 ? FReadTimeout : InfiniteTimeout;
}

void TTCPClient::Connect() {
  Disconnect();

  addrinfo hints{};
  hints.ai_family = FIPVersion == TIPVersion::IPv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  const std::string service = std::to_string(FPort);
  const int resolved = ::getaddrinfo(FHost.c_str(), service.c_str(), &hints, &addresses);
  if (resolved != 0) {
    const std::string reason =
        resolved == EAI_SYSTEM ? SystemReason(errno) : std::string(::gai_strerror(resolved));
    throw ESocketError(Format(SSocketResolveFailed, FHost.c_str(), reason.c_str()));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(addresses, &::freeaddrinfo);

  // The connect time-out bounds the whole attempt, over every address the name resolved to.
  TDeadline deadline(FConnectTimeout > 0 ? FConnectTimeout : -1);
  int error = ENOTCONN;
  int socket = -1;
  for (const addrinfo* address = addresses; address != nullptr && socket < 0;
       address = address->ai_next) {
    socket = ConnectSocket(*address, deadline, error);
    if (socket < 0 && deadline.Passed()) break;
  }
  if (socket < 0) {
    throw ESocketError(
        Format(SSocketConnectFailed, FHost.c_str(), FPort, SystemReason(error).c_str()));
  }
  auto connection = std::make_shared<TConnection>(socket);

  // A STOMP frame is written in one piece and must leave at once, not wait for the
  // acknowledgement of the previous one as Nagle's algorithm would make it.
  const int noDelay = 1;
  SetSocketOption(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay, "TCP_NODELAY");
  if (FSendTimeout >= 0) {
    ApplySendTimeout(socket, FSendTimeout);
    connection->AppliedSendTimeout = FSendTimeout;
  }

  const std::lock_guard lock(FConnectionLock);
  FConnection = std::move(connection);
}

void TTCPClient::Disconnect() noexcept {
  std::shared_ptr<TConnection> connection;
  {
    const std::lock_guard lock(FConnectionLock);
    connection.swap(FConnection);
  }
  // Shutting down wakes a reader blocked in poll and a writer blocked in send on another thread;
  // the descriptor itself is closed when the last of them lets go of the connection.
  if (connection) ::shutdown(connection->Socket, SHUT_RDWR);
}

bool TTCPClient::Connected() const noexcept {
  const std::lock_guard lock(FConnectionLock);
  return FConnection != nullptr && !FConnection->PeerClosed;
}

std::string TTCPClient::ReadLine(char terminator, int32_t timeout, int32_t maxLength) {
  FReadLnTimedOut = false;
  const auto connection = CurrentConnection();
  if (!connection) RaiseClosed();
  TConnection& input = *connection;
  // A maximum of 0 (given or configured) means no limit.
  const int32_t limit = maxLength < 0 ? FMaxLineLength : maxLength;
  const std::size_t maxBytes =
      limit > 0 ? static_cast<std::size_t>(limit) : std::numeric_limits<std::size_t>::max();
  const bool dropCR = terminator == '\n';
  TDeadline deadline(EffectiveReadTimeout(timeout));

  std::size_t scanned = 0;  // unread bytes already known not to hold the terminator
  for (;;) {
    const std::size_t available = input.Available();
    const void* found = std::memchr(input.Unread() + scanned, terminator, available - scanned);
    if (found != nullptr) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - input.Unread());
      std::size_t length = end;
      if (dropCR && length > 0 && input.Unread()[length - 1] == '\r') --length;
      if (length > maxBytes) throw ELineTooLong(SMaxLineLengthExceeded);
      std::string line(input.Unread(), length);
      input.Consume(end + 1);
      return ReplaceInvalidUtf8(std::move(line));
    }
    scanned = available;
    // Without a terminator yet, the line is already too long unless its last byte is a CR that
    // the coming LF would drop.
    if (available > maxBytes &&
        !(dropCR && available - 1 == maxBytes && input.Unread()[available - 1] == '\r')) {
      throw ELineTooLong(SMaxLineLengthExceeded);
    }
    int error = 0;
    const TConnection::TFillResult result = input.Fill(deadline, error);
    if (result == TConnection::TFillResult::TimedOut) break;
    if (result == TConnection::TFillResult::Closed) RaiseClosed();
    if (result == TConnection::TFillResult::Failed) RaiseReadFailed(error);
  }
  FReadLnTimedOut = true;
  return {};
}

std::string TTCPClient::ReadBytes(std::size_t count) {
  if (count == 0) return {};
  const auto connection = CurrentConnection();
  if (!connection) RaiseClosed();
  TConnection& input = *connection;
  const int32_t timeout = EffectiveReadTimeout(InfiniteTimeout);
  // The buffer grows by what each receive brings, never by Count: a length announced by the
  // peer must not reserve memory the peer never sends.
  while (input.Available() < count) {
    int error = 0;
    TDeadline deadline(timeout);
    const TConnection::TFillResult result = input.Fill(deadline, error);
    if (result == TConnection::TFillResult::TimedOut) throw EReadTimeout(SReadTimedOut);
    if (result == TConnection::TFillResult::Closed) RaiseClosed();
    if (result == TConnection::TFillResult::Failed) RaiseReadFailed(error);
  }
  std::string bytes(input.Unread(), count);
  input.Consume(count);
  return bytes;
}

uint8_t TTCPClient::ReadByte() { return static_cast<uint8_t>(ReadBytes(1)[0]); }

bool TTCPClient::InputBufferIsEmpty() const noexcept {
  const auto connection = CurrentConnection();
  return !connection || connection->Available() == 0;
}

bool TTCPClient::CheckForDataOnSource(int32_t timeout) {
  const auto connection = CurrentConnection();
  if (!connection) return false;
  if (connection->Available() == 0) {
    int error = 0;
    TDeadline deadline(timeout < 0 ? InfiniteTimeout : timeout);
    connection->Fill(deadline, error);
  }
  return connection->Available() > 0;
}

void TTCPClient::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  const auto connection = CurrentConnection();
  bool closed = true;
  bool buffered = false;
  if (connection) {
    if (ignoreBuffer) {
      // The end of the stream may lie behind bytes not received yet: take them in.
      int error = 0;
      TDeadline now(0);
      while (connection->Fill(now, error) == TConnection::TFillResult::Data) {
      }
    } else if (connection->Available() == 0 && !connection->PeerClosed) {
      // Buffered bytes keep the connection readable whatever the peer did, so the socket is
      // only looked at when the buffer is empty, and a peek takes no bytes in: data nobody has
      // asked for stays in the kernel, where TCP pushes back on the peer.
      char byte = 0;
      ssize_t peeked = 0;
      do {
        peeked = ::recv(connection->Socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      } while (peeked < 0 && errno == EINTR);
      if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        connection->PeerClosed = true;
      }
    }
    closed = connection->PeerClosed;
    buffered = connection->Available() > 0;
  }
  if (closed && raiseIfDisconnected && (ignoreBuffer || !buffered)) RaiseClosed();
}

std::string_view TTCPClient::TInput::Unread() const noexcept {
  return {FConnection->Unread(), FConnection->Available()};
}

void TTCPClient::TInput::Consume(std::size_t count) noexcept { FConnection->Consume(count); }

bool TTCPClient::TInput::Receive(TDeadline& deadline) {
  int error = 0;
  switch (FConnection->Fill(deadline, error)) {
    case TConnection::TFillResult::Data:
      return true;
    case TConnection::TFillResult::TimedOut:
      return false;
    case TConnection::TFillResult::Closed:
      RaiseClosed();
    case TConnection::TFillResult::Failed:
      break;
  }
  RaiseReadFailed(error);
}

TTCPClient::TInput TTCPClient::Input() const {
  auto connection = CurrentConnection();
  if (!connection) RaiseClosed();
  return TInput(std::move(connection));
}

void TTCPClient::Write(std::string_view bytes, int32_t sendTimeout) {
  const auto connection = CurrentConnection();
  if (!connection) throw ESocketError(SSocketNotConnected);
  const std::lock_guard turn(connection->WriteLock);
  if (sendTimeout != -1) FSendTimeout = sendTimeout;
  if (FSendTimeout != connection->AppliedSendTimeout) {
    ApplySendTimeout(connection->Socket, FSendTimeout);
    connection->AppliedSendTimeout = FSendTimeout;
  }
  const std::size_t total = bytes.size();
  while (!bytes.empty()) {
    const ssize_t sent = ::send(connection->Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    const bool timedOut = error == EAGAIN || error == EWOULDBLOCK;
    const std::size_t written = total - bytes.size();
    // A time-out before the first byte leaves the stream as it was. After part of a frame the
    // peer would read whatever comes next as its rest, and any other failure means a broken
    // connection: either way it is closed.
    if (timedOut && written == 0) throw ESocketError(SSocketWriteTimedOut);
    ::shutdown(connection->Socket, SHUT_RDWR);
    connection->PeerClosed = true;
    if (written == 0) throw ESocketError(Format(SSocketWriteFailed, SystemReason(error).c_str()));
    const std::string reason = timedOut ? std::string("timed out") : SystemReason(error);
    throw ESocketError(Format(SSocketWriteCutShort, written, total, reason.c_str()));
  }
}

void TTCPClient::SetSendTimeout(int32_t milliseconds) {
  FSendTimeout = milliseconds;
  if (const auto connection = CurrentConnection()) {
    const std::lock_guard turn(connection->WriteLock);
    ApplySendTimeout(connection->Socket, milliseconds);
    connection->AppliedSendTimeout = milliseconds;
  }
}

}  // namespace korvan
