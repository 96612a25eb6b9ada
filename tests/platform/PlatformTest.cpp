/*
 * Tests small helpers: printf-style formatting, assertions, tick differences, deadlines, the UTC
 * clock, GUID texts and strict integer parsing. The tests share no state and can run in any order.
 * The deadline and clock tests use real time, so their sleeps and tolerances matter.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "korvan/platform/KRClock.h"
#include "korvan/platform/KRConvert.h"
#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRGuid.h"
#include "korvan/platform/KRPlatformErrors.h"

namespace korvan {
namespace {

TEST(Format, FillsPrintfPlaceholders) {
  EXPECT_EQ(Format("Not connected! Command: %s", "SEND"), "Not connected! Command: SEND");
  EXPECT_EQ(Format("octet %d", 58), "octet 58");
  EXPECT_EQ(Format("%s", ""), "");
  // The result has 5002 characters and must arrive whole; a 4096-byte buffer would cut it.
  const std::string big(5000, 'x');
  EXPECT_EQ(Format("[%s]", big.c_str()), "[" + big + "]");
}

TEST(Assert, ThrowsAssertionFailureNamingTheFile) {
  try {
    KR_ASSERT(1 + 1 == 3, "arithmetic");
    FAIL() << "no exception";
  } catch (const EAssertionFailed& e) {
    const std::string text = e.what();
    // Searching at position 0 only makes this a prefix test, which leaves the line number open.
    // The file appears by its bare name, without directories.
    EXPECT_EQ(text.rfind("Assertion failure: arithmetic (PlatformTest.cpp, line ", 0), 0u) << text;
  }
  EXPECT_NO_THROW(KR_ASSERT(true, "never"));
  EXPECT_THROW(ArgumentOutOfRange(), EArgumentOutOfRange);
}

TEST(TicksBetween, UsesModuloArithmeticAcrossTheWrap) {
  EXPECT_EQ(TicksBetween(100, 350), 250u);
  // 0x10 ticks lead up to the wrap and 0x10 follow it, which makes 0x20.
  EXPECT_EQ(TicksBetween(0xFFFFFFF0u, 0x10u), 0x20u);
  EXPECT_EQ(TicksBetween(0xFFFFFFFFu, 0u), 1u);
  EXPECT_EQ(TicksBetween(7, 7), 0u);
}

// A deadline's clock starts at its first question, unless it was made to start at once: time
// spent before that question counts only for the second kind.
TEST(Deadline, StartsAtTheFirstQuestionOrAtOnceWhenMadeSo) {
  TDeadline lazy(60);
  TDeadline started = TDeadline::StartingNow(60);
  SleepMilliseconds(80);
  // This must stay the first call on lazy, since the call itself starts the 60 ms.
  EXPECT_EQ(lazy.Remaining(), 60) << "the sleep before the first question did not count";
  EXPECT_TRUE(started.Passed());
  EXPECT_EQ(started.Remaining(), 0);

  // A negative time means no limit: it is returned unchanged and does not pass.
  TDeadline unlimited = TDeadline::StartingNow(-1);
  EXPECT_EQ(unlimited.Remaining(), -1);
  EXPECT_FALSE(unlimited.Passed());
}

TEST(Clock, NowUtcIsTodayInDayCount) {
  const TDateTime now = NowUTC();
  const auto unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // TDateTime counts days, so seconds are divided by 86400. The two seconds of tolerance cover the
  // truncated fraction and the gap between both readings.
  EXPECT_NEAR(now, UnixDateDelta + static_cast<double>(unixSeconds) / 86400.0, 2.0 / 86400.0);
}

TEST(Guid, IsBracedUpperCaseAndFresh) {
  // The fixed 4 and the [89AB] are the version and variant digits of a random UUID. Braces, 32
  // digits and four hyphens make 38 characters.
  const std::regex shape(
      "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string guid = NewGuidText();
    ASSERT_EQ(guid.size(), 38u);
    ASSERT_TRUE(std::regex_match(guid, shape)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Convert, AcceptsOnlyWholeDecimalIntegersInRange) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-5", true, -5},
      {"+7", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"12abc", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"+-1", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    int32_t value = 99;
    EXPECT_EQ(TryStrToInt(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
    // The same rows check the fallback: a rejected text must give the default, -1.
    EXPECT_EQ(StrToIntDef(c.text, -1), c.ok ? c.value : -1) << c.text;
  }
  int64_t big = 0;
  EXPECT_TRUE(TryStrToInt64("9223372036854775807", big));
  EXPECT_EQ(big, INT64_MAX);
  EXPECT_FALSE(TryStrToInt64("9223372036854775808", big));
}

}  // namespace
}  // namespace korvan
