#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/wire/KRStompDecoder.h"
#include "korvan/wire/KRStompEncoder.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan {
namespace {

using namespace std::string_literals;
using Items = std::vector<TStompHeaderItem>;

Items HeaderItems(const IStompFrame& frame) {
  Items items;
  for (int32_t i = 0; i < frame.GetHeaders().Count(); ++i) items.push_back(frame.GetHeaders()[i]);
  return items;
}

class StompDecoder : public ::testing::Test {
 protected:
  TKRStompDecoder FDecoder;
};

TEST_F(StompDecoder, DecodesCommandAndHeadersInWireOrder) {
  const struct {
    std::string text;
    TStompVersion version;
    const char* command;
    Items headers;
  } cases[] = {
      {"MESSAGE\ndestination:/topic/x\nmessage-id:7\n\n",
       1,
       "MESSAGE",
       {{"destination", "/topic/x"}, {"message-id", "7"}}},
      {"MESSAGE\ndestination:/topic/x\nmessage-id:7\n\n",
       3,
       "MESSAGE",
       {{"destination", "/topic/x"}, {"message-id", "7"}}},
      {"RECEIPT\n\n", 2, "RECEIPT", {}},
      {"RECEIPT\nreceipt-id:r-1\n\n", 3, "RECEIPT", {{"receipt-id", "r-1"}}},
      {"ERROR\nmessage:bad thing\n\n", 1, "ERROR", {{"message", "bad thing"}}},
      {"CONNECTED\nversion:1.2\nheart-beat:0,0\n\n",
       1,
       "CONNECTED",
       {{"version", "1.2"}, {"heart-beat", "0,0"}}},
      // Only the first character picks the command; parsing starts after "CONNECTED" + 1
      // characters, which here swallows the first character of the header line.
      {"CONNECTX\nversion:1.2\n\n", 1, "CONNECTED", {{"ersion", "1.2"}}},
      {"MSG\nxxxxkey:v\n\n", 1, "MESSAGE", {{"key", "v"}}},
      {"C\n\n", 1, "CONNECTED", {}},
      // Nothing is trimmed, and an LF straight after the colon gives an empty value.
      {"MESSAGE\nkey:\n k : v \n\n", 2, "MESSAGE", {{"key", ""}, {" k ", " v "}}},
      {"MESSAGE\nx:y\n\n", 1, "MESSAGE", {{"x", "y"}}},
      {"MESSAGE\nv:x:y\n\n", 1, "MESSAGE", {{"v", "x:y"}}},
      {"MESSAGE\nv:caf\xC3\xA9\n\n", 3, "MESSAGE", {{"v", "caf\xC3\xA9"}}},
      // STOMP 1.0 has no escapes, so a backslash is a name of its own.
      {"MESSAGE\n\\:v\n\n", 1, "MESSAGE", {{"\\", "v"}}},
  };
  for (const auto& c : cases) {
    const auto frame = FDecoder.Decode(c.text, c.version);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetCommand(), c.command) << c.text;
    EXPECT_EQ(HeaderItems(*frame), c.headers) << c.text;
    EXPECT_EQ(frame->GetBody(), "") << c.text;
  }
}

