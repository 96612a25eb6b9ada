/*
 * Supplies the ActiveMQ transport for the connections of the base factory and keeps the
 * process-wide default credentials. These sit behind one mutex and are read when a factory is
 * constructed without arguments, so a later SetDefaultCredentials does not change existing
 * factories.
 */
#include "korvan/context/KRConnectionFactory.h"

#include <mutex>

#include "korvan/transport/KRMQTransportActiveMQ.h"

namespace korvan {

namespace {

std::mutex& DefaultCredentialsLock() {
  // Created on first use, so a factory constructed during static initialization still finds a
  // ready mutex.
  static std::mutex lock;
  return lock;
}

// Returns a reference to the shared value: callers hold DefaultCredentialsLock for as long as they
// use it.
TKRCredentials& DefaultCredentialsValue() {
  static TKRCredentials credentials{"user", "mirabelq"};
  return credentials;
}

}  // namespace

TKRCredentials GetDefaultCredentials() {
  const std::lock_guard lock(DefaultCredentialsLock());
  // The returned copy is complete before the lock is released.
  return DefaultCredentialsValue();
}

void SetDefaultCredentials(TKRCredentials credentials) {
  const std::lock_guard lock(DefaultCredentialsLock());
  DefaultCredentialsValue() = std::move(credentials);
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
  SetBrokerURLObject(CreateURI(url, DefaultStompPortFor(url)));
}

std::shared_ptr<TKRAbstractTransport> TKRConnectionFactory::CreateTransport() const {
  return std::make_shared<TKRMQTransportActiveMQ>();
}

}  // namespace korvan
