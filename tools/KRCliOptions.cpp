/*
 * Turns the command line into a TCliOptions and builds the broker URL from it, with no input or
 * output of its own. ParseCliArguments picks the command from the first argument and hands the
 * rest to a TParser, which reads options and positional arguments in one pass and then checks the
 * combinations. Errors in the command line are thrown as EUsage with a finished message.
 * BuildBrokerURL works later on the parsed options, refusing passwords and adding the option
 * entries to the URL or to every member of a failover list.
 */
#include "tools/KRCliOptions.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include "korvan/adapters/KRURI.h"
#include "korvan/platform/KRFormat.h"
#include "tools/KRCliStrings.h"

namespace korvan::cli {

namespace {

constexpr std::string_view FailoverPrefix = "failover:";

// Formats the limits shown in an error. With %g the bounds of --rate read 0.001 and 1e+09, where
// std::to_string would always print six decimals.
template <typename T>
std::string NumberText(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return Format("%g", static_cast<double>(value));
  } else {
    return std::to_string(value);
  }
}

template <typename T>
T ParseNumber(std::string_view name, std::string_view text, T minimum, T maximum) {
  T value{};
  // from_chars ignores the locale and skips no blanks. It stops at the first character that does
  // not fit, so "12ms" leaves end short of the text's end and is refused, and a number too large
  // for T comes back as an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < minimum ||
      value > maximum) {
    throw EUsage(Format(SNotANumber, std::string(name).c_str(), NumberText(minimum).c_str(),
                        NumberText(maximum).c_str(), std::string(text).c_str()));
  }
  return value;
}

std::pair<std::string, std::string> ParseNameValue(std::string_view option, std::string_view text) {
  // Only the first '=' separates, so "a=b=c" gives the name "a" and the value "b=c". "a=" gives an
  // empty value, while "=x" has no name and is refused.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    throw EUsage(Format(SNotNameValue, std::string(option).c_str(), std::string(text).c_str()));
  }
  return {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

TCliAck ParseAck(std::string_view text) {
  if (text == "auto") return TCliAck::Auto;
  if (text == "client") return TCliAck::Client;
  if (text == "individual") return TCliAck::Individual;
  throw EUsage(Format(SUnknownAck, std::string(text).c_str()));
}

// The length is compared first because std::equal reads as many characters of text as prefix has.
// The casts are needed because tolower is undefined for negative char values.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

/// NAME=VALUE as an entry of a URL's option list: quoted where a blank, a control byte, '&' or
/// '"' would otherwise end the entry early (the list reads "" inside quotes as one quote).
std::string OptionEntry(const std::string& name, const std::string& value) {
  const std::string entry = name + "=" + value;
  // The cast keeps UTF-8 bytes above 0x7F from counting as control bytes where char is signed.
  const bool plain = std::none_of(entry.begin(), entry.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '&' || c == '"';
  });
  if (plain) return entry;
  std::string quoted = "\"";
  for (const char c : entry) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

// Joins with whatever the URL still needs: "u" becomes "u?e", "u?a=1" becomes "u?a=1&e", and "u?"
// becomes "u?e". Calling back() is valid because a '?' was found, so the URL is not empty.
std::string WithOptions(const std::string& url, const std::string& entries) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return url + "?" + entries;
  if (url.back() == '?' || url.back() == '&') return url + entries;
  return url + "&" + entries;
}

/// The members of a failover URL's brackets: split at each comma that begins another
/// stomp:// or stomp+ssl:// URL, as the library splits them (an option's value may hold commas).
std::vector<std::string> FailoverMembers(std::string_view members) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t comma = members.find(','); comma != std::string_view::npos;
       comma = members.find(',', comma + 1)) {
    // Testing for the letters stomp, in either case, covers both schemes.
    if (StartsWithIgnoringCase(members.substr(comma + 1), "stomp")) {
      result.emplace_back(members.substr(start, comma - start));
      start = comma + 1;
    }
  }
  result.emplace_back(members.substr(start));
  return result;
}

// Uses the library's own URL class to find the password instead of searching the text for one.
void RefusePassword(const std::string& member) {
  if (!TKRURI(member).GetPassword().empty()) throw EUsage(SPasswordInURL);
}

using TCommands = std::initializer_list<TCliCommand>;

