#include "korvan/adapters/KRCommAdapterIndy.h"

namespace korvan {

std::string TKRCommAdapterIndy::GetAdapterClassName() const { return "TKRCommAdapterIndy"; }

}  // namespace korvan
