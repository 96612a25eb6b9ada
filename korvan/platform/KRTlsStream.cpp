#include "korvan/platform/KRTlsStream.h"

#include <unistd.h>

#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"

#if KORVAN_HAVE_OPENSSL

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>

#include "korvan/platform/KRFormat.h"

namespace korvan {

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
  const char* detail = X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Format(STlsUntrustedIssuer, detail);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Format(STlsOtherHostName, detail);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return STlsCertificateExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return STlsCertificateNotYetValid;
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

[[noreturn]] void RaiseSetupFailed(const std::string& what) {
  throw ETlsError(Format(STlsSetupFailed, what.c_str()));
}

TSslContext MakeSslContext(const TTlsSettings& settings) {
  TSslContext context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!context) RaiseSetupFailed(OpenSslReason(STlsNoContext));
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
    if (settings.CAFile.empty()) {
      if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        RaiseSetupFailed(
            Format(STlsCannotLoadTrustStore, OpenSslReason(SReasonUnreadable).c_str()));
      }
    } else if (SSL_CTX_load_verify_locations(context.get(), settings.CAFile.c_str(), nullptr) !=
               1) {
      RaiseSetupFailed(Format(STlsCannotLoadCAFile, settings.CAFile.c_str(),
                              OpenSslReason(SReasonUnreadable).c_str()));
    }
  } else {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!settings.CertificateFile.empty() || !settings.KeyFile.empty()) {
    if (settings.CertificateFile.empty() || settings.KeyFile.empty()) {
      RaiseSetupFailed(STlsCertificateNeedsKey);
    }
    if (SSL_CTX_use_certificate_chain_file(context.get(), settings.CertificateFile.c_str()) != 1) {
      RaiseSetupFailed(Format(STlsCannotLoadCertificate, settings.CertificateFile.c_str(),
                              OpenSslReason(SReasonUnreadable).c_str()));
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
      RaiseSetupFailed(Format(STlsKeyDoesNotFit, settings.KeyFile.c_str()));
    }
  }
  return context;
}

// The socket under TLS. OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE
// (ending the process unless the application ignores it) when the peer has gone; this one sends
// with MSG_NOSIGNAL, as the plain stream does, so that a broken connection is an error like any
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

// The most bytes one OpenSSL call takes or gives.
int CallSize(std::size_t size) noexcept {
  return static_cast<int>(
      std::min<std::size_t>(size, static_cast<std::size_t>(std::numeric_limits<int>::max())));
}

// A TLS session on a non-blocking socket. The reading thread and the writers call OpenSSL on it
// in turns (one SSL object must not be used by two threads at once), each only for a call that
// does not block: the waits happen in poll, outside the lock.
class TTlsStream final : public TByteStream {
 public:
  explicit TTlsStream(int socket) noexcept : TByteStream(socket) {}
  ~TTlsStream() override {
    if (FSsl != nullptr) SSL_free(FSsl);
  }
  TTlsStream(const TTlsStream&) = delete;
  TTlsStream& operator=(const TTlsStream&) = delete;

  // The handshake, within the deadline; before the stream is shared.
  void Handshake(const std::string& host, uint16_t port, const TTlsSettings& settings,
                 TDeadline& deadline);

  [[nodiscard]] TStreamResult Write(std::string_view bytes) override;
  // Writes wait in poll, bounded by this time-out; the socket option is not used.
  void SetSendTimeout(int32_t milliseconds) override { FSendTimeout = milliseconds; }
  // OpenSSL has sealed the record it could not send, so even a write that sent no byte yet
  // cannot be taken back.
  [[nodiscard]] bool UnsentWriteLeavesStreamWhole() const noexcept override { return false; }

 protected:
  [[nodiscard]] TStreamResult ReceiveNow(char* data, std::size_t size, TReadiness& wanted) override;
  [[nodiscard]] bool HoldsReceivedBytes() override;
  void EndInOrder() noexcept override;

 private:
  SSL* FSsl = nullptr;
  std::mutex FSslLock;
  // Milliseconds a write waits without progress; in the writers' turn.
  int32_t FSendTimeout = -1;
};

