#include "korvan/platform/KRTcpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

// Consumed bytes at the front of the buffer are dropped once they are at least this many and
// at least half of it, so reading many frames costs time in proportion to their bytes.
constexpr std::size_t CompactThreshold = 64 * 1024;

std::string SystemReason(int error) { return std::system_category().message(error); }

// A deadline of the 32-bit tick counter; Limit < 0 means none.
class TDeadline {
 public:
  explicit TDeadline(int32_t limit) noexcept : FStart(TickCount()), FLimit(limit) {}
  /// Milliseconds left (0 once passed), or -1 without a limit: poll's time-out argument.
  [[nodiscard]] int Remaining() const noexcept {
    if (FLimit < 0) return -1;
    const uint32_t elapsed = TicksBetween(FStart, TickCount());
    return elapsed >= static_cast<uint32_t>(FLimit) ? 0 : static_cast<int>(FLimit - elapsed);
  }
  [[nodiscard]] bool Passed() const noexcept { return FLimit >= 0 && Remaining() == 0; }

 private:
  uint32_t FStart;
  int32_t FLimit;
};

// Waits for Events on Socket until the deadline; EINTR restarts the wait with the time left.
// Returns poll's revents, 0 on time-out, -1 with errno on failure.
int WaitForSocket(int socket, short events, const TDeadline& deadline) {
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
  // Received bytes not yet read are Buffer[Offset, size). Only the reading thread touches these.
  std::string Buffer;
  std::size_t Offset = 0;
  // Set once a receive met the end of the stream or failed: no more bytes will come.
  bool PeerClosed = false;

  [[nodiscard]] std::size_t Available() const noexcept { return Buffer.size() - Offset; }
  [[nodiscard]] const char* Unread() const noexcept { return Buffer.data() + Offset; }

  enum class TFillResult { Data, TimedOut, Closed, Failed };
  TFillResult Fill(const TDeadline& deadline, int& error);

  void Consume(std::size_t count) noexcept {
    Offset += count;
    if (Offset == Buffer.size()) {
      Buffer.clear();
      Offset = 0;
    }
  }
};

// Receives what the socket has within the deadline into the buffer. End of stream and receive
// errors mark the connection closed for good; Error receives the reason of a failure.
TTCPClient::TConnection::TFillResult TTCPClient::TConnection::Fill(const TDeadline& deadline,
                                                                   int& error) {
  error = 0;
  if (PeerClosed) return TFillResult::Closed;
  const int events = WaitForSocket(Socket, POLLIN, deadline);
  if (events == 0) return TFillResult::TimedOut;
  if (events < 0) {
    error = errno;
    PeerClosed = true;
    return TFillResult::Failed;
  }
  char chunk[ReceiveChunk];
  ssize_t received = 0;
  do {
    received = ::recv(Socket, chunk, sizeof chunk, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received > 0) {
    if (Offset >= CompactThreshold && Offset >= Buffer.size() / 2) {
      Buffer.erase(0, Offset);
      Offset = 0;
    }
    Buffer.append(chunk, static_cast<std::size_t>(received));
    return TFillResult::Data;
  }
  if (received == 0) {
    PeerClosed = true;
    return TFillResult::Closed;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return TFillResult::Data;  // spurious wake-up
  error = errno;
  PeerClosed = true;
  return TFillResult::Failed;
}

namespace {

[[noreturn]] void RaiseClosed() { throw EConnClosedGracefully(SConnClosedGracefully); }

[[noreturn]] void RaiseReadFailed(int error) {
  throw ESocketError(Format(SSocketReadFailed, SystemReason(error).c_str()));
}

// A connected socket to the first address that answers, or -1 with Error set. The socket is
// non-blocking only while connecting, so that poll can bound the connect; afterwards writes
// block (SO_SNDTIMEO bounds them) and reads poll first.
int ConnectSocket(const addrinfo& address, const TDeadline& deadline, int& error) {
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
  const TDeadline deadline(FConnectTimeout > 0 ? FConnectTimeout : -1);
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
  if (FSendTimeout >= 0) ApplySendTimeout(socket, FSendTimeout);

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
  return FConnection != nullptr;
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
  const TDeadline deadline(EffectiveReadTimeout(timeout));

  std::size_t scanned = 0;  // unread bytes already known not to hold the terminator
  bool waited = false;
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
    if (input.PeerClosed) RaiseClosed();
    if (waited && deadline.Passed()) break;
    waited = true;
    int error = 0;
    const TConnection::TFillResult result = input.Fill(deadline, error);
    if (result == TConnection::TFillResult::TimedOut) break;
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
    if (input.PeerClosed) RaiseClosed();
    int error = 0;
    const TConnection::TFillResult result = input.Fill(TDeadline(timeout), error);
    if (result == TConnection::TFillResult::TimedOut) throw EReadTimeout(SReadTimedOut);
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
    connection->Fill(TDeadline(timeout < 0 ? InfiniteTimeout : timeout), error);
  }
  return connection->Available() > 0;
}

void TTCPClient::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  const auto connection = CurrentConnection();
  bool closed = true;
  bool buffered = false;
  if (connection) {
    // A zero wait: whatever is pending is taken into the buffer, and an end of stream behind it
    // is noticed without blocking.
    int error = 0;
    connection->Fill(TDeadline(0), error);
    closed = connection->PeerClosed;
    buffered = connection->Available() > 0;
  }
  if (closed && raiseIfDisconnected && (ignoreBuffer || !buffered)) RaiseClosed();
}

void TTCPClient::Write(std::string_view bytes) {
  const auto connection = CurrentConnection();
  if (!connection) throw ESocketError(SSocketNotConnected);
  while (!bytes.empty()) {
    const ssize_t sent = ::send(connection->Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      throw ESocketError(SSocketWriteTimedOut);
    } else if (errno != EINTR) {
      throw ESocketError(Format(SSocketWriteFailed, SystemReason(errno).c_str()));
    }
  }
}

void TTCPClient::SetSendTimeout(int32_t milliseconds) {
  FSendTimeout = milliseconds;
  if (const auto connection = CurrentConnection()) {
    ApplySendTimeout(connection->Socket, milliseconds);
  }
}

}  // namespace korvan