// Parses one command line. An object serves for a single Parse call, since the index, the
// positional arguments and the options build up in its fields. ParseOption stores the current
// option in FName and FInlineValue, from which Is, Value and Number work.
class TParser {
 public:
  TParser(TCliCommand command, const std::vector<std::string_view>& arguments)
      : FArguments(arguments) {
    FOptions.Command = command;
    // Sets the defaults that differ by command before any option is read, so an explicit --timeout
    // or --count still wins. Trace also turns on the flag that makes BuildBrokerURL add the trace
    // entry.
    if (command == TCliCommand::Trace) {
      FOptions.Trace = true;
      FOptions.Timeout = 1000;
    }
    if (command == TCliCommand::Browse) FOptions.Count = 0;
  }

  TCliOptions Parse() {
    bool optionsEnded = false;
    // Starts after the command name. Value also advances FIndex when it takes the next argument,
    // so for "--count 3" the loop continues behind the 3.
    for (FIndex = 1; FIndex < FArguments.size(); ++FIndex) {
      const std::string_view argument = FArguments[FIndex];
      // A lone "-" is positional because it stands for standard input as the body. After "--" even
      // arguments with a leading dash land here, so "send queue:a -- -5" sends the text -5.
      if (optionsEnded || argument == "-" || !argument.starts_with("-")) {
        FPositional.emplace_back(argument);
      } else if (argument == "--") {
        optionsEnded = true;
      } else {
        ParseOption(argument);
        // Leaves before the positional checks, so "send --help" works without a destination. A bad
        // option ahead of it is still reported first.
        if (FOptions.Help) return FOptions;
      }
    }
    // Must run before Check, which reads the destination that is set here.
    TakePositional();
    Check();
    return FOptions;
  }

 private:
  void ParseOption(std::string_view argument) {
    // --name=value is --name value.
    FInlineValue.reset();
    std::string_view name = argument;
    // Only long options are split at '='. The form "-H region=north" keeps its '=' because that
    // sits in the next argument.
    if (argument.starts_with("--")) {
      const std::size_t equals = argument.find('=');
      if (equals != std::string_view::npos) {
        name = argument.substr(0, equals);
        FInlineValue = argument.substr(equals + 1);
      }
    }
    // Set before the first Is call, since Is compares it and Value and Number name it in their
    // errors.
    FName = name;
    TCliOptions& o = FOptions;
    const TCommands all = {TCliCommand::Send, TCliCommand::Receive, TCliCommand::Browse,
                           TCliCommand::Trace};
    const TCommands printing = {TCliCommand::Receive, TCliCommand::Browse, TCliCommand::Trace};
    // Each test asks for both the name and the command. An option that belongs to another command
    // therefore falls through to the last branch and is reported as unknown for this one.
    if (Is({"-h", "--help"}, all)) {
      o.Help = true;
    } else if (Is({"--url"}, all)) {
      o.Url = Value();
    } else if (Is({"--user"}, all)) {
      o.UserName = Value();
    } else if (Is({"--password-file"}, all)) {
      o.PasswordFile = Value();
    } else if (Is({"--tls-ca"}, all)) {
      o.TlsCAFile = Value();
    } else if (Is({"-o", "--option"}, all)) {
      o.UrlOptions.push_back(ParseNameValue(name, Value()));
    } else if (Is({"--connect-timeout"}, all)) {
      o.ConnectTimeout = Number<int32_t>(1);
    } else if (Is({"--trace"}, all)) {
      o.Trace = true;
    } else if (Is({"--trace-bodies"}, all)) {
      // Bodies are an addition to the trace, so asking for them switches the trace on as well.
      o.Trace = true;
      o.TraceBodies = true;
    } else if (Is({"--file"}, {TCliCommand::Send})) {
      o.File = Value();
    } else if (Is({"--bytes"}, {TCliCommand::Send})) {
      o.AsBytes = true;
    } else if (Is({"-H", "--property"}, {TCliCommand::Send})) {
      o.Properties.push_back(ParseNameValue(name, Value()));
    } else if (Is({"--persistent"}, {TCliCommand::Send})) {
      o.Persistent = true;
    } else if (Is({"--priority"}, {TCliCommand::Send})) {
      o.Priority = Number<int32_t>(0, 9);
    } else if (Is({"--ttl"}, {TCliCommand::Send})) {
      o.TimeToLive = Number<int32_t>(0);
    } else if (Is({"--correlation-id"}, {TCliCommand::Send})) {
      o.CorrelationID = Value();
    } else if (Is({"--type"}, {TCliCommand::Send})) {
      o.Type = Value();
    } else if (Is({"--reply-to"}, {TCliCommand::Send})) {
      o.ReplyTo = ParseDestination(Value());
    } else if (Is({"--count"}, {TCliCommand::Send})) {
      o.Count = Number<int64_t>(1);
    } else if (Is({"--count"}, {TCliCommand::Receive, TCliCommand::Browse})) {
      o.Count = Number<int64_t>(0);
    } else if (Is({"--rate"}, {TCliCommand::Send})) {
      o.Rate = Number<double>(0.001, 1e9);
    } else if (Is({"--async"}, {TCliCommand::Send})) {
      o.Async = true;
    } else if (Is({"--timeout"}, printing)) {
      o.Timeout = Number<int32_t>(1);
    } else if (Is({"--selector"}, {TCliCommand::Receive})) {
      o.Selector = Value();
    } else if (Is({"--ack"}, {TCliCommand::Receive})) {
      o.Ack = ParseAck(Value());
    } else if (Is({"--json"}, printing)) {
      o.Json = true;
    } else if (Is({"--headers"}, printing)) {
      o.Headers = true;
    } else if (Is({"--send"}, {TCliCommand::Trace})) {
      o.SendText = Value();
    } else {
      throw EUsage(Format(SUnknownOption, std::string(CommandName(o.Command)).c_str(),
                          std::string(name).c_str()));
    }
    // Value clears the inline value when it takes it. One that is still here belongs to an option
    // that never asked for a value.
    if (FInlineValue) {
      // A flag given a value: --json=yes.
      throw EUsage(Format(SUnknownOption, std::string(CommandName(o.Command)).c_str(),
                          std::string(argument).c_str()));
    }
  }

