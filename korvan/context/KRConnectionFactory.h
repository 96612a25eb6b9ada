#pragma once
// Where an application starts: a connection factory holds the broker URL and the credentials and
// makes connections and contexts from them. Nothing is sent until a connection starts.
//
//   auto factory = std::make_shared<TKRConnectionFactory>("user", "secret", "stomp://127.0.0.1");
//   auto connection = factory->CreateConnection();
//
// The parameterless constructor takes its user name and password from the process-wide
// default-credentials setting (GetDefaultCredentials) and connects to stomp://127.0.0.1:61613.
//
// Thread safety: the settings are made by one thread; the create operations may then be called
// from several threads at once, each building an independent connection.

#include <cstdint>
#include <memory>
#include <string>

#include "korvan/context/KRAbstractConnectionFactory.h"

namespace korvan {

/// \addtogroup connect
/// @{

/// A user name and password for CONNECT.
struct TKRCredentials {
  std::string UserName;  ///< "login"
  std::string Password;  ///< "passcode"
};

/// The credentials the parameterless factory constructor uses: {"user", "mirabelq"} until the
/// application sets others. Any thread may read or set them.
///@{
[[nodiscard]] TKRCredentials GetDefaultCredentials();
void SetDefaultCredentials(TKRCredentials credentials);
///@}

/// The broker URL of the parameterless factory constructor.
inline constexpr char KRDefaultBrokerURL[] = "stomp://127.0.0.1";

/// The factory of connections to ActiveMQ (and other STOMP brokers).
class TKRConnectionFactory : public TKRAbstractConnectionFactory {
 public:
  /// The default credentials and KRDefaultBrokerURL.
  TKRConnectionFactory();
  /// Credentials and broker URL as given; the URL as SetBrokerURL takes it.
  TKRConnectionFactory(std::string userName, std::string password, const std::string& brokerURL);

  /// A URL without a port gets 61613 (61612 for stomp+ssl://). After the empty text,
  /// CreateConnection raises "BrokerURL not set.".
  void SetBrokerURL(const std::string& url);

 protected:
  [[nodiscard]] std::shared_ptr<TKRAbstractTransport> CreateTransport() const override;
};

/// @}

}  // namespace korvan
