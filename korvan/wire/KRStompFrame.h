#pragma once
// A STOMP frame in memory. Used by one thread at a time while it is built or decoded; after
// that it is only read and may be shared. It has no lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvan/wire/KRStompInterfaces.h"

namespace korvan {

class TKRStompFrame final : public IStompFrame {
 public:
  TKRStompFrame() = default;
  explicit TKRStompFrame(std::string command);

  [[nodiscard]] const std::string& GetBody() const override;
  [[nodiscard]] const std::string& GetCommand() const override;
  void SetBody(std::string bytes) override;
  void SetCommand(std::string command) override;
  void AddHeader(std::string name, std::string value) override;
  [[nodiscard]] int32_t GetContentLength() const override;
  [[nodiscard]] std::string GetHeader(std::string_view name) const override;
  [[nodiscard]] const TStompHeaders& GetHeaders() const override;
  [[nodiscard]] TStompHeaderItem GetHeaderItem(int32_t index) const override;
  [[nodiscard]] std::string GetBodyAsString() const override;

  /// Room for Count headers, so a decoder that knows the count grows the list once.
  void ReserveHeaders(int32_t count);

 private:
  std::string FCommand;
  std::string FBody;
  TStompHeaders FHeaders;
};

}  // namespace korvan