  bool Is(std::initializer_list<std::string_view> names, TCommands commands) const {
    return std::find(names.begin(), names.end(), FName) != names.end() &&
           std::find(commands.begin(), commands.end(), FOptions.Command) != commands.end();
  }

  // An inline value comes first and may be empty, as in "--type=". Otherwise the next argument is
  // taken whatever it looks like, so "--type --json" sets the type to "--json".
  std::string Value() {
    if (FInlineValue) {
      std::string value(*FInlineValue);
      FInlineValue.reset();
      return value;
    }
    if (FIndex + 1 >= FArguments.size()) {
      throw EUsage(Format(SNeedsValue, std::string(FName).c_str()));
    }
    return std::string(FArguments[++FIndex]);
  }

  // Without a maximum the limit is the largest value of T, which is then also the upper bound
  // named in the error.
  template <typename T>
  T Number(T minimum, T maximum = std::numeric_limits<T>::max()) {
    const std::string text = Value();
    return ParseNumber<T>(FName, text, minimum, maximum);
  }

  void TakePositional() {
    TCliOptions& o = FOptions;
    const std::string command(CommandName(o.Command));
    // Send takes a destination and a text, the other commands a destination only. The error below
    // names the first argument beyond that.
    const std::size_t allowed = o.Command == TCliCommand::Send ? 2 : 1;
    if (FPositional.size() > allowed) {
      throw EUsage(Format(STooManyArguments, FPositional[allowed].c_str()));
    }
    if (FPositional.empty()) {
      // Trace may run without a destination, which leaves the optional unset.
      if (o.Command != TCliCommand::Trace) throw EUsage(Format(SNoDestination, command.c_str()));
      return;
    }
    o.Destination = ParseDestination(FPositional[0]);
    // Reached only by send, the one command allowed a second argument.
    if (FPositional.size() == 2) {
      if (FPositional[1] == "-") {
        o.BodyFromStdin = true;
      } else {
        o.Text = FPositional[1];
      }
    }
  }

  void Check() const {
    const TCliOptions& o = FOptions;
    // Reading the destination is valid here because TakePositional has already refused a browse
    // without one.
    if (o.Command == TCliCommand::Browse && o.Destination->IsTopic) {
      throw EUsage(Format(SBrowseTopic, o.Destination->Text().c_str()));
    }
    // Text and standard input exclude each other already, as both come from the same positional
    // argument. Only --file can compete with them.
    const bool textOrStdin = o.Text || o.BodyFromStdin;
    if (!o.File.empty() && textOrStdin) throw EUsage(SBodyTwice);
    if (o.AsBytes && !textOrStdin && o.File.empty()) throw EUsage(SBytesWithoutBody);
    if (o.SendText && !o.Destination) throw EUsage(SSendWithoutDestination);
  }

  // A reference, as FName and FInlineValue are views: the caller's arguments must outlive the
  // parser. The options returned hold strings of their own.
  const std::vector<std::string_view>& FArguments;
  // The argument being read, moved on by both Parse and Value.
  std::size_t FIndex = 0;
  std::string_view FName;
  std::optional<std::string_view> FInlineValue;
  std::vector<std::string> FPositional;
  TCliOptions FOptions;
};

}  // namespace

