// korvan: the command-line client. Sends, receives and browses messages and traces the frames of
// a connection, for a user finding out why a message does not arrive.
//
//   korvan send queue:orders "hello" -H region=north --persistent
//   korvan receive queue:orders --count 3 --timeout 2000 --json
//   korvan browse queue:orders
//   korvan trace topic:news --send "ping"
//
// Errors print "korvan: " and the error's text on one line of standard error. Exit codes: 0 done,
// 1 error, 2 usage error, 3 time-out with fewer messages than asked for.

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/platform/KRFormat.h"
#include "tools/KRCliCommands.h"
#include "tools/KRCliOptions.h"
#include "tools/KRCliStrings.h"

namespace {

using namespace korvan::cli;

/// Text on one line: every run of line breaks becomes one blank, and trailing ones go.
std::string OneLine(std::string_view text) {
  std::string line;
  bool breaking = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      breaking = true;
      continue;
    }
    if (breaking && !line.empty()) line += ' ';
    breaking = false;
    line += c;
  }
  return line;
}

/// "send " when the arguments name a command, so that the hint names its help.
std::string CommandPrefix(const std::vector<std::string_view>& arguments) {
  if (arguments.empty()) return {};
  for (const TCliCommand command :
       {TCliCommand::Send, TCliCommand::Receive, TCliCommand::Browse, TCliCommand::Trace}) {
    if (arguments[0] == CommandName(command)) return std::string(arguments[0]) + " ";
  }
  return {};
}

int UsageError(const std::vector<std::string_view>& arguments, const EUsage& e) {
  std::cerr << "korvan: " << OneLine(e.what()) << '\n'
            << korvan::Format(STryHelp, CommandPrefix(arguments).c_str()) << std::endl;
  return ExitUsage;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  TCliOptions options;
  try {
    options = ParseCliArguments(arguments);
  } catch (const EUsage& e) {
    return UsageError(arguments, e);
  }
  if (options.Help) {
    std::cout << UsageText(options.Command);
    return ExitOK;
  }
  try {
    return RunCommand(options, std::cin, std::cout, std::cerr);
  } catch (const EUsage& e) {
    return UsageError(arguments, e);
  } catch (const std::exception& e) {
    std::cerr << "korvan: " << OneLine(e.what()) << std::endl;
    return ExitError;
  }
}
