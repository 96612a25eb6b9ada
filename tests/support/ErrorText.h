#pragma once
// The text of the exception of kind E that an action raises, for comparing whole message texts;
// "<no exception>" when it raises none (another kind escapes to the test).

#include <string>

namespace korvan::test {

template <typename E, typename Action>
std::string ErrorText(Action&& action) {
  try {
    action();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

/// The NUL byte that ends a STOMP frame, as a string to concatenate.
inline const std::string Nul(1, '\0');

}  // namespace korvan::test
