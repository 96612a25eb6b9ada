/*
 * Builds connections on a given transport and supplies the TKRSession objects for them.
 */
#include "korvan/session/KRConnection.h"

#include "korvan/session/KRSession.h"

namespace korvan {

std::shared_ptr<TKRConnection> TKRConnection::Create(std::shared_ptr<TKRAbstractTransport> client) {
  std::shared_ptr<TKRConnection> connection(new TKRConnection(std::move(client)));
  connection->Attach();
  return connection;
}

std::shared_ptr<ISession> TKRConnection::DoCreateSession(bool transacted,
                                                         TAcknowledgeMode acknowledgeMode) {
  // shared_from_this needs an owning shared_ptr, which Create sets up before it returns the
  // connection.
  return TKRSession::Create(shared_from_this(), transacted, acknowledgeMode);
}

}  // namespace korvan
