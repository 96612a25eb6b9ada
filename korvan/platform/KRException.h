#pragma once
// EMQException, the base of every error the library raises of its own kind: the messaging
// errors (korvan/wire/KRStompTypes.h) and the transport's (KRPlatformErrors.h) alike, so that one
// handler catches them all. A value; usable from any thread.

#include <stdexcept>

namespace korvan {

class EMQException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvan
