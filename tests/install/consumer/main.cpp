// Starts the way an application does, with the installed headers and library: a factory, its
// library information and a connection, made but not started, so no broker is needed.
#include <iostream>
#include <memory>
#include <string>

#include "korvan/context/KRConnectionFactory.h"

int main() {
  using namespace korvan;
  const auto factory =
      std::make_shared<TKRConnectionFactory>("user", "secret", "stomp://127.0.0.1");
  // A connection takes an adapter of the registry's default class: the linker must have kept the
  // built-in one.
  const std::shared_ptr<IConnection> connection = factory->CreateConnection();
  const std::string name = factory->GetClientLibraryInfo()->GetName();
  const std::string port = factory->GetBrokerURL()->GetPort();
  std::string refused;
  try {
    static_cast<void>(
        TKRConnectionFactory("user", "secret", "ftp://127.0.0.1:21").CreateConnection());
  } catch (const EConfigurationException& error) {
    refused = error.what();
  }
  std::cout << name << " | " << port << " | " << refused << '\n';
  return connection && name == "Korvan STOMP Client for ActiveMQ" && port == "61613" &&
                 refused == "Unsupported Protocol \"ftp\" !"
             ? 0
             : 1;
}
