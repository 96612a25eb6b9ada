#pragma once
// The base of the STOMP client: the communication adapter and the credentials.
// Used by one thread at a time (the application's); see TKRStompClient for frame handling.

#include <memory>
#include <string>

#include "korvan/adapters/KRCommInterfaces.h"

namespace korvan {

class TKRStompConnection {
 public:
  TKRStompConnection() = default;
  virtual ~TKRStompConnection() = default;
  TKRStompConnection(const TKRStompConnection&) = delete;
  TKRStompConnection& operator=(const TKRStompConnection&) = delete;

  [[nodiscard]] const std::shared_ptr<IStompCommAdapter>& GetCommAdapter() const noexcept {
    return FCommAdapter;
  }
  /// Raises EMQException when a new adapter is given while the current one is connected.
  void SetCommAdapter(std::shared_ptr<IStompCommAdapter> adapter);

  [[nodiscard]] const std::string& GetLogin() const noexcept { return FLogin; }
  void SetLogin(std::string login) { FLogin = std::move(login); }
  [[nodiscard]] const std::string& GetPasscode() const noexcept { return FPasscode; }
  void SetPasscode(std::string passcode) { FPasscode = std::move(passcode); }
  [[nodiscard]] const std::string& GetClientID() const noexcept { return FClientID; }
  void SetClientID(std::string clientID) { FClientID = std::move(clientID); }

  /// Gives the URI to the adapter; user information in the URL overrides the credentials.
  virtual void SetURI(const std::shared_ptr<IURI>& uri);
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;

 protected:
  /// The adapter; raises EIllegalStateException when none was given.
  [[nodiscard]] IStompCommAdapter& Adapter() const;

 private:
  std::shared_ptr<IStompCommAdapter> FCommAdapter;
  std::string FLogin;
  std::string FPasscode;
  std::string FClientID;
};

}  // namespace korvan
