#pragma once
// The TCP adapter every connection uses: the class registered first, and so the default, in the
// adapter registry. Thread safety: as TKRCommAdapterBaseIndy.

#include <string>

#include "korvan/adapters/KRCommAdapterBaseIndy.h"

namespace korvan {

class TKRCommAdapterIndy final : public TKRCommAdapterBaseIndy {
 public:
  ~TKRCommAdapterIndy() override;
  [[nodiscard]] std::string GetAdapterClassName() const override;
};

}  // namespace korvan
