#pragma once
// The command line of korvan-perf: its usage text and the parser that turns the arguments into
// the options of one run, refusing combinations the tool cannot run. Functions of their input
// only, usable from any thread.

#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bench/perf/KRPerfRun.h"

namespace korvan::perf {

/// A command line the tool does not take; the text says what is wrong with it.
class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

extern const char PerfUsage[];

/// The options of Arguments (the program name left out); nullopt for -h or --help. Raises
/// EUsage.
[[nodiscard]] std::optional<TPerfOptions> ParsePerfOptions(
    const std::vector<std::string_view>& arguments);

}  // namespace korvan::perf
