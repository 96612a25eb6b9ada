#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bench/perf/KRPerfOptions.h"
#include "tests/support/ErrorText.h"

namespace korvan::perf {
namespace {

using test::ErrorText;

std::optional<TPerfOptions> Parse(const std::vector<std::string_view>& arguments) {
  return ParsePerfOptions(arguments);
}

struct TAccepted {
  std::vector<std::string_view> Arguments;
  TPerfMode Mode;
  bool Raw;
  bool Async;
  bool Bulk;
  int64_t Window;
  bool WindowGiven;
};

TEST(PerfOptions, SendingFlagsAreTakenWhereTheModeSends) {
  const std::vector<TAccepted> cases = {
      {{"--mode", "produce"}, TPerfMode::Produce, false, false, false, 1000, false},
      {{"--mode", "produce", "--async"}, TPerfMode::Produce, false, true, false, 1000, false},
      {{"--mode", "produce", "--raw", "--async"},
       TPerfMode::Produce,
       true,
       true,
       false,
       1000,
       false},
      {{"--mode", "produce", "--raw", "--bulk"},
       TPerfMode::Produce,
       true,
       false,
       true,
       1000,
       false},
      {{"--bulk", "--raw", "--mode", "produce"},
       TPerfMode::Produce,
       true,
       false,
       true,
       1000,
       false},
      {{"--mode", "persistent", "--async"}, TPerfMode::Persistent, false, true, false, 1000, false},
      {{"--mode", "persistent", "--async", "--window", "50"},
       TPerfMode::Persistent,
       false,
       true,
       false,
       50,
       true},
      {{"--mode", "persistent", "--raw", "--async", "--window", "1"},
       TPerfMode::Persistent,
       true,
       true,
       false,
       1,
       true},
  };
  for (const TAccepted& accepted : cases) {
    std::string line;
    for (const std::string_view argument : accepted.Arguments) line.append(argument).append(" ");
    SCOPED_TRACE(line);
    const std::optional<TPerfOptions> options = Parse(accepted.Arguments);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->Mode, accepted.Mode);
    EXPECT_EQ(options->Raw, accepted.Raw);
    EXPECT_EQ(options->Async, accepted.Async);
    EXPECT_EQ(options->Bulk, accepted.Bulk);
    EXPECT_EQ(options->Window, accepted.Window);
    EXPECT_EQ(options->WindowGiven, accepted.WindowGiven);
  }
}

TEST(PerfOptions, FlagsAModeHasNoUseForAreRefused) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"--mode", "consume", "--async"},
       "--async: only --mode produce and --mode persistent send asynchronously"},
      {{"--mode", "roundtrip", "--raw", "--async"},
       "--async: only --mode produce and --mode persistent send asynchronously"},
      {{"--mode", "produce", "--window", "10"}, "--window bounds asynchronous sends: give --async"},
      {{"--mode", "produce", "--bulk"},
       "--bulk: only --mode produce --raw writes every frame in one buffer"},
      {{"--mode", "persistent", "--raw", "--bulk"},
       "--bulk: only --mode produce --raw writes every frame in one buffer"},
      {{"--mode", "produce", "--raw", "--bulk", "--async"},
       "--bulk is one write of every frame: no --async"},
      {{"--mode", "persistent", "--async", "--window", "0"}, "--window: not a valid number: 0"},
      {{"--mode", "persistent", "--async", "--window", "8k"}, "--window: not a valid number: 8k"},
      {{"--mode", "persistent", "--async", "--window"}, "--window needs a value"},
      {{"--mode", "persistent", "--raw", "--async", "--url",
        "stomp+ssl://127.0.0.1:62613?tls.ca_file=ca.pem"},
       "--raw speaks plain STOMP over TCP: give a stomp:// URL"},
      {{"--async"}, "--mode is required"},
  };
  for (const auto& [arguments, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ErrorText<EUsage>([&] { (void)Parse(arguments); }), text);
  }
}

TEST(PerfOptions, AsynchronousSendsOverTlsGoThroughTheLibrary) {
  const std::optional<TPerfOptions> options =
      Parse({"--mode", "persistent", "--async", "--url",
             "stomp+ssl://127.0.0.1:62613?tls.ca_file=build/broker/main/tls/ca.pem"});
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->Async);
  EXPECT_EQ(options->Host, "127.0.0.1");
  EXPECT_EQ(options->Port, 62613);
  EXPECT_TRUE(options->QueueBase.ends_with(".persistent")) << options->QueueBase;
}

TEST(PerfOptions, HelpGivesNoOptions) {
  EXPECT_FALSE(Parse({"--mode", "produce", "--help"}).has_value());
  EXPECT_FALSE(Parse({"-h"}).has_value());
}

}  // namespace
}  // namespace korvan::perf
