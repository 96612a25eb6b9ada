#include "korvan/context/KRConnectionFactory.h"

#include <mutex>

#include "korvan/context/KRMQContext.h"
#include "korvan/messages/KRPrimitiveMap.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/session/KRConnection.h"
#include "korvan/transport/KRMQTransportActiveMQ.h"

namespace korvan {

namespace {

constexpr char StompProtocol[] = "stomp";

std::mutex& DefaultCredentialsLock() {
  static std::mutex lock;
  return lock;
}

TKRCredentials& DefaultCredentialsValue() {
  static TKRCredentials credentials{"user", "mirabelq"};
  return credentials;
}

}  // namespace

TKRCredentials GetDefaultCredentials() {
  const std::lock_guard lock(DefaultCredentialsLock());
  return DefaultCredentialsValue();
}

void SetDefaultCredentials(TKRCredentials credentials) {
  const std::lock_guard lock(DefaultCredentialsLock());
  DefaultCredentialsValue() = std::move(credentials);
}

TKRClientLibraryInfo::TKRClientLibraryInfo(std::string name, std::string version,
                                           std::string copyright)
    : FCopyright(std::move(copyright)),
      FName(std::move(name)),
      FVersion(std::move(version)),
      FProperties(std::make_shared<TPrimitiveMap>()) {}

std::shared_ptr<IClientLibraryInfo> TKRAbstractConnectionFactory::GetClientLibraryInfo() const {
  return std::make_shared<TKRClientLibraryInfo>(SLibraryName, SLibraryVersion, SLibraryCopyright);
}

std::shared_ptr<IConnection> TKRAbstractConnectionFactory::CreateConnection() {
  return CreateConnection(FUserName, FPassword);
}

std::shared_ptr<IConnection> TKRAbstractConnectionFactory::CreateConnection(
    const std::string& userName, const std::string& password) {
  if (!FBrokerURL || FBrokerURL->GetURI().empty()) {
    throw EConfigurationException(SBrokerURLNotSet);
  }
  std::shared_ptr<TKRAbstractTransport> client = CreateTransport();
  const std::string protocol = FBrokerURL->GetProtocol();
  // The transport is released with this frame when the protocol is refused.
  if (!client->GetCommAdapter()->SupportsProtocol(protocol)) {
    throw EConfigurationException(Format(SFactoryUnsupportedProtocol, protocol.c_str()));
  }
  client->SetClientID(FClientID);
  client->SetLogin(userName);
  client->SetPasscode(password);
  // Every connection gets a URL object of its own: its adapter may change it (the port below,
  // the member in use during failover) while other connections are made from this factory.
  const std::shared_ptr<IURI> uri = CreateURI(FBrokerURL->GetURI(), TKRStompClient::DefaultPort);
  client->SetURI(uri);
  const std::shared_ptr<IURI> adapterURI = client->GetCommAdapter()->GetBrokerURI();
  if (!FBrokerURL->GetPort().empty()) {
    adapterURI->SetPort(FBrokerURL->GetPort());
  } else if (protocol == StompProtocol) {
    adapterURI->SetPort(std::to_string(TKRStompClient::DefaultPort));
  }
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
  return std::make_shared<TKRMQContext>(CreateConnection(userName, password), sessionMode);
}

TKRConnectionFactory::TKRConnectionFactory()
    : TKRConnectionFactory(GetDefaultCredentials().UserName, GetDefaultCredentials().Password,
                           KRDefaultBrokerURL) {}

TKRConnectionFactory::TKRConnectionFactory(std::string userName, std::string password,
                                           const std::string& brokerURL) {
  SetUserName(std::move(userName));
  SetPassword(std::move(password));
  SetBrokerURL(brokerURL);
}

void TKRConnectionFactory::SetBrokerURL(const std::string& url) {
  SetBrokerURLObject(CreateURI(url, TKRStompClient::DefaultPort));
}

std::shared_ptr<TKRAbstractTransport> TKRConnectionFactory::CreateTransport() const {
  return std::make_shared<TKRMQTransportActiveMQ>();
}

}  // namespace korvan
