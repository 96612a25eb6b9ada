#pragma once
// The address family a broker URL asks for: a bracketed host ([::1]) is IPv6, any other IPv4.
// A value: usable from any thread.

#include <cstdint>

namespace korvan {

/// The address family a broker URL asks for: a bracketed host ([::1]) is IPv6, any other IPv4.
/// \ingroup connect
enum class TIPVersion : uint8_t { IPv4, IPv6 };

}  // namespace korvan
