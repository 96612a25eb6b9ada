#include "korvan/adapters/KRDeliveryContext.h"

namespace korvan {

namespace {

// The innermost open step of the calling thread; each step links to the one outside it.
thread_local TKRDeliveryStep* tInnermost = nullptr;

}  // namespace

TKRDeliveryStep::TKRDeliveryStep(TKind kind, const void* source, const void* owner) noexcept
    : FKind(kind), FSource(source), FOwner(owner), FOuter(tInnermost) {
  tInnermost = this;
}

// Steps are scoped objects, so they close in the reverse order of their opening.
TKRDeliveryStep::~TKRDeliveryStep() { tInnermost = FOuter; }

bool TKRDeliveryStep::IsOpen(TKind kind, const void* source, const void* owner) noexcept {
  for (const TKRDeliveryStep* step = tInnermost; step != nullptr; step = step->FOuter) {
    if (step->FKind == kind && step->FSource == source &&
        (owner == nullptr || step->FOwner == owner)) {
      return true;
    }
  }
  return false;
}

TKRDeliveryStep* TKRDeliveryStep::Innermost(TKind kind, const void* source) noexcept {
  for (TKRDeliveryStep* step = tInnermost; step != nullptr; step = step->FOuter) {
    if (step->FKind == kind && step->FSource == source) return step;
  }
  return nullptr;
}

}  // namespace korvan
