#pragma once
// Everything of a connection factory but the choice of transport: the settings (broker URL,
// credentials, client id, connect and send time-outs), the making of connections and contexts
// from them, and the library information.
//
// Thread safety: the settings are made by one thread; the create operations may then be called
// from several threads at once, each building an independent connection.

#include <cstdint>
#include <memory>
#include <string>

#include "korvan/adapters/KRURI.h"
#include "korvan/session/KRMQInterfaces.h"
#include "korvan/wire/KRFrameTrace.h"

namespace korvan {

class TKRAbstractTransport;

/// The settings and the making of connections and contexts, common to every connection factory;
/// TKRConnectionFactory is the one an application makes.
/// \ingroup connect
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

  ///@{
  /// Given to every new connection as its client id when not empty.
  [[nodiscard]] const std::string& GetClientID() const noexcept { return FClientID; }
  void SetClientID(std::string value) { FClientID = std::move(value); }
  ///@}
  ///@{
  /// The credentials of CONNECT ("login", "passcode"), unless the broker URL carries its own.
  [[nodiscard]] const std::string& GetPassword() const noexcept { return FPassword; }
  void SetPassword(std::string value) { FPassword = std::move(value); }
  [[nodiscard]] const std::string& GetUserName() const noexcept { return FUserName; }
  void SetUserName(std::string value) { FUserName = std::move(value); }
  ///@}
  /// The parsed broker URL; nullptr when none was set.
  [[nodiscard]] const std::shared_ptr<IURI>& GetBrokerURL() const noexcept { return FBrokerURL; }
  ///@{
  /// Milliseconds for every SEND of the new connections' producers; -1 (default) keeps the
  /// socket's own send time-out.
  [[nodiscard]] int32_t GetSendTimeout() const noexcept { return FSendTimeout; }
  void SetSendTimeout(int32_t value) { FSendTimeout = value; }
  ///@}
  ///@{
  /// Milliseconds for connecting; 0 (default) means none.
  [[nodiscard]] int32_t GetConnectTimeout() const noexcept { return FConnectTimeout; }
  void SetConnectTimeout(int32_t value) { FConnectTimeout = value; }
  ///@}
  /// Traces the frames of every connection made afterwards (see TKRFrameTrace); the connections
  /// share one trace, so their lines never mix within a line. Off by default; the URL option
  /// trace.stderr=true writes the same lines to standard error.
  /// \ingroup trace
  void SetFrameTrace(TKRFrameTraceOptions options);
  /// Stops tracing the connections made afterwards.
  void ClearFrameTrace() noexcept { FFrameTrace.reset(); }
  /// The trace the next connections get; nullptr when off.
  [[nodiscard]] const std::shared_ptr<TKRFrameTrace>& GetFrameTrace() const noexcept {
    return FFrameTrace;
  }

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
  std::shared_ptr<TKRFrameTrace> FFrameTrace;
};

}  // namespace korvan
