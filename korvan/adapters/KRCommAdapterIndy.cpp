/*
 * Ends the receive thread while the adapter is still whole, and names the class.
 */
#include "korvan/adapters/KRCommAdapterIndy.h"

namespace korvan {

TKRCommAdapterIndy::~TKRCommAdapterIndy() { ShutdownReceiveThread(); }

std::string TKRCommAdapterIndy::GetAdapterClassName() const { return "TKRCommAdapterIndy"; }

}  // namespace korvan
