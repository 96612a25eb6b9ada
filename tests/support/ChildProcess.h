#pragma once
// A program of the build run as a child process, its standard output and error going to files
// of its own, for tests of the example programs and the command-line tool. Used by one thread
// at a time.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace korvan::test {

struct TRunResult {
  int ExitCode = -1;  // -1: killed at the deadline or not started
  std::string Out;
  std::string Err;
};

std::ostream& operator<<(std::ostream& os, const TRunResult& r);

struct TChildInput {
  /// Standard input; /dev/null when empty.
  std::string Stdin;
  /// Variables set for the program on top of this process's environment.
  std::map<std::string, std::string> Environment;
  /// Variables of this process's environment the program does not inherit.
  std::vector<std::string> Unset;
};

class TChildProcess {
 public:
  /// Starts Program (a path) with Arguments; Wait then tells how it ended.
  TChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                const TChildInput& input = {});
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  /// Kills the program when it still runs.
  ~TChildProcess();

  /// Waits until the program ends, killing it when Deadline passes first; its exit code and
  /// what it wrote. A second call finds it ended.
  TRunResult Wait(std::chrono::milliseconds deadline = std::chrono::seconds(30));

 private:
  pid_t FPid = -1;
  std::string FOutPath;
  std::string FErrPath;
};

/// The file's bytes; empty when it cannot be read.
[[nodiscard]] std::string ReadWholeFile(const std::string& path);
/// A new file in the test's temporary folder holding Content; its path.
[[nodiscard]] std::string WriteTempFile(const std::string& content);

}  // namespace korvan::test