// A repeated name goes to the front when the first item of that name in list order has a value,
// and is appended otherwise; the decoder adds the lines in wire order by that rule.
TEST_F(StompDecoder, RepeatedNamesFollowTheAddHeaderRule) {
  const struct {
    Items lines;
    Items expected;
  } cases[] = {
      {{{"id", "1"}, {"id", "2"}}, {{"id", "2"}, {"id", "1"}}},
      {{{"id", ""}, {"id", "2"}}, {{"id", ""}, {"id", "2"}}},
      {{{"a", "1"}, {"a", "2"}, {"a", "3"}}, {{"a", "3"}, {"a", "2"}, {"a", "1"}}},
      {{{"a", "1"}, {"b", "1"}, {"a", "2"}, {"b", "2"}},
       {{"b", "2"}, {"a", "2"}, {"a", "1"}, {"b", "1"}}},
      {{{"a", ""}, {"a", "1"}, {"a", "2"}}, {{"a", ""}, {"a", "1"}, {"a", "2"}}},
      // An empty value that went to the front is now the first, so the next one is appended.
      {{{"a", "1"}, {"a", ""}, {"a", "2"}}, {{"a", ""}, {"a", "1"}, {"a", "2"}}},
      {{{"a", "1"}, {"b", ""}, {"a", ""}, {"b", "x"}, {"a", "3"}, {"c", "c"}},
       {{"a", ""}, {"a", "1"}, {"b", ""}, {"b", "x"}, {"a", "3"}, {"c", "c"}}},
      {{{"a", ""}, {"b", "1"}, {"a", ""}, {"b", "2"}, {"b", ""}, {"b", "3"}},
       {{"b", ""}, {"b", "2"}, {"a", ""}, {"b", "1"}, {"a", ""}, {"b", "3"}}},
      // Names are compared after unescaping and case-sensitively.
      {{{"a", "1"}, {"a\\", "2"}, {"A", "3"}, {"x\\cy", "4"}, {"x\\cy", "5"}},
       {{"x:y", "5"}, {"a", "2"}, {"a", "1"}, {"A", "3"}, {"x:y", "4"}}},
  };
  // Distinct names appended after a case change nothing before them; enough of them take the
  // decoder past the few names it compares one by one.
  for (const int fillers : {0, 3, 40}) {
    for (const auto& c : cases) {
      std::string text = "MESSAGE\n";
      for (const auto& line : c.lines) text += line.Name + ":" + line.Value + "\n";
      Items expected = c.expected;
      for (int i = 0; i < fillers; ++i) {
        text += "filler-" + std::to_string(i) + ":" + std::to_string(i) + "\n";
        expected.push_back({"filler-" + std::to_string(i), std::to_string(i)});
      }
      text += "\n";
      EXPECT_EQ(HeaderItems(*FDecoder.Decode(text, 2)), expected) << text;
    }
  }
}

// The decoder must order any mix of names exactly as adding the same lines one by one with
// AddHeader does, on both sides of the point where it starts hashing names.
TEST_F(StompDecoder, OrdersLikeAddHeaderForAnyMixOfNames) {
  uint32_t seed = 12345;
  const auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int round = 0; round < 400; ++round) {
    const uint32_t lines = 1 + next(40);
    const uint32_t names = 1 + next(lines);
    std::string text = "MESSAGE\n";
    TKRStompFrame reference("MESSAGE");
    for (uint32_t i = 0; i < lines; ++i) {
      const std::string name = "n" + std::to_string(next(names));
      const std::string value = next(3) == 0 ? "" : std::to_string(i);
      text += name + ":" + value + "\n";
      reference.AddHeader(name, value);
    }
    text += "\n";
    EXPECT_EQ(HeaderItems(*FDecoder.Decode(text, 3)), HeaderItems(reference)) << text;
  }
}

// Long header sections: the whole list checked item by item, and a bound on the time that a
// decoder linear in the header count meets many times over while one that searches the list for
// every header (a quarter of an hour for a million) does not.
TEST_F(StompDecoder, LongHeaderSectionsDecodeInLinearTime) {
  const struct {
    int groups;
    std::chrono::seconds bound;
  } cases[] = {{20000, std::chrono::seconds(20)}, {100000, std::chrono::seconds(60)}};
  for (const auto& c : cases) {
    // Ten lines per group, on the wire in this order: "e<j>:" (a name whose first value is
    // empty), six distinct names "d<i>:<i>", "r<j>:a<j>", "r<j>:b<j>" (goes to the front) and
    // "e<j>:x<j>" (appended after its empty first value).
    const int n = c.groups;
    std::string text = "MESSAGE\n";
    const auto line = [&text](const char* prefix, int index, const std::string& value) {
      text += prefix + std::to_string(index) + ":" + value + "\n";
    };
    for (int j = 0; j < n; ++j) line("e", j, "");
    for (int i = 0; i < 6 * n; ++i) line("d", i, std::to_string(i));
    for (int j = 0; j < n; ++j) line("r", j, "a" + std::to_string(j));
    for (int j = 0; j < n; ++j) line("r", j, "b" + std::to_string(j));
    for (int j = 0; j < n; ++j) line("e", j, "x" + std::to_string(j));
    text += "\n";

    Items expected;
    expected.reserve(static_cast<std::size_t>(10 * n));
    const auto item = [&expected](const char* prefix, int index, const std::string& value) {
      expected.push_back({prefix + std::to_string(index), value});
    };
    for (int j = n - 1; j >= 0; --j) item("r", j, "b" + std::to_string(j));
    for (int j = 0; j < n; ++j) item("e", j, "");
    for (int i = 0; i < 6 * n; ++i) item("d", i, std::to_string(i));
    for (int j = 0; j < n; ++j) item("r", j, "a" + std::to_string(j));
    for (int j = 0; j < n; ++j) item("e", j, "x" + std::to_string(j));

    const auto start = std::chrono::steady_clock::now();
    const auto frame = FDecoder.Decode(text, 3);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const TStompHeaders& headers = frame->GetHeaders();
    ASSERT_EQ(headers.Count(), 10 * n);
    int32_t firstMismatch = -1;
    for (int32_t i = 0; i < headers.Count() && firstMismatch < 0; ++i) {
      if (!(headers[i] == expected[static_cast<std::size_t>(i)])) firstMismatch = i;
    }
    EXPECT_EQ(firstMismatch, -1) << "item " << firstMismatch << " of " << 10 * n;
    EXPECT_EQ(frame->GetHeader("r0"), "b0");
    EXPECT_EQ(frame->GetHeader("e0"), "");
    // A quadratic decoder fails the small case in well under a minute; the large one would take
    // a quarter of an hour more.
    ASSERT_LT(elapsed, c.bound) << 10 * n << " headers";
  }
}

