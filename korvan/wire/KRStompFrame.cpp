#include "korvan/wire/KRStompFrame.h"

#include <iterator>
#include <utility>

#include "korvan/platform/KRConvert.h"
#include "korvan/platform/KRNameIndex.h"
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

void TKRStompFrame::AddHeaders(std::vector<TStompHeaderItem> items) {
  for (const TStompHeaderItem& item : items) {
    if (item.Name.empty()) throw EIllegalArgumentException(SHeaderNameMustNotBeEmpty);
  }
  const std::vector<TStompHeaderItem>& present = FHeaders.Items();
  // For each name, whether the first item of that name in list order has an empty value: all
  // the AddHeader rule needs to know. The index views names of items that stay in place until
  // the new list is built.
  TKRNameIndex<bool> firstValueEmpty(present.size() + items.size());
  for (const TStompHeaderItem& item : present) {
    if (firstValueEmpty.Find(item.Name) == nullptr) {
      firstValueEmpty.Add(item.Name, item.Value.empty());
    }
  }
  std::vector<bool> toFront;  // sized at the first item that goes to the front
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TStompHeaderItem& item = items[i];
    bool* const firstEmpty = firstValueEmpty.Find(item.Name);
    if (firstEmpty == nullptr) {
      firstValueEmpty.Add(item.Name, item.Value.empty());
    } else if (!*firstEmpty) {
      if (toFront.empty()) toFront.resize(items.size());
      toFront[i] = true;
      *firstEmpty = item.Value.empty();
    }
  }

  std::vector<TStompHeaderItem> list = FHeaders.TakeItems();
  if (toFront.empty()) {
    if (list.empty()) {
      list = std::move(items);
    } else {
      list.reserve(list.size() + items.size());
      std::move(items.begin(), items.end(), std::back_inserter(list));
    }
  } else {
    // Each override went to index 0, so the last one leads.
    std::vector<TStompHeaderItem> ordered;
    ordered.reserve(list.size() + items.size());
    for (std::size_t i = items.size(); i-- > 0;) {
      if (toFront[i]) ordered.push_back(std::move(items[i]));
    }
    std::move(list.begin(), list.end(), std::back_inserter(ordered));
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!toFront[i]) ordered.push_back(std::move(items[i]));
    }
    list = std::move(ordered);
  }
  FHeaders = TStompHeaders(std::move(list));
}

TStompHeaders TKRStompFrame::TakeHeaders() noexcept { return std::move(FHeaders); }

std::string TKRStompFrame::TakeBody() noexcept { return std::move(FBody); }

}  // namespace korvan
