#pragma once
// A STOMP frame in memory. Used by one thread at a time while it is built or decoded; after
// that it is only read and may be shared. It has no lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

  /// Replaces the whole header list with Headers as they are, so a decoder that has ordered the
  /// items by the AddHeader rule hands them over without copying.
  void SetHeaders(TStompHeaders headers) noexcept;
  /// AddHeader of every item in order, in time linear in the number of headers. An empty name
  /// raises EIllegalArgumentException and leaves the frame unchanged.
  void AddHeaders(std::vector<TStompHeaderItem> items);
  /// Moves the header list out, leaving the frame without headers.
  [[nodiscard]] TStompHeaders TakeHeaders() noexcept;
  /// Moves the body out, leaving the frame with an empty body.
  [[nodiscard]] std::string TakeBody() noexcept;

 private:
  std::string FCommand;
  std::string FBody;
  TStompHeaders FHeaders;
};

}  // namespace korvan