TEST_F(StompDecoder, RepeatedHeaderLookupGivesTheLastOccurrence) {
  const auto frame = FDecoder.Decode("MESSAGE\nid:1\nother:o\nid:2\n\n", 3);
  EXPECT_EQ(frame->GetHeader("id"), "2");
  EXPECT_EQ(frame->GetHeader("other"), "o");
}

TEST_F(StompDecoder, UnescapesPerVersionAndSparesConnected) {
  const struct {
    const char* command;
    std::string value;
    TStompVersion version;
    std::string expected;
  } cases[] = {
      {"MESSAGE", "a\\cb", 1, "a\\cb"},
      {"MESSAGE", "a\\cb", 2, "a:b"},
      {"MESSAGE", "a\\cb", 3, "a:b"},
      {"MESSAGE", "a\\nb", 2, "a\nb"},
      {"MESSAGE", "a\\rb", 1, "a\\rb"},
      {"MESSAGE", "a\\rb", 3, "a\rb"},
      {"MESSAGE", "a\\\\b", 1, "a\\\\b"},
      {"MESSAGE", "a\\\\b", 2, "a\\b"},
      {"MESSAGE", "\\\\n\\\\", 3, "\\n\\"},
      {"MESSAGE", "\\c\\n\\r\\\\", 3, ":\n\r\\"},
      {"MESSAGE", "end\\", 1, "end\\"},
      {"MESSAGE", "end\\", 2, "end"},
      {"MESSAGE", "end\\", 3, "end"},
      {"MESSAGE", "\\", 3, ""},
      {"MESSAGE", "\\t", 1, "\\t"},
      {"CONNECTED", "a\\cb", 2, "a\\cb"},
      {"CONNECTED", "a\\\\b", 2, "a\\b"},
      {"CONNECTED", "a\\tb\\r", 2, "a\\tb\\r"},
      {"CONNECTED", "a\\nb\\\\\\c", 3, "a\\nb\\\\c"},
      {"CONNECTED", "end\\", 3, "end"},
  };
  for (const auto& c : cases) {
    const std::string text = c.command + "\nk:"s + c.value + "\n\n";
    const auto frame = FDecoder.Decode(text, c.version);
    EXPECT_EQ(frame->GetHeader("k"), c.expected) << text << " version " << int(c.version);
    EXPECT_EQ(UnescapeHeader(c.value, c.command == "CONNECTED"s, c.version), c.expected);
  }
}

TEST_F(StompDecoder, UnescapesHeaderNamesToo) {
  const auto frame = FDecoder.Decode("MESSAGE\na\\cb\\\\:v\n\n", 2);
  EXPECT_EQ(HeaderItems(*frame), (Items{{"a:b\\", "v"}}));
}

