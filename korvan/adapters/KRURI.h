#pragma once
// A broker URL split into its parts, e.g. stomp://user:secret@[::1]:61613?connect.host=b1.
// Filled once and then only read, so a URI may be shared between threads after it is built;
// SetURI and SetPort are for the thread that builds it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvan/platform/KRIPVersion.h"

namespace korvan {

/// \addtogroup connect
/// @{

/// A broker URL split into its parts (TKRAbstractConnectionFactory::GetBrokerURL).
class IURI {
 public:
  virtual ~IURI() = default;

  [[nodiscard]] virtual std::string GetHost() const = 0;
  [[nodiscard]] virtual TIPVersion GetIPVersion() const = 0;
  /// The option text after the '?' (or after the first '=' when there is no '?'), unsplit.
  [[nodiscard]] virtual std::string GetParams() const = 0;
  /// Percent-decoded, as the user name.
  [[nodiscard]] virtual std::string GetPassword() const = 0;
  /// Always empty: the part after the authority's '/' is dropped.
  [[nodiscard]] virtual std::string GetPath() const = 0;
  /// The port as written, possibly empty or not a number.
  [[nodiscard]] virtual std::string GetPort() const = 0;
  /// Replaces the port; GetURI still returns the text that was parsed.
  virtual void SetPort(std::string port) = 0;
  /// The scheme: "stomp", "stomp+ssl" or "failover".
  [[nodiscard]] virtual std::string GetProtocol() const = 0;
  [[nodiscard]] virtual std::string GetUsername() const = 0;
  /// Stores Text and splits it into its parts. Never fails: a part that is not found is empty.
  virtual void SetURI(std::string text) = 0;
  /// The whole text given to SetURI.
  [[nodiscard]] virtual std::string GetURI() const = 0;
};

/// Splits a URL without validation. User information ends at the last '@' of the authority;
/// user name and password are percent-decoded (so that "%40" and "%3A" put '@' and ':' into
/// them), every other part is kept as written.
class TKRURI final : public IURI {
 public:
  TKRURI() = default;
  explicit TKRURI(std::string text);

  [[nodiscard]] std::string GetHost() const override { return FHost; }
  [[nodiscard]] TIPVersion GetIPVersion() const override { return FIPVersion; }
  [[nodiscard]] std::string GetParams() const override { return FParams; }
  [[nodiscard]] std::string GetPassword() const override { return FPassword; }
  [[nodiscard]] std::string GetPath() const override { return FPath; }
  [[nodiscard]] std::string GetPort() const override { return FPort; }
  void SetPort(std::string port) override { FPort = std::move(port); }
  [[nodiscard]] std::string GetProtocol() const override { return FProtocol; }
  [[nodiscard]] std::string GetUsername() const override { return FUsername; }
  void SetURI(std::string text) override;
  [[nodiscard]] std::string GetURI() const override { return FURI; }

 private:
  std::string FURI;
  std::string FProtocol;
  std::string FHost;
  std::string FPort;
  std::string FPath;
  std::string FUsername;
  std::string FPassword;
  std::string FParams;
  TIPVersion FIPVersion = TIPVersion::IPv4;
};

/// The port of a STOMP broker URL without one.
inline constexpr int32_t StompDefaultPort = 61613;
/// ActiveMQ's port for STOMP over TLS, that of a stomp+ssl:// URL without one.
/// \ingroup tls
inline constexpr int32_t StompTlsDefaultPort = 61612;
/// Whether Url (leading blanks skipped) starts with the scheme stomp+ssl, in any letter case.
/// \ingroup tls
[[nodiscard]] bool IsStompTlsURL(std::string_view url) noexcept;
/// StompTlsDefaultPort for a stomp+ssl:// URL, StompDefaultPort otherwise.
/// \ingroup tls
[[nodiscard]] inline int32_t DefaultStompPortFor(std::string_view url) noexcept {
  return IsStompTlsURL(url) ? StompTlsDefaultPort : StompDefaultPort;
}

/// A parsed URI whose empty port is replaced by the decimal text of DefaultPort; an explicit
/// port is kept.
[[nodiscard]] std::shared_ptr<IURI> CreateURI(std::string text, int32_t defaultPort);

/// The port of a broker URL as a number; EConfigurationException "The broker URL's port ...
/// is not a port number" unless Port is a decimal number from 1 to 65535.
[[nodiscard]] uint16_t BrokerPortNumber(std::string_view port);

/// The text of Input before the first Delimiter (case-sensitive), or all of Input when there is
/// none. With Remove, Input becomes the text after that delimiter, or empty.
std::string CutToken(std::string& input, std::string_view delimiter, bool remove);

/// @}

}  // namespace korvan
