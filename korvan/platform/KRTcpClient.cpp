#include "korvan/platform/KRTcpClient.h"

#include <arpa/inet.h>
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
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "korvan/platform/KRClock.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRUtf8.h"

#if KORVAN_HAVE_OPENSSL
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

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
  ~TConnection() {
#if KORVAN_HAVE_OPENSSL
    if (Ssl != nullptr) SSL_free(Ssl);
#endif
    ::close(Socket);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  const int Socket;

#if KORVAN_HAVE_OPENSSL
  // With TLS: the session, set up before the connection is shared. The reading thread and the
  // writers call OpenSSL on it in turns (one SSL object must not be used by two threads at
  // once), each only for a call that does not block: the socket is non-blocking, and the waits
  // happen outside the lock.
  SSL* Ssl = nullptr;
  std::mutex SslLock;
  // What the last TLS read waits for: usually POLLIN, POLLOUT when OpenSSL must write first.
  short ReadWaitEvents = POLLIN;
  // Ends the TLS stream in order, within TlsCloseNotifyTimeout; any thread, never throws.
  void SendCloseNotify() noexcept;
#endif
  // Why a TLS read failed (Fill reports the error TlsReadError then).
  std::string TlsFailure;
  static constexpr int TlsReadError = -1;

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
  // Whether OpenSSL holds received records not read yet (the socket may be empty, even
  // closed, meanwhile).
  [[nodiscard]] bool HoldsTlsRecords() {
#if KORVAN_HAVE_OPENSSL
    if (Ssl != nullptr) {
      const std::lock_guard lock(SslLock);
      return SSL_has_pending(Ssl) == 1;
    }
#endif
    return false;
  }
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
  // with errno otherwise (TlsReadError as errno with TlsFailure set for a TLS failure).
  ssize_t ReceiveNow();
#if KORVAN_HAVE_OPENSSL
  ssize_t ReceiveTls();
#endif

 public:
  // What a wait for more bytes polls for.
  [[nodiscard]] short ReadEvents() const noexcept {
#if KORVAN_HAVE_OPENSSL
    if (Ssl != nullptr) return ReadWaitEvents;
#endif
    return POLLIN;
  }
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
#if KORVAN_HAVE_OPENSSL
  if (Ssl != nullptr) return ReceiveTls();
#endif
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
    const int events = WaitForSocket(Socket, ReadEvents(), deadline);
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

[[noreturn]] void RaiseReadFailed(const std::string& tlsFailure, int error) {
  if (error == TTCPClient::TConnection::TlsReadError) throw ESocketError(tlsFailure);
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

#if KORVAN_HAVE_OPENSSL

namespace {

// The reason of the last OpenSSL failure of this thread, emptying its queue.
std::string OpenSslReason(const char* otherwise) {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;  // the last one is the most specific
  }
  return reason.empty() ? std::string(otherwise) : reason;
}

// What a failed certificate check means, in the words a user looks for first.
std::string VerifyReason(long result) {
  const std::string detail = X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "untrusted issuer (" + detail + ")";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the certificate is for another host name (" + detail + ")";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the certificate is not valid yet";
    default:
      return detail;
  }
}

// Whether a handshake failed on the peer's first record not looking like TLS at all, as a plain
// STOMP broker's answer does (OpenSSL's reasons: "wrong version number", "https proxy request"
// for text beginning with CONNE, "http request"). A TLS peer's record with a wrong version fails
// with the same reason only after the server's hello, when the state has moved on.
bool AnsweredWithoutTls(const SSL* ssl) {
  const unsigned long code = ERR_peek_last_error();
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  const int reason = ERR_GET_REASON(code);
  return (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_HTTPS_PROXY_REQUEST ||
          reason == SSL_R_HTTP_REQUEST) &&
         SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO;
}

bool IsIPAddress(const std::string& host) {
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

using TSslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Unless told otherwise, OpenSSL asks for the password of an encrypted key on the terminal (or
// standard input), and the connecting thread, often an application's GUI thread, would wait for
// an answer nobody gives. This callback refuses at once and notes that a password was wanted.
int RefusePassword(char* /*buffer*/, int /*size*/, int /*forWriting*/, void* wanted) {
  if (wanted != nullptr) *static_cast<bool*>(wanted) = true;
  return -1;
}

TSslContext MakeSslContext(const TTlsSettings& settings) {
  TSslContext context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!context) throw ETlsError(Format(STlsSetupFailed, OpenSslReason("no context").c_str()));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // A frame may leave in several records; a write that must wait is repeated with the rest.
  SSL_CTX_set_mode(context.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are taken from the socket as many as have come (not five header bytes, then the
  // rest, per record): a stream of small frames then costs one receive for many records. The
  // records OpenSSL holds count as received data wherever the socket is asked whether
  // anything has come.
  SSL_CTX_set_read_ahead(context.get(), 1);
  SSL_CTX_set_default_passwd_cb(context.get(), RefusePassword);
  if (settings.VerifyPeer) {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    const bool loaded =
        settings.CAFile.empty()
            ? SSL_CTX_set_default_verify_paths(context.get()) == 1
            : SSL_CTX_load_verify_locations(context.get(), settings.CAFile.c_str(), nullptr) == 1;
    if (!loaded) {
      const std::string what = settings.CAFile.empty() ? std::string("the system's trust store")
                                                       : "the CA file " + settings.CAFile;
      throw ETlsError(Format(STlsSetupFailed,
                             ("cannot load " + what + ": " + OpenSslReason("unreadable")).c_str()));
    }
  } else {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!settings.CertificateFile.empty() || !settings.KeyFile.empty()) {
    if (settings.CertificateFile.empty() || settings.KeyFile.empty()) {
      throw ETlsError(Format(STlsSetupFailed,
                             "a client certificate needs both its certificate and its key file"));
    }
    if (SSL_CTX_use_certificate_chain_file(context.get(), settings.CertificateFile.c_str()) != 1) {
      throw ETlsError(
          Format(STlsSetupFailed, ("cannot load the client certificate " +
                                   settings.CertificateFile + ": " + OpenSslReason("unreadable"))
                                      .c_str()));
    }
    // The key file's name only: what OpenSSL says of a key is not repeated.
    bool passwordWanted = false;
    SSL_CTX_set_default_passwd_cb_userdata(context.get(), &passwordWanted);
    const bool keyLoaded =
        SSL_CTX_use_PrivateKey_file(context.get(), settings.KeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    SSL_CTX_set_default_passwd_cb_userdata(context.get(), nullptr);
    if (!keyLoaded && passwordWanted) {
      ERR_clear_error();
      throw ETlsError(Format(STlsKeyEncrypted, settings.KeyFile.c_str()));
    }
    if (!keyLoaded || SSL_CTX_check_private_key(context.get()) != 1) {
      ERR_clear_error();
      throw ETlsError(Format(
          STlsSetupFailed,
          ("cannot use the client key " + settings.KeyFile + " with its certificate").c_str()));
    }
  }
  return context;
}

// The socket under TLS. OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE
// (ending the process unless the application ignores it) when the peer has gone; this one sends
// with MSG_NOSIGNAL, as the plain path does, so that a broken connection is an error like any
// other. Reads, retries and the end-of-stream flag behave as in OpenSSL's socket BIO.
int SocketOf(BIO* bio) noexcept {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int SocketBioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t sent = 0;
  do {
    sent = ::send(SocketOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

int SocketBioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t received = 0;
  do {
    received = ::recv(SocketOf(bio), data, static_cast<std::size_t>(length), 0);
  } while (received < 0 && errno == EINTR);
  if (received == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(received);
}

long SocketBioCtrl(BIO* bio, int command, long /*number*/, void* pointer) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:  // tells a stream cut short from a read that failed
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = SocketOf(bio);
      return SocketOf(bio);
    default:
      return 0;
  }
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "korvan socket");
    if (made != nullptr && (BIO_meth_set_write(made, SocketBioWrite) != 1 ||
                            BIO_meth_set_read(made, SocketBioRead) != 1 ||
                            BIO_meth_set_ctrl(made, SocketBioCtrl) != 1)) {
      BIO_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

}  // namespace

// The handshake on a connected, non-blocking socket, within the deadline.
void TTCPClient::StartTls(TConnection& connection, TDeadline& deadline) const {
  const TSslContext context = MakeSslContext(FTls);
  SSL* ssl = SSL_new(context.get());
  if (ssl == nullptr) throw ETlsError(Format(STlsSetupFailed, OpenSslReason("no session").c_str()));
  connection.Ssl = ssl;  // freed with the connection
  BIO* socket = SocketBioMethod() != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
  if (socket == nullptr) {
    throw ETlsError(Format(STlsSetupFailed, OpenSslReason("no socket BIO").c_str()));
  }
  BIO_set_data(socket, reinterpret_cast<void*>(static_cast<std::intptr_t>(connection.Socket)));
  BIO_set_init(socket, 1);
  SSL_set_bio(ssl, socket, socket);  // one reference, owned by the session
  if (IsIPAddress(FHost)) {
    // No SNI for an address; the certificate must name the address itself.
    if (FTls.VerifyPeer) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), FHost.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, FHost.c_str());
    if (FTls.VerifyPeer) SSL_set1_host(ssl, FHost.c_str());
  }
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl);
    if (result == 1) return;
    const int error = SSL_get_error(ssl, result);
    short events = 0;
    if (error == SSL_ERROR_WANT_READ) events = POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events != 0) {
      const int ready = WaitForSocket(connection.Socket, events, deadline);
      if (ready == 0) throw ETlsError(Format(STlsHandshakeTimedOut, FHost.c_str(), FPort));
      if (ready > 0) continue;
    }
    std::string reason;
    // Without the check the result is still computed, but it is no reason for a failure.
    const long verified = FTls.VerifyPeer ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verified != X509_V_OK) {
      reason = VerifyReason(verified);
      ERR_clear_error();
    } else if (error == SSL_ERROR_SSL && AnsweredWithoutTls(ssl)) {
      ERR_clear_error();
      throw ETlsError(SBrokerAnsweredWithoutTls);
    } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
      reason = errno != 0 && error == SSL_ERROR_SYSCALL ? SystemReason(errno)
                                                        : "the peer closed the connection";
      reason = OpenSslReason(reason.c_str());
    } else {
      reason = OpenSslReason("protocol error");
    }
    throw ETlsError(Format(STlsHandshakeFailed, FHost.c_str(), FPort, reason.c_str()));
  }
}

