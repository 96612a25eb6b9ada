#pragma once
// Reading of one whole frame on top of the abstract adapter's line and byte reads.
// Thread safety: as TKRAbstractCommAdapter; ReadFrame runs on the one reading thread.

#include <memory>

#include "korvan/adapters/KRAbstractCommAdapter.h"

namespace korvan {

class TKRAbstractCommAdapterMQ : public TKRAbstractCommAdapter {
 public:
  /// Header, then the body by "content-length" or up to the NUL, then the NUL and the LF that
  /// end every frame from the broker.
  [[nodiscard]] std::shared_ptr<IStompFrame> ReadFrame(int32_t timeout) override;
};

}  // namespace korvan