void TTlsStream::Handshake(const std::string& host, uint16_t port, const TTlsSettings& settings,
                           TDeadline& deadline) {
  // Reads and writes wait in poll, never in the socket: the socket is non-blocking.
  const int flags = ::fcntl(Socket(), F_GETFL);
  if (flags < 0 || ::fcntl(Socket(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw ESocketError(Format(SSocketOptionFailed, "O_NONBLOCK", SystemReason(errno).c_str()));
  }
  const TSslContext context = MakeSslContext(settings);
  FSsl = SSL_new(context.get());
  if (FSsl == nullptr) RaiseSetupFailed(OpenSslReason(STlsNoSession));
  BIO* socket = SocketBioMethod() != nullptr ? BIO_new(SocketBioMethod()) : nullptr;
  if (socket == nullptr) RaiseSetupFailed(OpenSslReason(STlsNoSocketBio));
  BIO_set_data(socket, reinterpret_cast<void*>(static_cast<std::intptr_t>(Socket())));
  BIO_set_init(socket, 1);
  SSL_set_bio(FSsl, socket, socket);  // one reference, owned by the session
  if (IsIPAddress(host)) {
    // No SNI for an address; the certificate must name the address itself.
    if (settings.VerifyPeer) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(FSsl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(FSsl, host.c_str());
    if (settings.VerifyPeer) SSL_set1_host(FSsl, host.c_str());
  }
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(FSsl);
    if (result == 1) return;
    const int error = SSL_get_error(FSsl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      const int ready = WaitUntil(
          error == SSL_ERROR_WANT_READ ? TReadiness::Readable : TReadiness::Writable, deadline);
      if (ready == 0) throw ETlsError(Format(STlsHandshakeTimedOut, host.c_str(), port));
      if (ready > 0) continue;
    }
    std::string reason;
    // Without the check the result is still computed, but it is no reason for a failure.
    const long verified = settings.VerifyPeer ? SSL_get_verify_result(FSsl) : X509_V_OK;
    if (verified != X509_V_OK) {
      reason = VerifyReason(verified);
      ERR_clear_error();
    } else if (error == SSL_ERROR_SSL && AnsweredWithoutTls(FSsl)) {
      ERR_clear_error();
      throw ETlsError(SBrokerAnsweredWithoutTls);
    } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
      reason = errno != 0 && error == SSL_ERROR_SYSCALL ? SystemReason(errno) : SReasonPeerClosed;
      reason = OpenSslReason(reason.c_str());
    } else {
      reason = OpenSslReason(SReasonProtocolError);
    }
    throw ETlsError(Format(STlsHandshakeFailed, host.c_str(), port, reason.c_str()));
  }
}

TStreamResult TTlsStream::ReceiveNow(char* data, std::size_t size, TReadiness& wanted) {
  int received = 0;
  int error = SSL_ERROR_NONE;
  std::string reason;
  {
    const std::lock_guard lock(FSslLock);
    ERR_clear_error();
    received = SSL_read(FSsl, data, CallSize(size));
    if (received <= 0) {
      error = SSL_get_error(FSsl, received);
      if (error == SSL_ERROR_SSL) reason = OpenSslReason(SReasonProtocolError);
    }
  }
  if (received > 0) return {TStreamStatus::Done, static_cast<std::size_t>(received)};
  switch (error) {
    case SSL_ERROR_WANT_READ:
      wanted = TReadiness::Readable;
      return {TStreamStatus::TimedOut};
    case SSL_ERROR_WANT_WRITE:
      wanted = TReadiness::Writable;
      return {TStreamStatus::TimedOut};
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      return {TStreamStatus::Closed};
    case SSL_ERROR_SYSCALL:
      if (errno != 0) return {TStreamStatus::Failed, 0, SystemReason(errno)};
      break;
    default:
      break;
  }
  // The stream ended inside a record or without close_notify (OpenSSL's reason then says
  // "unexpected eof"), or the record did not decrypt: nothing after it can be trusted.
  if (reason.empty() || reason.find("unexpected eof") != std::string::npos) {
    return {TStreamStatus::Truncated};
  }
  return {TStreamStatus::Failed, 0, reason};
}

TStreamResult TTlsStream::Write(std::string_view bytes) {
  // As the socket's send time-out: a limit on a wait without progress.
  TDeadline deadline(FSendTimeout > 0 ? FSendTimeout : -1);
  for (;;) {
    int sent = 0;
    int error = SSL_ERROR_NONE;
    std::string failure;
    {
      const std::lock_guard lock(FSslLock);
      ERR_clear_error();
      sent = SSL_write(FSsl, bytes.data(), CallSize(bytes.size()));
      if (sent <= 0) {
        error = SSL_get_error(FSsl, sent);
        // Close on another thread has ended the stream with close_notify meanwhile.
        if (error == SSL_ERROR_SSL && (SSL_get_shutdown(FSsl) & SSL_SENT_SHUTDOWN) != 0) {
          ERR_clear_error();
          failure = SReasonConnectionClosed;
        } else if (error == SSL_ERROR_SSL) {
          failure = OpenSslReason(SReasonProtocolError);
        }
      }
    }
    if (sent > 0) return {TStreamStatus::Done, static_cast<std::size_t>(sent)};
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      const int ready = WaitUntil(
          error == SSL_ERROR_WANT_READ ? TReadiness::Readable : TReadiness::Writable, deadline);
      if (ready > 0) continue;
      if (ready == 0) return {TStreamStatus::TimedOut};
      return {TStreamStatus::Failed, 0, SystemReason(errno)};
    }
    if (failure.empty()) {
      failure = error == SSL_ERROR_SYSCALL && errno != 0 ? SystemReason(errno)
                                                         : std::string(SReasonConnectionClosed);
    }
    return {TStreamStatus::Failed, 0, failure};
  }
}

bool TTlsStream::HoldsReceivedBytes() {
  const std::lock_guard lock(FSslLock);
  return SSL_has_pending(FSsl) == 1;
}

// One close_notify, without waiting for the peer's. Writers wait outside the session lock, so
// taking it here is quick; a socket without room for the alert is waited on only briefly.
void TTlsStream::EndInOrder() noexcept {
  TDeadline deadline = TDeadline::StartingNow(TlsCloseNotifyTimeout);
  for (;;) {
    int error = SSL_ERROR_NONE;
    {
      const std::lock_guard lock(FSslLock);
      // After a stream that broke (a failed read or write, a record that did not decrypt, the
      // end of the stream without close_notify) there is nothing to end in order; after the
      // peer's close_notify ours is the answer.
      if (Ended() && (SSL_get_shutdown(FSsl) & SSL_RECEIVED_SHUTDOWN) == 0) return;
      ERR_clear_error();
      const int result = SSL_shutdown(FSsl);
      if (result < 0) error = SSL_get_error(FSsl, result);
      ERR_clear_error();
      if (result >= 0) return;
    }
    if (error != SSL_ERROR_WANT_WRITE || deadline.Passed() ||
        WaitUntil(TReadiness::Writable, deadline) <= 0) {
      return;
    }
  }
}

}  // namespace

bool TlsAvailable() noexcept { return true; }

std::unique_ptr<TByteStream> StartTlsStream(int socket, const std::string& host, uint16_t port,
                                            const TTlsSettings& settings, TDeadline& deadline) {
  auto stream = std::make_unique<TTlsStream>(socket);
  stream->Handshake(host, port, settings, deadline);
  return stream;
}

}  // namespace korvan

#else

namespace korvan {

bool TlsAvailable() noexcept { return false; }

std::unique_ptr<TByteStream> StartTlsStream(int socket, const std::string& /*host*/,
                                            uint16_t /*port*/, const TTlsSettings& /*settings*/,
                                            TDeadline& /*deadline*/) {
  ::close(socket);
  throw ETlsError(STlsUnavailable);
}

}  // namespace korvan

#endif
