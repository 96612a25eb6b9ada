#pragma once
// The commands of the korvan tool, run against a broker through the library's public interface:
// one connection per run, closed before the command returns. Used by one thread (the program's
// main thread).

#include <iosfwd>
#include <stdexcept>
#include <string>

#include "korvan/context/KRConnectionFactory.h"
#include "tools/KRCliOptions.h"

namespace korvan::cli {

/// A failure of the tool's own, outside the library (a file that cannot be read): exit code 1.
class EToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The login of Options: --user or the default user; the first line of --password-file, else
/// the variable KORVAN_PASSWORD, else the default password. Raises EToolError when the file
/// cannot be read.
[[nodiscard]] TKRCredentials ResolveCredentials(const TCliOptions& options);

/// Runs the command of Options: reads a body from In where asked, prints messages and reports on
/// Out and the reason of an exit code 3 on Err. Returns the exit code; errors of the library
/// (connection, broker refusal) and EToolError pass to the caller, EUsage for a URL that
/// carries a password.
int RunCommand(const TCliOptions& options, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace korvan::cli