ssize_t TTCPClient::TConnection::ReceiveTls() {
  const int wanted = static_cast<int>(std::min<std::size_t>(
      Capacity - End, static_cast<std::size_t>(std::numeric_limits<int>::max())));
  int received = 0;
  int error = SSL_ERROR_NONE;
  std::string reason;
  {
    const std::lock_guard lock(SslLock);
    ERR_clear_error();
    received = SSL_read(Ssl, Data.get() + End, wanted);
    if (received <= 0) {
      error = SSL_get_error(Ssl, received);
      if (error == SSL_ERROR_SSL) reason = OpenSslReason("protocol error");
    }
  }
  if (received > 0) {
    End += static_cast<std::size_t>(received);
    return received;
  }
  switch (error) {
    case SSL_ERROR_WANT_READ:
      ReadWaitEvents = POLLIN;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      ReadWaitEvents = POLLOUT;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      return 0;
    case SSL_ERROR_SYSCALL:
      if (errno != 0) return -1;
      break;
    default:
      break;
  }
  // The stream ended inside a record, or the record did not decrypt: nothing after it can be
  // trusted.
  TlsFailure = reason.empty() || reason.find("unexpected eof") != std::string::npos
                   ? std::string(STlsConnectionCutShort)
                   : Format(SSocketReadFailed, reason.c_str());
  errno = TlsReadError;
  return -1;
}

