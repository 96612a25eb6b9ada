#include "korvan/wire/KRStompFrame.h"

#include <utility>

#include "korvan/platform/KRConvert.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRUtf8.h"

namespace korvan {

TKRStompFrame::TKRStompFrame(std::string command) : FCommand(std::move(command)) {}

const std::string& TKRStompFrame::GetBody() const { return FBody; }

const std::string& TKRStompFrame::GetCommand() const { return FCommand; }

void TKRStompFrame::SetBody(std::string bytes) { FBody = std::move(bytes); }

void TKRStompFrame::SetCommand(std::string command) { FCommand = std::move(command); }

void TKRStompFrame::AddHeader(std::string name, std::string value) {
  if (name.empty()) throw EIllegalArgumentException(SHeaderNameMustNotBeEmpty);
  // Readers take the first occurrence of a repeated header, so an override goes to the front.
  // The older item stays: an empty first value is never overridden this way.
  const TStompHeaderItem* existing = FHeaders.Find(name);
  const bool overrides = existing != nullptr && !existing->Value.empty();
  TStompHeaderItem item{std::move(name), std::move(value)};
  if (overrides) {
    FHeaders.Insert(0, std::move(item));
  } else {
    FHeaders.Add(std::move(item));
  }
}

int32_t TKRStompFrame::GetContentLength() const {
  const TStompHeaderItem* item = FHeaders.Find("content-length");
  int32_t length = 0;
  if (item == nullptr || !TryStrToInt(item->Value, length)) return 0;
  return length;
}

std::string TKRStompFrame::GetHeader(std::string_view name) const {
  const TStompHeaderItem* item = FHeaders.Find(name);
  return item != nullptr ? item->Value : std::string();
}

const TStompHeaders& TKRStompFrame::GetHeaders() const { return FHeaders; }

TStompHeaderItem TKRStompFrame::GetHeaderItem(int32_t index) const {
  KR_ASSERT(index < FHeaders.Count(), "header index below the header count");
  return FHeaders[index];
}

std::string TKRStompFrame::GetBodyAsString() const { return ReplaceInvalidUtf8(FBody); }

void TKRStompFrame::SetHeaders(TStompHeaders headers) noexcept { FHeaders = std::move(headers); }

}  // namespace korvan
