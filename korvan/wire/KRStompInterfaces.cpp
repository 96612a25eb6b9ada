/*
 * Keeps header items in a vector in list order and looks names up from the front, so the earlier
 * of two duplicates is found. Adding drops the distinct-names promise without comparing any names.
 */
#include "korvan/wire/KRStompInterfaces.h"

#include <utility>

#include "korvan/platform/KRPlatformErrors.h"

namespace korvan {

void TStompHeaders::Add(TStompHeaderItem item) {
  FNamesDistinct = false;
  FItems.push_back(std::move(item));
}

void TStompHeaders::Insert(int32_t index, TStompHeaderItem item) {
  if (index < 0 || index > Count()) ArgumentOutOfRange();
  FNamesDistinct = false;
  FItems.insert(FItems.begin() + index, std::move(item));
}

const TStompHeaderItem& TStompHeaders::operator[](int32_t index) const {
  if (index < 0 || index >= Count()) ArgumentOutOfRange();
  return FItems[static_cast<std::size_t>(index)];
}

const TStompHeaderItem* TStompHeaders::Find(std::string_view name) const noexcept {
  for (const TStompHeaderItem& item : FItems) {
    if (item.Name == name) return &item;
  }
  return nullptr;
}

void TStompHeaders::Reserve(int32_t capacity) {
  // A negative capacity is ignored; cast to size_t it would become huge.
  if (capacity > 0) FItems.reserve(static_cast<std::size_t>(capacity));
}

}  // namespace korvan