TEST_F(StompDecoder, RejectsMalformedHeaderSections) {
  const std::string unknown =
      "Unknown frame type. Expected MESSAGE, RECEIPT, CONNECTED or ERROR. Received: #";
  const struct {
    std::string text;
    TStompVersion version;
    std::string message;
  } cases[] = {
      {"STOMP\nlogin:x\n\n", 1, unknown + "83\r\nFrame header: \r\nSTOMP\nlogin:x\n\n"},
      {"SEND\n\n", 3, unknown + "83\r\nFrame header: \r\nSEND\n\n"},
      {"message\n\n", 2, unknown + "109\r\nFrame header: \r\nmessage\n\n"},
      {"\n\n", 1, unknown + "10\r\nFrame header: \r\n\n\n"},
      {"\xC3\xA9X\n\n", 1, unknown + "233\r\nFrame header: \r\n\xC3\xA9X\n\n"},
      {"\xFFX\n\n", 1, unknown + "255\r\nFrame header: \r\n\xFFX\n\n"},
      {"MESSAGE\nv:x:y\n\n", 2, "The STOMP header contains an invalid value: octet 58"},
      {"MESSAGE\na:1\nv:x:y\n\n", 3, "The STOMP header contains an invalid value: octet 58"},
      {"MESSAGE\nk:a\\rb\n\n", 2, "Unsupported escape sequence \\r"},
      {"MESSAGE\nk:a\\tb\n\n", 2, "Unsupported escape sequence \\t"},
      {"MESSAGE\nk:a\\tb\n\n", 3, "Unsupported escape sequence \\t"},
      {"MESSAGE\nk:\\\xC3\xA9\n\n", 3, "Unsupported escape sequence \\\xC3\xA9"},
      {"MESSAGE\nk\\x:v\n\n", 2, "Unsupported escape sequence \\x"},
      {"ERROR\nk:\\ \n\n", 2, "Unsupported escape sequence \\ "},
      // The value is unescaped before the name, so its error wins.
      {"MESSAGE\nk\\x:\\y\n\n", 2, "Unsupported escape sequence \\y"},
      {"MESSAGE\nbroken\n\n", 1, "The STOMP header line contains no colon: broken"},
      {"MESSAGE\nbroken\n\n", 3, "The STOMP header line contains no colon: broken"},
      {"MESSAGE\nk:v\nsmuggled\n\n", 2, "The STOMP header line contains no colon: smuggled"},
      {"MESSAGE\nk:v\n\nafter:blank\n\n", 1, "The STOMP header line contains no colon: "},
      {"MESSAGE\n:v\n\n", 1, "The STOMP header line has an empty name: :v"},
      {"MESSAGE\nk:v\n:\n\n", 3, "The STOMP header line has an empty name: :"},
      {"CONNECTED\n:1.2\n\n", 2, "The STOMP header line has an empty name: :1.2"},
      // A name that is only a trailing backslash unescapes to nothing.
      {"MESSAGE\n\\:v\n\n", 2, "The STOMP header line has an empty name: \\:v"},
      {"CONNECTED\n\\:v\n\n", 3, "The STOMP header line has an empty name: \\:v"},
      // The colon check on the value comes first.
      {"MESSAGE\n:a:b\n\n", 2, "The STOMP header contains an invalid value: octet 58"},
  };
  for (const auto& c : cases) {
    try {
      (void)FDecoder.Decode(c.text, c.version);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const EKRStompError& e) {
      EXPECT_EQ(e.what(), c.message) << c.text;
    }
  }
  // The decoder keeps nothing from a failed run.
  EXPECT_EQ(FDecoder.Decode("RECEIPT\nreceipt-id:1\n\n", 2)->GetHeader("receipt-id"), "1");
}

TEST_F(StompDecoder, ViolatedPreconditionsAreAssertionFailures) {
  const struct {
    std::string text;
    TStompVersion version;
    const char* assertion;
  } cases[] = {
      {"MESSAGE\nk:v\n\n", 0, "STOMP version set"},
      {"", 1, "header text ends with an empty line"},
      {"\n", 1, "header text ends with an empty line"},
      {"MESSAGE\n", 1, "header text ends with an empty line"},
      {"MESSAGE\nk:v\n", 2, "header text ends with an empty line"},
      {"MESSAGE\nk:v\n\n\r", 2, "header text ends with an empty line"},
  };
  for (const auto& c : cases) {
    try {
      (void)FDecoder.Decode(c.text, c.version);
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const EAssertionFailed& e) {
      const std::string prefix =
          "Assertion failure: "s + c.assertion + " (KRStompDecoder.cpp, line ";
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
}

TEST_F(StompDecoder, ReadsBackWhatTheEncoderWrote) {
  const Items headers = {{"destination", "/topic/a:b"},
                         {"back\\slash", "C:\\temp\\"},
                         {"multi:line", "one\ntwo\r\nthree"},
                         {"empty", ""},
                         {"utf8", "\xC3\xA9:\xE2\x82\xAC"}};
  for (const TStompVersion version : {2, 3}) {
    TKRStompFrame frame("MESSAGE");
    for (const auto& item : headers) frame.AddHeader(item.Name, item.Value);
    frame.SetBody("body");
    const std::string bytes = EncodeFrame(frame, version);
    const std::string headerText = bytes.substr(0, bytes.find("\n\n") + 2);
    const auto decoded = FDecoder.Decode(headerText, version);
    EXPECT_EQ(HeaderItems(*decoded), headers) << int(version);
  }
}

}  // namespace
}  // namespace korvan
