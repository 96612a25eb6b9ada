/*
 * Turns the factory's settings into configured connections and contexts. Each create overload ends
 * in the two-argument CreateConnection, which checks the broker URL, takes a new transport from
 * the derived class, configures it and hands it to a new connection. The shorter overloads only
 * fill in the stored credentials and auto-acknowledge mode. Creating reads the settings without
 * changing them.
 */
#include "korvan/context/KRAbstractConnectionFactory.h"

#include "korvan/context/KRClientLibraryInfo.h"
#include "korvan/context/KRMQContext.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/session/KRConnection.h"

namespace korvan {

namespace {

constexpr char StompProtocol[] = "stomp";
constexpr char StompTlsProtocol[] = "stomp+ssl";

}  // namespace

std::shared_ptr<IClientLibraryInfo> TKRAbstractConnectionFactory::GetClientLibraryInfo() const {
  return std::make_shared<TKRClientLibraryInfo>(SLibraryName, SLibraryVersion, SLibraryCopyright);
}

void TKRAbstractConnectionFactory::SetFrameTrace(TKRFrameTraceOptions options) {
  // Puts a new trace object in place and leaves the former one unaltered for whoever still shares
  // it.
  FFrameTrace = std::make_shared<TKRFrameTrace>(std::move(options));
}

std::shared_ptr<IConnection> TKRAbstractConnectionFactory::CreateConnection() {
  return CreateConnection(FUserName, FPassword);
}

std::shared_ptr<IConnection> TKRAbstractConnectionFactory::CreateConnection(
    const std::string& userName, const std::string& password) {
  // The null test must come first; a URL object with empty text counts as not set too.
  if (!FBrokerURL || FBrokerURL->GetURI().empty()) {
    throw EConfigurationException(SBrokerURLNotSet);
  }
  std::shared_ptr<TKRAbstractTransport> client = CreateTransport();
  const std::string protocol = FBrokerURL->GetProtocol();
  // The transport is released with this frame when the protocol is refused.
  if (!client->SupportsProtocol(protocol)) {
    std::string text = Format(SFactoryUnsupportedProtocol, protocol.c_str());
    // "localhost:61613" has no scheme at all: say what a URL begins with.
    if (protocol.empty()) text += SBrokerURLWithoutScheme;
    throw EConfigurationException(text);
  }
  // The credentials go in before SetURI because user information in the URL overrides them; set
  // afterwards, they would replace it.
  client->SetClientID(FClientID);
  client->SetLogin(userName);
  client->SetPasscode(password);
  // Every connection gets a URL object of its own: its adapter may change it (the port below,
  // the member in use during failover) while other connections are made from this factory.
  const int32_t defaultPort = DefaultStompPortFor(FBrokerURL->GetURI());
  const std::shared_ptr<IURI> uri = CreateURI(FBrokerURL->GetURI(), defaultPort);
  client->SetURI(uri);
  client->SetFrameTrace(FFrameTrace);
  const std::shared_ptr<IURI> adapterURI = client->GetBrokerURI();
  if (!FBrokerURL->GetPort().empty()) {
    adapterURI->SetPort(FBrokerURL->GetPort());
  } else if (protocol == StompProtocol || protocol == StompTlsProtocol) {
    adapterURI->SetPort(std::to_string(defaultPort));
  }
  // The move leaves client null, so everything set on the transport has to come before this.
  const auto connection = TKRConnection::Create(std::move(client));
  connection->SetConnectTimeout(FConnectTimeout);
  connection->SetSendTimeout(FSendTimeout);
  if (!FClientID.empty()) connection->SetClientIDInternal(FClientID);
  return connection;
}

std::shared_ptr<IMQContext> TKRAbstractConnectionFactory::CreateContext() {
  return CreateContext(FUserName, FPassword, amAutoAcknowledge);
}

std::shared_ptr<IMQContext> TKRAbstractConnectionFactory::CreateContext(
    TAcknowledgeMode sessionMode) {
  return CreateContext(FUserName, FPassword, sessionMode);
}

std::shared_ptr<IMQContext> TKRAbstractConnectionFactory::CreateContext(
    const std::string& userName, const std::string& password) {
  return CreateContext(userName, password, amAutoAcknowledge);
}

std::shared_ptr<IMQContext> TKRAbstractConnectionFactory::CreateContext(
    const std::string& userName, const std::string& password, TAcknowledgeMode sessionMode) {
  // When CreateConnection throws, its exception passes through and no context is made.
  return std::make_shared<TKRMQContext>(CreateConnection(userName, password), sessionMode);
}

}  // namespace korvan
