#pragma once
// What the fuzz targets share: a check of an invariant that stops the run at once, so that
// libFuzzer keeps the input that broke it. A failed check prints what broke and aborts; it never
// throws, because the targets catch the documented exceptions of the code under test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace korvan::fuzz {

[[noreturn]] inline void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant broken: %s (%s, line %d)\n", what, file, line);
  std::abort();
}

/// The input as text.
inline std::string_view AsText(const uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace korvan::fuzz

#define KR_FUZZ_CHECK(cond)                                              \
  do {                                                                   \
    if (!(cond)) ::korvan::fuzz::CheckFailed(#cond, __FILE__, __LINE__); \
  } while (false)
