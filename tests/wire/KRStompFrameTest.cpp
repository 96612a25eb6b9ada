/*
 * Pins down how a STOMP frame stores its command, headers and body, and how its header list checks
 * indexes. Most tests build a small frame through AddHeader, AddHeaders or SetBody, then read it
 * back as an ordered item list or through the lookups. Header order matters throughout, because
 * GetHeader answers with the first item of a name while later ones stay in the list. One test
 * compares bulk adding with adding item by item on generated lists; the rest use fixed examples.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan {
namespace {

using Items = std::vector<TStompHeaderItem>;

// Copies the list in index order, duplicates included, so a comparison catches misplaced or hidden
// items that GetHeader would not reveal.
Items HeaderItems(const IStompFrame& frame) {
  Items items;
  for (int32_t i = 0; i < frame.GetHeaders().Count(); ++i) items.push_back(frame.GetHeaderItem(i));
  return items;
}

TEST(StompFrame, StartsEmpty) {
  const auto empty = std::make_shared<TKRStompFrame>();
  const auto send = std::make_shared<TKRStompFrame>("SEND");
  EXPECT_EQ(empty->GetCommand(), "");
  EXPECT_EQ(send->GetCommand(), "SEND");
  for (const auto& frame : {empty, send}) {
    EXPECT_EQ(frame->GetHeaders().Count(), 0);
    EXPECT_EQ(frame->GetBody(), "");
    EXPECT_EQ(frame->GetContentLength(), 0);
    // A missing header and an empty name both read as an empty string, so a lookup alone cannot
    // tell absent from empty.
    EXPECT_EQ(frame->GetHeader("destination"), "");
    EXPECT_EQ(frame->GetHeader(""), "");
  }
}

TEST(StompFrame, OverridingHeaderGoesToTheFrontAndKeepsTheOldOne) {
  TKRStompFrame frame("SEND");
  frame.AddHeader("a", "1");
  frame.AddHeader("b", "2");
  // The name already has a non-empty value, so the new item goes to index 0: a=1, b=2 becomes a=3,
  // a=1, b=2, and GetHeader finds 3 first.
  frame.AddHeader("a", "3");
  EXPECT_EQ(HeaderItems(frame), (Items{{"a", "3"}, {"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(frame.GetHeader("a"), "3");
  EXPECT_EQ(frame.GetHeader("b"), "2");
}

TEST(StompFrame, EmptyFirstValueIsNeitherOverriddenNorReplaced) {
  TKRStompFrame frame;
  frame.AddHeader("a", "");
  frame.AddHeader("c", "3");
  // The first "a" has an empty value, so this item is appended at the end instead of going to the
  // front. The lookup still stops at the first "a" and returns an empty string, never "x".
  frame.AddHeader("a", "x");
  EXPECT_EQ(HeaderItems(frame), (Items{{"a", ""}, {"c", "3"}, {"a", "x"}}));
  EXPECT_EQ(frame.GetHeader("a"), "");
}

// AddHeaders must order a list exactly as AddHeader item by item would, also past the size at
// which it starts hashing names. Names are drawn from a few, values are sometimes empty, so
// overrides, empty first values and repeats all occur.
TEST(StompFrame, AddHeadersOrdersAsAddHeaderDoesOneByOne) {
  // The fixed seed makes every run draw the same lists, so the count and round printed on failure
  // identify a repeatable case.
  std::mt19937 random(20261213);
  for (const std::size_t count : {0, 1, 5, 16, 17, 40, 200}) {
    for (int round = 0; round < 20; ++round) {
      // Gives 1 to count + 1 distinct names, for example 1 to 6 when count is 5. The leading 1
      // keeps the modulo in itemsOf from dividing by zero.
      const std::size_t names = 1 + random() % (count + 1);
      auto itemsOf = [&](std::size_t n) {
        Items items;
        for (std::size_t i = 0; i < n; ++i) {
          const std::string value = random() % 4 == 0 ? "" : std::to_string(random() % 100);
          items.push_back({"h" + std::to_string(random() % names), value});
        }
        return items;
      };
      // Up to three headers are in place beforehand, drawn from the same names, so the added items
      // can override existing ones as well as each other.
      const Items present = itemsOf(random() % 4);
      const Items added = itemsOf(count);

      TKRStompFrame expected("SEND");
      TKRStompFrame actual("SEND");
      for (const TStompHeaderItem& item : present) {
        expected.AddHeader(item.Name, item.Value);
        actual.AddHeader(item.Name, item.Value);
      }
      for (const TStompHeaderItem& item : added) expected.AddHeader(item.Name, item.Value);
      actual.AddHeaders(added);
      ASSERT_EQ(HeaderItems(actual), HeaderItems(expected)) << count << " items, round " << round;
    }
  }
}

TEST(StompFrame, AddHeadersWithAnEmptyNameLeavesTheFrameUnchanged) {
  TKRStompFrame frame;
  frame.AddHeader("a", "1");
  // The valid item comes first on purpose: adding items until the bad one is met would leave "b"
  // behind, and the next check would fail.
  EXPECT_THROW(frame.AddHeaders({{"b", "2"}, {"", "x"}}), EIllegalArgumentException);
  EXPECT_EQ(HeaderItems(frame), (Items{{"a", "1"}}));
}

TEST(StompFrame, TakeBodyAndTakeHeadersLeaveAnEmptyFrame) {
  TKRStompFrame frame("MESSAGE");
  frame.AddHeader("a", "1");
  // The explicit length keeps the NUL and the "y" after it; building from the bare literal would
  // stop at the NUL.
  frame.SetBody(std::string("x\0y", 3));
  EXPECT_EQ(frame.TakeBody(), std::string("x\0y", 3));
  EXPECT_EQ(frame.TakeHeaders().Items(), (Items{{"a", "1"}}));
  EXPECT_EQ(frame.GetBody(), "");
  EXPECT_EQ(frame.GetHeaders().Count(), 0);
  EXPECT_EQ(frame.GetCommand(), "MESSAGE");
}

TEST(StompFrame, EmptyHeaderNameIsRefusedAndLeavesTheFrameUnchanged) {
  TKRStompFrame frame;
  frame.AddHeader("a", "1");
  try {
    frame.AddHeader("", "x");
    FAIL() << "no exception";
  } catch (const EIllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "Header name must not be empty");
  }
  EXPECT_EQ(HeaderItems(frame), (Items{{"a", "1"}}));
}

TEST(StompFrame, LookupsAreCaseSensitiveAndUntrimmed) {
  TKRStompFrame frame;
  frame.AddHeader("content-length", "12");
  frame.AddHeader("Id", "x");
  EXPECT_EQ(frame.GetHeader("Content-Length"), "");
  EXPECT_EQ(frame.GetHeader("id"), "");
  EXPECT_EQ(frame.GetHeader("Id "), "");
  EXPECT_EQ(frame.GetHeader("Id"), "x");
  EXPECT_EQ(frame.GetContentLength(), 12);

  TKRStompFrame capitalised;
  capitalised.AddHeader("Content-Length", "12");
  EXPECT_EQ(capitalised.GetContentLength(), 0);
}

// Zero stands for missing, malformed and out of range alike, as well as for a real "0". A minus
// sign is accepted, so callers can get a negative length. 2147483648 is one above the int32_t
// maximum and gives 0, neither wrapped nor clamped.
TEST(StompFrame, ContentLengthIsZeroUnlessTheHeaderIsAStrictDecimal) {
  const struct {
    const char* value;
    int32_t expected;
  } cases[] = {
      {"", 0},           {"0", 0},   {"4096", 4096}, {"-5", -5},  {"12abc", 0},
      {"-", 0},          {" 12", 0}, {"12 ", 0},     {"0x10", 0}, {"2147483647", 2147483647},
      {"2147483648", 0},
  };
  for (const auto& c : cases) {
    TKRStompFrame frame;
    frame.AddHeader("content-length", c.value);
    EXPECT_EQ(frame.GetContentLength(), c.expected) << '"' << c.value << '"';
  }
}

TEST(StompFrame, BodyHoldsAnyByteAndLeavesHeadersAlone) {
  const std::string bytes("\x00\xFF\x00a\xC3", 5);
  TKRStompFrame frame;
  frame.AddHeader("content-length", "99");
  frame.SetBody(bytes);
  EXPECT_EQ(frame.GetBody(), bytes);
  EXPECT_EQ(frame.GetBody().size(), 5u);
  // SetBody does not update the header: it still says 99 although the body has 5 bytes.
  EXPECT_EQ(frame.GetContentLength(), 99);
  frame.SetCommand("MESSAGE");
  EXPECT_EQ(frame.GetCommand(), "MESSAGE");
}

TEST(StompFrame, BodyAsStringReplacesEachIllFormedSequenceWithOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Both fields are std::string so that a body can contain a NUL. One literal is split before its
  // "b" because a hex escape would otherwise take that letter as another digit.
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", fffd},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\x80", fffd},
      // A sequence cut short is one maximal ill-formed part, whether text follows or not.
      {"\xE2\x82", fffd},
      {"\xE2\x82x", fffd + "x"},
      {"\xF0\x9F\x98", fffd},
      {"\xF0\x9F\x98\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
      // Overlong forms, surrogates and code points above U+10FFFF: no byte starts a valid prefix.
      {"\xC0\xAF", fffd + fffd},
      {"\xE0\x80\xAF", fffd + fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      // A surrogate pair in Java's form (U+1F600 as D83D DE00) is its character; a lone
      // surrogate, a low one first or a pair cut short stays ill-formed.
      {"a\xED\xA0\xBD\xED\xB8\x80z", "a\xF0\x9F\x98\x80z"},
      {"\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xED\xA0\xBDx", fffd + fffd + fffd + "x"},
      {"\xED\xB8\x80\xED\xA0\xBD", fffd + fffd + fffd + fffd + fffd + fffd},
      {"\xED\xA0\xBD\xED\xB8", fffd + fffd + fffd + fffd + fffd},
  };
  for (const auto& c : cases) {
    TKRStompFrame frame("MESSAGE");
    frame.SetBody(c.body);
    EXPECT_EQ(frame.GetBodyAsString(), c.text) << testing::PrintToString(c.body);
    // Decoding works on the side: the raw bytes stay as they were set, even when the text has
    // replacement characters.
    EXPECT_EQ(frame.GetBody(), c.body);
  }
}

TEST(StompFrame, GetHeadersIsTheFramesOwnList) {
  TKRStompFrame frame;
  // Taken before the header is added, so seeing it afterwards proves the reference is a live view
  // and not a snapshot.
  const TStompHeaders& headers = frame.GetHeaders();
  frame.AddHeader("a", "1");
  EXPECT_EQ(&headers, &frame.GetHeaders());
  ASSERT_EQ(headers.Count(), 1);
  EXPECT_EQ(headers[0], (TStompHeaderItem{"a", "1"}));
}

TEST(StompFrame, GetHeaderItemChecksItsIndex) {
  TKRStompFrame frame;
  frame.AddHeader("a", "1");
  EXPECT_EQ(frame.GetHeaderItem(0), (TStompHeaderItem{"a", "1"}));
  try {
    (void)frame.GetHeaderItem(1);
    FAIL() << "no exception";
  } catch (const EAssertionFailed& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Assertion failure: ", 0), 0u) << e.what();
  }
  // A negative index raises a different exception type from one past the end, so a handler for one
  // does not stand in for the other here.
  try {
    (void)frame.GetHeaderItem(-1);
    FAIL() << "no exception";
  } catch (const EArgumentOutOfRange& e) {
    EXPECT_STREQ(e.what(), "Argument out of range");
  }
}

TEST(StompHeaders, IndexOutsideTheListIsOutOfRange) {
  TStompHeaders headers;
  EXPECT_THROW((void)headers[0], EArgumentOutOfRange);
  headers.Add({"b", "2"});
  headers.Insert(0, {"a", "1"});
  // Inserting at an index equal to Count appends, so Insert accepts 0 to Count while reading
  // accepts only 0 to Count - 1. With three items, 3 is therefore refused for reading, and 4 is
  // the first index too high for Insert.
  headers.Insert(2, {"c", "3"});
  ASSERT_EQ(headers.Count(), 3);
  EXPECT_EQ(headers[0].Name, "a");
  EXPECT_EQ(headers[1].Name, "b");
  EXPECT_EQ(headers[2].Name, "c");
  for (const int32_t index : {-1, 3}) {
    try {
      (void)headers[index];
      FAIL() << index;
    } catch (const EArgumentOutOfRange& e) {
      EXPECT_STREQ(e.what(), "Argument out of range");
    }
  }
  EXPECT_THROW(headers.Insert(-1, {"x", ""}), EArgumentOutOfRange);
  EXPECT_THROW(headers.Insert(4, {"x", ""}), EArgumentOutOfRange);
  EXPECT_EQ(headers.Count(), 3);
}

}  // namespace
}  // namespace korvan
