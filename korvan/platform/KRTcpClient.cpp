#include "korvan/platform/KRTcpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include "korvan/platform/KRByteStream.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlainStream.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRTlsStream.h"

namespace korvan {

namespace {

// Bytes asked of the stream per receive call.
constexpr std::size_t ReceiveChunk = 64 * 1024;

std::string SystemReason(int error) { return std::system_category().message(error); }

[[noreturn]] void RaiseClosed() { throw EConnClosedGracefully(SConnClosedGracefully); }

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
      int ready = 0;
      do {
        pollfd entry{socket, POLLOUT, 0};
        ready = ::poll(&entry, 1, deadline.Remaining());
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        error = ETIMEDOUT;
      } else if (ready < 0) {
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

}  // namespace

struct TTCPClient::TConnection {
  explicit TConnection(std::unique_ptr<TByteStream> stream) noexcept : Stream(std::move(stream)) {}

  const std::unique_ptr<TByteStream> Stream;

  // Received bytes not yet read are Data[Begin, End). Only the one reading thread touches the
  // buffer; bytes are received straight into its free tail.
  std::unique_ptr<char[]> Data;
  std::size_t Capacity = 0;
  std::size_t Begin = 0;
  std::size_t End = 0;

  // Writers take turns, so a frame goes out whole. Bytes that come while a write is in
  // progress wait in Queued and go out together, in the order they came, with the next write
  // (one system call, one TLS record where they fit). Offsets count the bytes of the connection:
  // AcceptedEnd after the last byte taken, WrittenEnd after the last one handed to the socket.
  std::mutex WriteLock;  // guards the fields below
  std::condition_variable WriteDone;
  bool Writing = false;
  std::string Queued;
  // The buffer of the last batch written, kept empty for the next one: a busy connection then
  // fills and writes its batches without allocating, and memory a sending thread took is not
  // given back by the writing thread, which the allocator takes slowly.
  std::string Spare;
  uint64_t AcceptedEnd = 0;
  uint64_t WrittenEnd = 0;
  // Why the stream was abandoned by a write: every later write fails with it.
  std::optional<std::string> WriteFailure;

  [[nodiscard]] std::size_t Available() const noexcept { return End - Begin; }
  // Never null, even before the first receive: memchr and friends must not be handed null.
  [[nodiscard]] const char* Unread() const noexcept { return Data ? Data.get() + Begin : ""; }

  // Receives what the stream has within the deadline into the buffer. End of stream and receive
  // errors end the stream for good.
  TStreamResult Fill(TDeadline& deadline) {
    if (Stream->Ended()) return {TStreamStatus::Closed};
    MakeRoom();
    TStreamResult result = Stream->Read(Data.get() + End, Capacity - End, deadline);
    if (result.Status == TStreamStatus::Done) End += result.Count;
    return result;
  }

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

TTCPClient::TTCPClient() = default;

TTCPClient::~TTCPClient() { Disconnect(); }

std::shared_ptr<TTCPClient::TConnection> TTCPClient::CurrentConnection() const {
  const std::lock_guard lock(FConnectionLock);
  return FConnection;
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

  // A STOMP frame is written in one piece and must leave at once, not wait for the
  // acknowledgement of the previous one as Nagle's algorithm would make it. Without the option
  // the socket keeps the system's default, Nagle's algorithm on.
  const int noDelay = 1;
  if (FNoDelay && ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0) {
    const int failure = errno;
    ::close(socket);
    throw ESocketError(Format(SSocketOptionFailed, "TCP_NODELAY", SystemReason(failure).c_str()));
  }
  std::unique_ptr<TByteStream> stream;
  if (FTls.Enabled) {
    // What is left of the connect time-out bounds the handshake.
    TDeadline handshake(FConnectTimeout > 0 ? std::max<int32_t>(deadline.Remaining(), 0)
                                            : TlsHandshakeTimeout);
    stream = StartTlsStream(socket, FHost, FPort, FTls, handshake);
  } else {
    stream = std::make_unique<TPlainStream>(socket);
  }
  if (FSendTimeout >= 0) stream->SetSendTimeout(FSendTimeout);

  auto connection = std::make_shared<TConnection>(std::move(stream));
  const std::lock_guard lock(FConnectionLock);
  FConnection = std::move(connection);
}

void TTCPClient::Disconnect() noexcept {
  std::shared_ptr<TConnection> connection;
  {
    const std::lock_guard lock(FConnectionLock);
    connection.swap(FConnection);
  }
  // The stream is closed at once, which wakes a reader or writer on another thread; the
  // descriptor itself is closed when the last of them lets go of the connection.
  if (connection) connection->Stream->Close();
}

bool TTCPClient::Connected() const noexcept {
  const std::lock_guard lock(FConnectionLock);
  return FConnection != nullptr && !FConnection->Stream->Ended();
}

void TTCPClient::CheckForDisconnect(bool raiseIfDisconnected, bool ignoreBuffer) {
  const auto connection = CurrentConnection();
  bool closed = true;
  if (connection && ignoreBuffer) {
    // The end of the stream may lie behind bytes not received yet: take them in.
    TDeadline now(0);
    while (connection->Fill(now).Status == TStreamStatus::Done) {
    }
    closed = connection->Stream->Ended();
  } else if (connection) {
    // Buffered bytes keep the connection readable whatever the peer did, so the stream is only
    // asked when the buffer is empty.
    if (connection->Available() > 0) return;
    closed = connection->Stream->PeerHasClosed();
  }
  if (closed && raiseIfDisconnected) RaiseClosed();
}

std::string_view TTCPClient::TInput::Unread() const noexcept {
  return {FConnection->Unread(), FConnection->Available()};
}

void TTCPClient::TInput::Consume(std::size_t count) noexcept { FConnection->Consume(count); }

bool TTCPClient::TInput::Receive(TDeadline& deadline) {
  const TStreamResult result = FConnection->Fill(deadline);
  switch (result.Status) {
    case TStreamStatus::Done:
      return true;
    case TStreamStatus::TimedOut:
      return false;
    case TStreamStatus::Closed:
      RaiseClosed();
    case TStreamStatus::Truncated:
      // Bytes may be missing at the end, and nothing says how many.
      throw ESocketError(STlsConnectionCutShort);
    case TStreamStatus::Failed:
      break;
  }
  throw ESocketError(Format(SSocketReadFailed, result.Reason.c_str()));
}

TTCPClient::TInput TTCPClient::Input() const {
  auto connection = CurrentConnection();
  if (!connection) RaiseClosed();
  return TInput(std::move(connection));
}

void TTCPClient::Write(std::string_view bytes, int32_t sendTimeout) {
  const auto connection = CurrentConnection();
  if (!connection) throw ESocketError(SSocketNotConnected);
  TConnection& c = *connection;
  std::unique_lock lock(c.WriteLock);
  if (c.WriteFailure) throw ESocketError(*c.WriteFailure);
  if (sendTimeout != -1) FSendTimeout = sendTimeout;
  c.AcceptedEnd += bytes.size();
  const uint64_t end = c.AcceptedEnd;
  if (!c.Writing) {
    c.Writing = true;
    std::string batch;
    if (!c.Queued.empty()) {
      batch = TakeQueued(c);
      batch.append(bytes);
    }
    const std::string_view out = batch.empty() ? bytes : std::string_view(batch);
    WriteInTurn(c, lock, out, end, batch.empty());
    KeepSpare(c, std::move(batch));
    DrainQueued(c, lock);
    return;
  }
  // Another thread writes: these bytes go out with its next write, and this thread returns once
  // they have (or takes the turn, should the writer give it back without writing them).
  c.Queued.append(bytes);
  for (;;) {
    c.WriteDone.wait(lock,
                     [&c, end] { return c.WrittenEnd >= end || c.WriteFailure || !c.Writing; });
    if (c.WrittenEnd >= end) return;
    if (c.WriteFailure) throw ESocketError(*c.WriteFailure);
    c.Writing = true;
    DrainQueued(c, lock);
  }
}

uint64_t TTCPClient::Post(std::string_view bytes) {
  const auto connection = CurrentConnection();
  if (!connection) throw ESocketError(SSocketNotConnected);
  TConnection& c = *connection;
  const std::lock_guard lock(c.WriteLock);
  if (c.WriteFailure) throw ESocketError(*c.WriteFailure);
  c.Queued.append(bytes);
  c.AcceptedEnd += bytes.size();
  return c.AcceptedEnd;
}

uint64_t TTCPClient::Flush() {
  const auto connection = CurrentConnection();
  if (!connection) throw ESocketError(SSocketNotConnected);
  TConnection& c = *connection;
  std::unique_lock lock(c.WriteLock);
  if (c.WriteFailure) throw ESocketError(*c.WriteFailure);
  const uint64_t end = c.AcceptedEnd;
  for (;;) {
    c.WriteDone.wait(lock,
                     [&c, end] { return c.WrittenEnd >= end || c.WriteFailure || !c.Writing; });
    if (c.WrittenEnd >= end) return c.WrittenEnd;
    if (c.WriteFailure) throw ESocketError(*c.WriteFailure);
    c.Writing = true;
    DrainQueued(c, lock);
  }
}

uint64_t TTCPClient::WrittenEnd() const noexcept {
  const auto connection = CurrentConnection();
  if (!connection) return 0;
  const std::lock_guard lock(connection->WriteLock);
  return connection->WrittenEnd;
}

// Called holding the turn (Writing) with Lock held; writes Bytes, which end at offset End, with
// the lock released. Gives the turn back when the write fails. Alone: Bytes are one caller's,
// so a time-out before their first byte fails that caller only and leaves the stream as it was.
void TTCPClient::WriteInTurn(TConnection& c, std::unique_lock<std::mutex>& lock,
                             std::string_view bytes, uint64_t end, bool alone) {
  const int32_t sendTimeout = FSendTimeout;
  lock.unlock();
  TByteStream& stream = *c.Stream;
  const std::size_t total = bytes.size();
  TStreamResult result;
  try {
    stream.SetSendTimeout(sendTimeout);
    while (!bytes.empty()) {
      result = stream.Write(bytes);
      if (result.Status != TStreamStatus::Done) break;
      bytes.remove_prefix(result.Count);
    }
  } catch (const std::exception& error) {
    // The send time-out could not be set on the socket: nothing more is written to it.
    stream.Abandon();
    lock.lock();
    c.WriteFailure = error.what();
    c.Writing = false;
    c.WriteDone.notify_all();
    throw;
  }
  if (bytes.empty()) {
    lock.lock();
    c.WrittenEnd = end;
    c.WriteDone.notify_all();
    return;
  }
  const std::size_t written = total - bytes.size();
  const bool timedOut = result.Status == TStreamStatus::TimedOut;
  const bool untouched = written == 0 && stream.UnsentWriteLeavesStreamWhole();
  // A time-out before the first byte leaves the stream as it was. After part of a frame the
  // peer would read whatever comes next as its rest, and any other failure means a broken
  // connection: either way it is closed, and every write waiting or to come fails.
  if (timedOut && untouched && alone) {
    lock.lock();
    // The bytes are dropped: they count as gone, so that offsets after them stay true.
    c.WrittenEnd = end;
    c.Writing = false;
    c.WriteDone.notify_all();
    throw ESocketError(SSocketWriteTimedOut);
  }
  stream.Abandon();
  const std::string reason = timedOut ? std::string(SReasonTimedOut) : result.Reason;
  std::string failure = untouched ? Format(SSocketWriteFailed, reason.c_str())
                                  : Format(SSocketWriteCutShort, written, total, reason.c_str());
  lock.lock();
  c.WriteFailure = failure;
  c.Writing = false;
  c.WriteDone.notify_all();
  throw ESocketError(failure);
}

// As WriteQueued, for a writer whose own bytes are written or among those queued: a failure is
// recorded for every waiting writer, and the caller learns its own outcome from the offsets.
void TTCPClient::DrainQueued(TConnection& c, std::unique_lock<std::mutex>& lock) {
  try {
    WriteQueued(c, lock);
  } catch (const ESocketError&) {
    if (!lock.owns_lock()) lock.lock();
  }
}

// With the write lock held: the bytes queued, leaving the spare buffer in their place.
std::string TTCPClient::TakeQueued(TConnection& c) {
  std::string batch = std::move(c.Spare);
  batch.clear();
  batch.swap(c.Queued);
  return batch;
}

// With the write lock held, after Batch was written: its buffer is the next spare, unless it
// grew so large (a big frame) that keeping it would hold memory the connection seldom needs.
void TTCPClient::KeepSpare(TConnection& c, std::string batch) noexcept {
  constexpr std::size_t MaxSpare = std::size_t{1} << 20;
  if (batch.capacity() <= MaxSpare && batch.capacity() > c.Spare.capacity()) {
    batch.clear();
    c.Spare.swap(batch);
  }
}

// Called holding the turn with Lock held: writes what others queued meanwhile, then gives the
// turn back.
void TTCPClient::WriteQueued(TConnection& c, std::unique_lock<std::mutex>& lock) {
  while (!c.Queued.empty()) {
    std::string batch = TakeQueued(c);
    WriteInTurn(c, lock, batch, c.AcceptedEnd, false);
    KeepSpare(c, std::move(batch));
  }
  c.Writing = false;
  c.WriteDone.notify_all();
}

void TTCPClient::SetSendTimeout(int32_t milliseconds) {
  FSendTimeout = milliseconds;
  if (const auto connection = CurrentConnection()) {
    std::unique_lock lock(connection->WriteLock);
    connection->WriteDone.wait(lock, [&connection] { return !connection->Writing; });
    connection->Stream->SetSendTimeout(milliseconds);
  }
}

}  // namespace korvan
