/*
 * Keeps the adapter and credentials a STOMP client connects with; a call that needs the adapter
 * raises when there is none.
 */
#include "korvan/client/KRStompConnection.h"

#include "korvan/platform/KRStrings.h"

namespace korvan {

void TKRStompConnection::SetCommAdapter(std::shared_ptr<IStompCommAdapter> adapter) {
  if (adapter && FCommAdapter && FCommAdapter->IsConnected()) {
    throw EMQException(SChangingCommAdapterNotSupported);
  }
  FCommAdapter = std::move(adapter);
}

void TKRStompConnection::SetURI(const std::shared_ptr<IURI>& uri) {
  Adapter().SetBrokerURI(uri);
  // An empty part keeps the earlier value: a URL with a user name but no password replaces only
  // FLogin.
  if (!uri->GetUsername().empty()) FLogin = uri->GetUsername();
  if (!uri->GetPassword().empty()) FPasscode = uri->GetPassword();
}

IStompCommAdapter& TKRStompConnection::Adapter() const {
  if (!FCommAdapter) throw EIllegalStateException(SNoCommAdapter);
  return *FCommAdapter;
}

}  // namespace korvan
