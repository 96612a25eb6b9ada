#pragma once
// EMQException, the base of every error the library raises of its own kind: the messaging
// errors (korvan/wire/KRStompTypes.h) and the transport's (KRPlatformErrors.h) alike, so that one
// handler catches them all. A value; usable from any thread.

#include <stdexcept>

namespace korvan {

/// The base of every error of the library's own kinds; what() is a fixed text of the library
/// (filled with the details) or the broker's.
/// \ingroup errors
class EMQException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvan
