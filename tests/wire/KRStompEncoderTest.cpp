/*
 * Checks the exact bytes EncodeFrame writes for STOMP frames, the escaping done by EscapeHeader,
 * and the conversion between Java milliseconds and date-times counted in days. The escaping and
 * time tests walk tables, calling the code under test anew for each row. The allocation test
 * relies on the operator new defined here, which replaces the global one for the whole program and
 * raises a per-thread counter. The counter is not reset; the test takes the difference of two
 * readings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/wire/KRStompEncoder.h"
#include "korvan/wire/KRStompFrame.h"

// Counts the allocations of this thread, so the tests can hold the encoder to one allocation of
// its output.
namespace {
thread_local std::size_t Allocations = 0;
}  // namespace

// Once GCC inlines these (it does under -fsanitize=thread) it sees free() take a pointer from
// operator new and warns, not knowing that this operator new is malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// malloc(0) may return null, which operator new must not, so a request for zero bytes asks for
// one. Array allocations are counted too, since the default operator new[] calls this one.
void* operator new(std::size_t size) {
  ++Allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace korvan {
namespace {

using namespace std::string_literals;

TEST(EncodeFrame, WritesCommandHeadersEmptyLineBodyAndNul) {
  TKRStompFrame frame("SEND");
  frame.AddHeader("destination", "/queue/a");
  frame.SetBody("hi");
  // The s suffix takes the literal's full length, so the \0 at its end is kept, where a plain
  // literal would stop at it. The 30 bytes are 5 of command line, 21 of header line, 1 of empty
  // line, 2 of body and the NUL.
  const std::string expected = "SEND\ndestination:/queue/a\n\nhi\0"s;
  ASSERT_EQ(expected.size(), 30u);
  for (const TStompVersion version : {1, 2, 3}) {
    EXPECT_EQ(EncodeFrame(frame, version), expected) << int(version);
  }
}

TEST(EncodeFrame, FrameWithoutHeadersOrBody) {
  EXPECT_EQ(EncodeFrame(TKRStompFrame("DISCONNECT"), 3), "DISCONNECT\n\n\0"s);
  // An empty command still gets its line end, so both LFs and the NUL remain.
  EXPECT_EQ(EncodeFrame(TKRStompFrame(), 1), "\n\n\0"s);
}

TEST(EncodeFrame, BodyWithZeroBytesIsWrittenInFullAndGetsNoContentLength) {
  TKRStompFrame frame("SEND");
  // The body's own last byte is a NUL, so the expected output ends in two: that one and the
  // terminator.
  frame.SetBody("a\0\0b\0"s);
  EXPECT_EQ(EncodeFrame(frame, 3), "SEND\n\na\0\0b\0\0"s);
}

TEST(EncodeFrame, OverridingHeaderGoesOutFirst) {
  TKRStompFrame frame("SEND");
  frame.AddHeader("id", "1");
  frame.AddHeader("other", "x");
  // The later id is written ahead of the earlier one, which still goes out. A STOMP 1.2 receiver
  // takes the first of repeated headers, so it sees 2.
  frame.AddHeader("id", "2");
  EXPECT_EQ(EncodeFrame(frame, 2), "SEND\nid:2\nid:1\nother:x\n\n\0"s);
}

// Version 1 writes the text as it is, version 2 escapes backslash, colon and LF, and version 3
// also CR. For CONNECT, versions 2 and 3 only double the backslash.
TEST(EncodeFrame, EscapesNamesAndValuesOnlyForTheVersionAndCommand) {
  const struct {
    const char* command;
    TStompVersion version;
    std::string expected;
  } cases[] = {
      {"SEND", 1, "SEND\nk:e\\y:a:b\nc\r\\\n\n\0"s},
      {"SEND", 2, "SEND\nk\\ce\\\\y:a\\cb\\nc\r\\\\\n\n\0"s},
      {"SEND", 3, "SEND\nk\\ce\\\\y:a\\cb\\nc\\r\\\\\n\n\0"s},
      {"CONNECT", 1, "CONNECT\nk:e\\y:a:b\nc\r\\\n\n\0"s},
      {"CONNECT", 2, "CONNECT\nk:e\\\\y:a:b\nc\r\\\\\n\n\0"s},
      {"CONNECT", 3, "CONNECT\nk:e\\\\y:a:b\nc\r\\\\\n\n\0"s},
      // Only the exact command CONNECT is spared; STOMP and other spellings are escaped.
      {"STOMP", 3, "STOMP\nk\\ce\\\\y:a\\cb\\nc\\r\\\\\n\n\0"s},
      {"connect", 2, "connect\nk\\ce\\\\y:a\\cb\\nc\r\\\\\n\n\0"s},
  };
  for (const auto& c : cases) {
    TKRStompFrame frame(c.command);
    frame.AddHeader("k:e\\y", "a:b\nc\r\\");
    EXPECT_EQ(EncodeFrame(frame, c.version), c.expected) << c.command << " " << int(c.version);
  }
}

TEST(EncodeFrame, HeaderTextGoesOutAsUtf8) {
  TKRStompFrame frame("SEND");
  frame.AddHeader("n\xC3\xA9", "caf\xC3\xA9:");
  EXPECT_EQ(EncodeFrame(frame, 2), "SEND\nn\xC3\xA9:caf\xC3\xA9\\c\n\n\0"s);
}

// The values and the body are too long for the usual small-string buffer, so a temporary copy of
// one would show in the count. For versions 2 and 3 a value of 40 colons grows to 80 bytes, so a
// single allocation has to allow for the escapes beforehand.
TEST(EncodeFrame, AllocatesOnlyTheOutputOnce) {
  TKRStompFrame plain("MESSAGE");
  TKRStompFrame escaped("MESSAGE");
  for (int i = 0; i < 8; ++i) {
    plain.AddHeader("header-" + std::to_string(i), std::string(40, 'v'));
    escaped.AddHeader("header:" + std::to_string(i), std::string(40, ':'));
  }
  plain.SetBody(std::string(4096, 'b'));
  escaped.SetBody(std::string(4096, 'b'));
  for (const TKRStompFrame* frame : {&plain, &escaped}) {
    for (const TStompVersion version : {1, 2, 3}) {
      // Only the measured call may allocate between this reading and the comparison.
      const std::size_t before = Allocations;
      const std::string bytes = EncodeFrame(*frame, version);
      EXPECT_EQ(Allocations - before, 1u) << frame->GetHeaderItem(0).Name << " " << int(version);
      EXPECT_EQ(bytes.back(), '\0');
    }
  }
}

TEST(EncodeFrame, NullFrameIsAnAssertionFailure) {
  EXPECT_THROW((void)EncodeFrame(std::shared_ptr<IStompFrame>(), 1), EAssertionFailed);
  const std::shared_ptr<IStompFrame> frame = std::make_shared<TKRStompFrame>("ACK");
  EXPECT_EQ(EncodeFrame(frame, 1), "ACK\n\n\0"s);
}

// A backslash followed by the letter n becomes two backslashes and n: the added backslash is not
// escaped again. Bytes that are not valid UTF-8, such as FF, pass unchanged.
TEST(EscapeHeader, FollowsTheTableOfEachVersion) {
  const struct {
    std::string input;
    bool isConnect;
    TStompVersion version;
    std::string expected;
  } cases[] = {
      {"a:b\nc", false, 1, "a:b\nc"},
      {"a:b\nc", false, 2, "a\\cb\\nc"},
      {"a:b\nc", false, 3, "a\\cb\\nc"},
      {"x\ry", false, 1, "x\ry"},
      {"x\ry", false, 2, "x\ry"},
      {"x\ry", false, 3, "x\\ry"},
      {"\\", false, 1, "\\"},
      {"\\", false, 2, "\\\\"},
      {"\\", false, 3, "\\\\"},
      {"\\", true, 1, "\\"},
      {"\\", true, 2, "\\\\"},
      {"\\", true, 3, "\\\\"},
      {"a:b\nc\rd", true, 2, "a:b\nc\rd"},
      {"a:b\nc\rd", true, 3, "a:b\nc\rd"},
      {"\\n", false, 2, "\\\\n"},
      {"::", false, 3, "\\c\\c"},
      {"caf\xC3\xA9", false, 3, "caf\xC3\xA9"},
      {"\x00\xFF"s, false, 3, "\x00\xFF"s},
      {"", false, 3, ""},
      {"plain", true, 3, "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeHeader(c.input, c.isConnect, c.version), c.expected)
        << '"' << c.input << "\" connect=" << c.isConnect << " version=" << int(c.version);
  }
}

constexpr double SecondsPerDay = 86400.0;
constexpr double MillisecondsPerDay = 86400000.0;

// The Java epoch is day 25569. Since 25569 * 86400000 = 2209161600000, that many milliseconds
// before the epoch is day 0.
TEST(JavaTime, ToDateTimeKeepsMilliseconds) {
  const struct {
    int64_t millis;
    double expected;
  } cases[] = {
      {0, 25569.0},
      {999, 25569.0 + 999 / MillisecondsPerDay},
      {-999, 25569.0 - 999 / MillisecondsPerDay},
      {1500, 25569.0 + 1.5 / SecondsPerDay},
      {86'400'000, 25570.0},
      {-2'209'161'600'000, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(JavaTimeToDateTime(c.millis), c.expected) << c.millis;
  }
}

// The tie 126562.5 goes down to the even 126562, where rounding half up would give 126563, while
// 42187.5 goes up to 42188.
TEST(JavaTime, FromDateTimeRoundsToWholeMillisecondsHalfToEven) {
  // n/2048 of a day is an exact binary fraction: 1/2048 day = 42187.5 ms, so ties are real ties.
  const struct {
    double value;
    int64_t expected;
  } cases[] = {
      {25569.0, 0},
      {25570.0, 86'400'000},
      {0.0, -2'209'161'600'000},
      {25569.0 + 1.0 / 256, 337'500},
      {25569.0 + 1.0 / 2048, 42'188},
      {25569.0 + 3.0 / 2048, 126'562},
      {25569.0 + 5.0 / 2048, 210'938},
      {25569.0 - 1.0 / 2048, -42'188},
      {25569.0 - 3.0 / 2048, -126'562},
      {25569.0 + 0.4 / MillisecondsPerDay, 0},
      {25569.0 + 0.6 / MillisecondsPerDay, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeToJavaTime(c.value), c.expected) << c.value;
  }
}

// A Java timestamp keeps its milliseconds through a date-time and back, today's and far ones.
TEST(JavaTime, RoundTripsMilliseconds) {
  // A double counting days steps by about 0.0003 ms near today and 0.04 ms at the end of the year
  // 9999, so rounding to whole milliseconds still finds the original number.
  for (const int64_t millis :
       {int64_t{1'702'993'443'604}, int64_t{1'700'000'000'001}, int64_t{4'102'444'800'999},
        int64_t{-86'400'001}, int64_t{1'234'567'890}, int64_t{253'402'300'799'999}}) {
    EXPECT_EQ(DateTimeToJavaTime(JavaTimeToDateTime(millis)), millis);
  }
  const TDateTime now = NowUTC();
  EXPECT_NEAR(JavaTimeToDateTime(DateTimeToJavaTime(now)), now, 1.0 / MillisecondsPerDay);
}

TEST(JavaTime, ResultOutsideSixtyFourBitsIsAnIntegerOverflow) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1.2e12 days: about 1e20 ms, beyond 64 bits.
  for (const double value :
       {1.2e12, -1.2e12, 1e300, -1e300, inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
    // Caught by hand because the text is checked as well. FAIL returns from the test, so the first
    // value that does not throw ends it. NaN has its own place in the list since it compares false
    // with every bound.
    try {
      (void)DateTimeToJavaTime(value);
      FAIL() << value;
    } catch (const EIntOverflow& e) {
      EXPECT_STREQ(e.what(), "Integer overflow");
    }
  }
  // 1e11 days are about 8.64e18 ms, just inside the range.
  EXPECT_EQ(DateTimeToJavaTime(25569.0 + 1e11), 8'640'000'000'000'000'000);
}

}  // namespace
}  // namespace korvan
