#pragma once
// The platform's own error kinds, each with a fixed text from KRStrings.h. The transport's errors
// (socket, TLS, read time-out, closed connection, line too long) belong to the EMQException
// family, as the messaging errors of korvan/wire/KRStompTypes.h do; the programming errors
// (assertion, range, overflow) are plain std::runtime_error.
// Thread safety: the classes are values; KR_ASSERT may be used from any thread.

#include <stdexcept>

#include "korvan/platform/KRException.h"

namespace korvan {

/// \addtogroup errors
/// @{

/// A precondition of a call was violated (KR_ASSERT): "Assertion failure: ...".
class EAssertionFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An index outside a list: "Argument out of range".
class EArgumentOutOfRange : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A value outside its range, such as a negative failover delay: "Range check error".
class ERangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An integer computation that would overflow: "Integer overflow".
class EIntOverflow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Connecting, resolving a host name, writing or another socket operation failed; the text
/// carries the operating system's reason.
class ESocketError : public EMQException {
 public:
  using EMQException::EMQException;
};

/// TLS could not be set up or the handshake failed (untrusted issuer, name mismatch, expired
/// certificate, time-out, no TLS in this build). Texts never carry key material.
/// \ingroup tls
class ETlsError : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

/// A byte read found no data within the read time-out.
class EReadTimeout : public EMQException {
 public:
  using EMQException::EMQException;
};

/// The peer closed the connection (or it was closed here) and no buffered bytes remain to read.
class EConnClosedGracefully : public EMQException {
 public:
  using EMQException::EMQException;
};

/// A line read met more bytes than the maximum line length before the terminator.
class ELineTooLong : public EMQException {
 public:
  using EMQException::EMQException;
};

/// Throws EAssertionFailed with the text "Assertion failure: <text> (<file>, line <n>)".
[[noreturn]] void AssertionFailed(const char* text, const char* file, int line);

/// Throws EArgumentOutOfRange("Argument out of range").
[[noreturn]] void ArgumentOutOfRange();

/// @}

}  // namespace korvan

// A violated precondition is a programming error of the caller: it raises EAssertionFailed,
// which travels like any exception. It is never compiled out and never aborts the process.
#define KR_ASSERT(cond, text)                                           \
  do {                                                                  \
    if (!(cond)) ::korvan::AssertionFailed((text), __FILE__, __LINE__); \
  } while (false)