void TTCPClient::WriteTls(TConnection& connection, std::string_view bytes) {
  const std::size_t total = bytes.size();
  const int32_t limit = FSendTimeout > 0 ? FSendTimeout.load() : InfiniteTimeout;
  TDeadline deadline(limit);
  std::string failure;
  bool timedOut = false;
  while (!bytes.empty()) {
    const int wanted = static_cast<int>(std::min<std::size_t>(
        bytes.size(), static_cast<std::size_t>(std::numeric_limits<int>::max())));
    int sent = 0;
    int error = SSL_ERROR_NONE;
    {
      const std::lock_guard lock(connection.SslLock);
      ERR_clear_error();
      sent = SSL_write(connection.Ssl, bytes.data(), wanted);
      if (sent <= 0) {
        error = SSL_get_error(connection.Ssl, sent);
        // Disconnect on another thread has ended the stream with close_notify meanwhile.
        if (error == SSL_ERROR_SSL && (SSL_get_shutdown(connection.Ssl) & SSL_SENT_SHUTDOWN) != 0) {
          ERR_clear_error();
          failure = "the connection was closed";
        } else if (error == SSL_ERROR_SSL) {
          failure = OpenSslReason("protocol error");
        }
      }
    }
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      deadline = TDeadline(limit);  // as the socket's send time-out: a limit on no progress
      continue;
    }
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      const int ready = WaitForSocket(connection.Socket,
                                      error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (ready > 0) continue;
      if (ready == 0) {
        timedOut = true;
      } else {
        failure = SystemReason(errno);
      }
    } else if (failure.empty()) {
      failure = error == SSL_ERROR_SYSCALL && errno != 0 ? SystemReason(errno)
                                                         : std::string("the connection was closed");
    }
    break;
  }
  if (bytes.empty()) return;
  // OpenSSL has sealed the record it could not send, so even a write that sent no byte yet
  // cannot be taken back: the connection is closed.
  ::shutdown(connection.Socket, SHUT_RDWR);
  connection.PeerClosed = true;
  const std::size_t written = total - bytes.size();
  const std::string reason = timedOut ? std::string("timed out") : failure;
  throw ESocketError(Format(SSocketWriteCutShort, written, total, reason.c_str()));
}

// One close_notify, without waiting for the peer's. Writers wait outside the session lock, so
// taking it here is quick; a socket without room for the alert is waited on only briefly.
void TTCPClient::TConnection::SendCloseNotify() noexcept {
  TDeadline deadline(TlsCloseNotifyTimeout);
  static_cast<void>(deadline.Remaining());
  for (;;) {
    int error = SSL_ERROR_NONE;
    {
      const std::lock_guard lock(SslLock);
      // After a stream that broke (a failed read or write, a record that did not decrypt, the
      // end of the stream without close_notify) there is nothing to end in order; after the
      // peer's close_notify ours is the answer.
      if (PeerClosed && (SSL_get_shutdown(Ssl) & SSL_RECEIVED_SHUTDOWN) == 0) return;
      ERR_clear_error();
      const int result = SSL_shutdown(Ssl);
      if (result < 0) error = SSL_get_error(Ssl, result);
      ERR_clear_error();
      if (result >= 0) return;
    }
    if (error != SSL_ERROR_WANT_WRITE || deadline.Passed() ||
        WaitForSocket(Socket, POLLOUT, deadline) <= 0) {
      return;
    }
  }
}

bool TlsAvailable() noexcept { return true; }

#else

bool TlsAvailable() noexcept { return false; }

#endif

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
  if (FTls.Enabled) {
#if KORVAN_HAVE_OPENSSL
    // Reads and writes wait in poll, never in the socket: the socket stays non-blocking.
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0) {
      throw ESocketError(Format(SSocketOptionFailed, "O_NONBLOCK", SystemReason(errno).c_str()));
    }
    TDeadline handshake(FConnectTimeout > 0 ? std::max<int32_t>(deadline.Remaining(), 0)
                                            : TlsHandshakeTimeout);
    StartTls(*connection, handshake);
#else
    throw ETlsError(STlsUnavailable);
#endif
  } else if (FSendTimeout >= 0) {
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
  if (!connection) return;
#if KORVAN_HAVE_OPENSSL
  // A peer that checks can then tell this close from a stream cut short on the way.
  if (connection->Ssl != nullptr) connection->SendCloseNotify();
#endif
  // Shutting down wakes a reader blocked in poll and a writer blocked in send on another thread;
  // the descriptor itself is closed when the last of them lets go of the connection.
  ::shutdown(connection->Socket, SHUT_RDWR);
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
    if (result == TConnection::TFillResult::Failed) RaiseReadFailed(input.TlsFailure, error);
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
    if (result == TConnection::TFillResult::Failed) RaiseReadFailed(input.TlsFailure, error);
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
    } else if (connection->Available() == 0 && !connection->PeerClosed &&
               !connection->HoldsTlsRecords()) {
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
  RaiseReadFailed(FConnection->TlsFailure, error);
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
#if KORVAN_HAVE_OPENSSL
  if (connection->Ssl != nullptr) {
    WriteTls(*connection, bytes);
    return;
  }
#endif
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
#if KORVAN_HAVE_OPENSSL
    if (connection->Ssl != nullptr) return;  // TLS writes wait in poll with FSendTimeout
#endif
    const std::lock_guard turn(connection->WriteLock);
    ApplySendTimeout(connection->Socket, milliseconds);
    connection->AppliedSendTimeout = milliseconds;
  }
}

}  // namespace korvan
