#include <gtest/gtest.h>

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
      // A repeated header: the later occurrence moves to the front, unless the first is empty.
      {"MESSAGE\nid:1\nid:2\n\n", 2, "MESSAGE", {{"id", "2"}, {"id", "1"}}},
      {"MESSAGE\nid:\nid:2\n\n", 2, "MESSAGE", {{"id", ""}, {"id", "2"}}},
  };
  for (const auto& c : cases) {
    const auto frame = FDecoder.Decode(c.text, c.version);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetCommand(), c.command) << c.text;
    EXPECT_EQ(HeaderItems(*frame), c.headers) << c.text;
    EXPECT_EQ(frame->GetBody(), "") << c.text;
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
      {"MESSAGE\n:v\n\n", 1, "header name not empty"},
      {"MESSAGE\nk:v\n:\n\n", 3, "header name not empty"},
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
