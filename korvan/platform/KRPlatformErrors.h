#pragma once
// The platform's own error kinds. Each is a std::runtime_error with a fixed text from
// KRStrings.h; library errors (EMQException and its family) live in korvan/wire/KRStompTypes.h.
// Thread safety: the classes are values; KR_ASSERT may be used from any thread.

#include <stdexcept>

namespace korvan {

class EAssertionFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EArgumentOutOfRange : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ERangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EIntOverflow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Connecting, resolving a host name, writing or another socket operation failed; the text
/// carries the operating system's reason.
class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// TLS could not be set up or the handshake failed (untrusted issuer, name mismatch, expired
/// certificate, time-out, no TLS in this build). Texts never carry key material.
class ETlsError : public ESocketError {
 public:
  using ESocketError::ESocketError;
};

/// A byte read found no data within the read time-out.
class EReadTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The peer closed the connection (or it was closed here) and no buffered bytes remain to read.
class EConnClosedGracefully : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A line read met more bytes than the maximum line length before the terminator.
class ELineTooLong : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Throws EAssertionFailed with the text "Assertion failure: <text> (<file>, line <n>)".
[[noreturn]] void AssertionFailed(const char* text, const char* file, int line);

/// Throws EArgumentOutOfRange("Argument out of range").
[[noreturn]] void ArgumentOutOfRange();

}  // namespace korvan

// A violated precondition is a programming error of the caller: it raises EAssertionFailed,
// which travels like any exception. It is never compiled out and never aborts the process.
#define KR_ASSERT(cond, text)                                           \
  do {                                                                  \
    if (!(cond)) ::korvan::AssertionFailed((text), __FILE__, __LINE__); \
  } while (false)
