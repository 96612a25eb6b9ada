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

#include "korvan/adapters/KRURI.h"
#include "korvan/session/KRMQInterfaces.h"
#include "korvan/transport/KRAbstractTransport.h"

namespace korvan {

/// A user name and password for CONNECT.
struct TKRCredentials {
  std::string UserName;
  std::string Password;
};

/// The credentials the parameterless factory constructor uses: {"user", "mirabelq"} until the
/// application sets others. Any thread may read or set them.
[[nodiscard]] TKRCredentials GetDefaultCredentials();
void SetDefaultCredentials(TKRCredentials credentials);

/// The broker URL of the parameterless factory constructor.
inline constexpr char KRDefaultBrokerURL[] = "stomp://127.0.0.1";

/// Name, version and copyright of the library.
class TKRClientLibraryInfo final : public IClientLibraryInfo {
 public:
  TKRClientLibraryInfo(std::string name, std::string version, std::string copyright);

  [[nodiscard]] std::string GetName() const override { return FName; }
  [[nodiscard]] std::string GetVersion() const override { return FVersion; }
  [[nodiscard]] std::string GetCopyright() const override { return FCopyright; }
  /// An empty map of its own.
  [[nodiscard]] std::shared_ptr<IPrimitiveMap> GetProperties() const override {
    return FProperties;
  }

 private:
  std::string FCopyright;
  std::string FName;
  std::string FVersion;
  std::shared_ptr<IPrimitiveMap> FProperties;
};

class TKRAbstractConnectionFactory : public IClientLibraryInfoProvider, public IConnectionFactory {
 public:
  ~TKRAbstractConnectionFactory() override = default;

  /// A new object on every call: "Korvan STOMP Client for ActiveMQ", "10.3".
  [[nodiscard]] std::shared_ptr<IClientLibraryInfo> GetClientLibraryInfo() const override;

  /// Raise EConfigurationException "BrokerURL not set." without a URL and "Unsupported
  /// Protocol \"%s\" !" for a protocol the adapter cannot speak.
  [[nodiscard]] std::shared_ptr<IConnection> CreateConnection() override;
  [[nodiscard]] std::shared_ptr<IConnection> CreateConnection(const std::string& userName,
                                                              const std::string& password) override;
  /// A context with a non-transacted auto-acknowledge session.
  [[nodiscard]] std::shared_ptr<IMQContext> CreateContext() override;
  [[nodiscard]] std::shared_ptr<IMQContext> CreateContext(TAcknowledgeMode sessionMode) override;
  [[nodiscard]] std::shared_ptr<IMQContext> CreateContext(const std::string& userName,
                                                          const std::string& password) override;
  [[nodiscard]] std::shared_ptr<IMQContext> CreateContext(const std::string& userName,
                                                          const std::string& password,
                                                          TAcknowledgeMode sessionMode) override;

  /// Given to every new connection as its client id when not empty.
  [[nodiscard]] const std::string& GetClientID() const noexcept { return FClientID; }
  void SetClientID(std::string value) { FClientID = std::move(value); }
  [[nodiscard]] const std::string& GetPassword() const noexcept { return FPassword; }
  void SetPassword(std::string value) { FPassword = std::move(value); }
  [[nodiscard]] const std::string& GetUserName() const noexcept { return FUserName; }
  void SetUserName(std::string value) { FUserName = std::move(value); }
  /// The parsed broker URL; nullptr when none was set.
  [[nodiscard]] const std::shared_ptr<IURI>& GetBrokerURL() const noexcept { return FBrokerURL; }
  /// Milliseconds for every SEND of the new connections' producers; -1 (default) keeps the
  /// socket's own send time-out.
  [[nodiscard]] int32_t GetSendTimeout() const noexcept { return FSendTimeout; }
  void SetSendTimeout(int32_t value) { FSendTimeout = value; }
  /// Milliseconds for connecting; 0 (default) means none.
  [[nodiscard]] int32_t GetConnectTimeout() const noexcept { return FConnectTimeout; }
  void SetConnectTimeout(int32_t value) { FConnectTimeout = value; }

 protected:
  TKRAbstractConnectionFactory() = default;
  void SetBrokerURLObject(std::shared_ptr<IURI> uri) { FBrokerURL = std::move(uri); }
  /// A new transport (STOMP client) for one connection.
  [[nodiscard]] virtual std::shared_ptr<TKRAbstractTransport> CreateTransport() const = 0;

 private:
  std::string FClientID;
  std::string FPassword;
  std::string FUserName;
  std::shared_ptr<IURI> FBrokerURL;
  int32_t FSendTimeout = -1;
  int32_t FConnectTimeout = 0;
};

/// The factory of connections to ActiveMQ (and other STOMP brokers).
class TKRConnectionFactory : public TKRAbstractConnectionFactory {
 public:
  /// The default credentials and KRDefaultBrokerURL.
  TKRConnectionFactory();
  TKRConnectionFactory(std::string userName, std::string password, const std::string& brokerURL);

  /// A URL without a port gets 61613. The empty text leaves no URL.
  void SetBrokerURL(const std::string& url);

 protected:
  [[nodiscard]] std::shared_ptr<TKRAbstractTransport> CreateTransport() const override;
};

}  // namespace korvan