std::string TCliDestination::Text() const { return (IsTopic ? "topic:" : "queue:") + Name; }

// At most one prefix is removed, and it must be in lower case: "orders" and "queue:orders" give
// the same queue, and "queue:topic:x" is a queue named "topic:x". Both prefixes are six characters
// long.
TCliDestination ParseDestination(std::string_view text) {
  TCliDestination destination;
  std::string_view name = text;
  if (text.starts_with("topic:")) {
    destination.IsTopic = true;
    name.remove_prefix(6);
  } else if (text.starts_with("queue:")) {
    name.remove_prefix(6);
  }
  if (name.empty()) throw EUsage(Format(SEmptyDestination, std::string(text).c_str()));
  destination.Name = name;
  return destination;
}

// The parser compares the first argument with these names, so a change here changes what users
// type.
std::string_view CommandName(TCliCommand command) {
  switch (command) {
    case TCliCommand::Send:
      return "send";
    case TCliCommand::Receive:
      return "receive";
    case TCliCommand::Browse:
      return "browse";
    case TCliCommand::Trace:
      return "trace";
    case TCliCommand::None:
      break;
  }
  return "korvan";
}

TCliOptions ParseCliArguments(const std::vector<std::string_view>& arguments) {
  if (arguments.empty()) throw EUsage(SNoCommand);
  const std::string_view first = arguments[0];
  // Command stays None, which makes UsageText choose the tool's own text.
  if (first == "-h" || first == "--help" || first == "help") {
    TCliOptions options;
    options.Help = true;
    return options;
  }
  for (const TCliCommand command :
       {TCliCommand::Send, TCliCommand::Receive, TCliCommand::Browse, TCliCommand::Trace}) {
    if (first == CommandName(command)) return TParser(command, arguments).Parse();
  }
  throw EUsage(Format(SUnknownCommand, std::string(first).c_str()));
}

// Passwords are checked before anything else, so such a URL is refused even when there are no
// options to add. Without options the URL is returned unchanged.
std::string BuildBrokerURL(const TCliOptions& options) {
  const std::string& url = options.Url;
  const bool failover = StartsWithIgnoringCase(url, FailoverPrefix);
  // The first '(' and the last ')' enclose the list, so parentheses within a member do not end it
  // early.
  const std::size_t open = failover ? url.find('(') : std::string::npos;
  const std::size_t close = failover ? url.rfind(')') : std::string::npos;
  const bool bracketed = open != std::string::npos && close != std::string::npos && open < close;
  std::vector<std::string> members;
  if (!failover) {
    members = {url};
  } else if (bracketed) {
    members = FailoverMembers(std::string_view(url).substr(open + 1, close - open - 1));
  } else {
    // A list without brackets is still split, so that each member is checked for a password. It is
    // accepted only when nothing has to be added.
    members = FailoverMembers(std::string_view(url).substr(FailoverPrefix.size()));
  }
  for (const std::string& member : members) RefusePassword(member);

  std::string entries;
  const auto add = [&entries](const std::string& name, const std::string& value) {
    if (!entries.empty()) entries += '&';
    entries += OptionEntry(name, value);
  };
  if (!options.TlsCAFile.empty()) add("tls.ca_file", options.TlsCAFile);
  if (options.Trace) add("trace.stderr", "true");
  if (options.TraceBodies) add("trace.bodies", "true");
  // The -o options follow the tool's own entries, in the order they were given.
  for (const auto& [name, value] : options.UrlOptions) add(name, value);
  if (entries.empty()) return url;
  if (!failover) return WithOptions(url, entries);
  if (!bracketed) throw EUsage(Format(SFailoverBrackets, url.c_str()));
  std::string result = url.substr(0, open + 1);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) result += ',';
    result += WithOptions(members[i], entries);
  }
  return result + url.substr(close);
}

std::string UsageText(TCliCommand command) {
  std::string text;
  switch (command) {
    case TCliCommand::Send:
      text = SUsageSend;
      break;
    case TCliCommand::Receive:
      text = SUsageReceive;
      break;
    case TCliCommand::Browse:
      text = SUsageBrowse;
      break;
    case TCliCommand::Trace:
      text = SUsageTrace;
      break;
    case TCliCommand::None:
      text = SUsageTool;
      break;
  }
  // The common options and the exit codes follow every command's text, the tool's own included.
  return text + SUsageCommon + "\n" + SUsageExitCodes;
}

}  // namespace korvan::cli
