// How the korvan tool prints a message: the JSON line (parsed back and compared whole), the text
// form with and without headers, and the UTF-8 test and base64 that decide how bytes appear.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "korvan/messages/KRBytesMessage.h"
#include "korvan/messages/KRMapCodec.h"
#include "korvan/messages/KRMapMessage.h"
#include "korvan/messages/KRQueue.h"
#include "korvan/messages/KRTextMessage.h"
#include "korvan/messages/KRTopic.h"
#include "korvan/platform/KRUtf8.h"
#include "tools/KRCliFormat.h"

namespace korvan::cli {
namespace {

using nlohmann::ordered_json;

/// 2027-01-04T22:40:25.123Z as a TDateTime.
constexpr int64_t SampleMilliseconds = 1799102425123;
// A TDateTime counts days, so the milliseconds are divided by the 86400000 of a day, as a double
// to keep the time of day: 20822 whole days after 1970-01-01 plus 81625123 ms, which is
// 22:40:25.123. The fraction is not exact in binary, so the way back to milliseconds has to round.
constexpr TDateTime SampleTime = UnixDateDelta + SampleMilliseconds / 86400000.0;

// A text message tied to no client (the weak pointer is empty). Its expiration is left unset,
// which the JSON line shows as "expires":0 and the text form leaves out.
std::shared_ptr<TKRTextMessage> SampleText() {
  auto message = std::make_shared<TKRTextMessage>(std::weak_ptr<TKRStompClient>());
  message->SetText("h\xC3\xA9llo\nworld");
  message->SetJMSDestination(std::make_shared<TKRQueue>("orders"));
  message->SetJMSMessageID("ID:1");
  message->SetJMSDeliveryMode(dmPersistent);
  message->SetJMSPriority(7);
  message->SetJMSRedelivered(true);
  message->SetJMSTimestamp(SampleTime);
  message->SetJMSCorrelationID("c-1");
  message->SetJMSType("order");
  message->SetJMSReplyTo(std::make_shared<TKRTemporaryTopic>("replies"));
  message->SetStringProperty("region", "north");
  // The LF in a property value must come out escaped in the text form, or the value would break
  // the rule of one header per line.
  message->SetStringProperty("note", "two\nlines");
  return message;
}

// Sets just the content and the destination, so the tests also see the defaults of an untouched
// message, such as priority 4 and not persistent.
std::shared_ptr<TKRBytesMessage> SampleBytes(const std::string& content) {
  auto message = std::make_shared<TKRBytesMessage>(std::weak_ptr<TKRStompClient>());
  message->SetContent(content);
  message->SetJMSDestination(std::make_shared<TKRTopic>("news"));
  return message;
}

TEST(CliFormat, JsonLineOfATextMessageHoldsEveryFieldSet) {
  const std::string line = MessageJsonLine(*SampleText());
  // Parsing alone would not notice an LF between members or at the end, since JSON takes it as
  // white space.
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(ordered_json::parse(line),
            ordered_json::parse(R"({"destination":"queue:orders","kind":"text",
              "text":"h\u00e9llo\nworld","message-id":"ID:1","persistent":true,"priority":7,
              "redelivered":true,"timestamp":1799102425123,"expires":0,"correlation-id":"c-1",
              "type":"order","reply-to":"temp-topic:replies",
              "properties":{"region":"north","note":"two\nlines"}})"));
}

// One bytes body with its expected output. Name becomes part of the test's name, so it must be
// unique and hold no spaces or punctuation.
struct TBytesCase {
  std::string Name;
  std::string Content;
  std::string BodyJson;  // the members after "kind"
  std::string Text;      // MessageText without headers
};

// Found by googletest through the namespace of TBytesCase; without it a failure would print the
// struct as raw bytes.
void PrintTo(const TBytesCase& c, std::ostream* os) { *os << c.Name; }

class CliBytesBody : public ::testing::TestWithParam<TBytesCase> {};

TEST_P(CliBytesBody, PrintsAsTextWhenUtf8AndAsBase64Otherwise) {
  const auto message = SampleBytes(GetParam().Content);
  // BodyJson is pasted between "kind" and "message-id", so it must have no comma at either end.
  // Correlation id, type and reply-to are absent when unset, while an empty message id and zero
  // times are still written.
  EXPECT_EQ(
      ordered_json::parse(MessageJsonLine(*message)),
      ordered_json::parse(R"({"destination":"topic:news","kind":"bytes",)" + GetParam().BodyJson +
                          R"(,"message-id":"","persistent":false,"priority":4,
                                "redelivered":false,"timestamp":0,"expires":0,
                                "properties":{}})"));
  EXPECT_EQ(MessageText(*message, false), GetParam().Text);
}

// "size" counts bytes, not characters: the accented letter takes two, giving 5. An empty body is
// valid UTF-8 and so prints as text. The explicit length 4 keeps the NUL and the byte after it; 61
// FF 00 encodes to "Yf8A" and the remaining 62 to "Yg==".
INSTANTIATE_TEST_SUITE_P(
    Cli, CliBytesBody,
    ::testing::Values(
        TBytesCase{"Utf8", "caf\xC3\xA9", R"("size":5,"text":"caf\u00e9")", "caf\xC3\xA9\n"},
        TBytesCase{"Empty", "", R"("size":0,"text":"")", "\n"},
        TBytesCase{"NotUtf8", std::string("a\xFF\0b", 4), R"("size":4,"base64":"Yf8AYg==")",
                   "(4 bytes, not UTF-8: --json shows them in base64)\n"}),
    [](const auto& info) { return info.param.Name; });

TEST(CliFormat, MapBodyIsAJsonObjectOfItsEntries) {
  auto message = std::make_shared<TKRMapMessage>(std::weak_ptr<TKRStompClient>());
  message->SetString("item", "book");
  message->SetInt("count", 2);
  const ordered_json line = ordered_json::parse(MessageJsonLine(*message));
  // On a non-const object, operator[] adds a missing member as null, so an absent field fails the
  // comparison instead of throwing.
  EXPECT_EQ(line["kind"], "map");
  // The integer entry appears as the string "2", and the entries keep the order in which they were
  // set.
  EXPECT_EQ(line["map"], ordered_json::parse(R"({"item":"book","count":"2"})"));
  EXPECT_EQ(line["destination"], "");
  EXPECT_EQ(MessageText(*message, false), "{\"item\":\"book\",\"count\":\"2\"}\n");
}

TEST(CliFormat, TextWithHeadersListsFieldsAndPropertiesOnALineEach) {
  // The timestamp is ISO text in UTC here, unlike the milliseconds of the JSON line. With headers,
  // a blank line comes before the body and another after it; the form without headers has neither.
  EXPECT_EQ(MessageText(*SampleText(), true),
            "destination: queue:orders\n"
            "kind: text\n"
            "message-id: ID:1\n"
            "persistent: true\n"
            "priority: 7\n"
            "redelivered: true\n"
            "timestamp: 2027-01-04T22:40:25.123Z\n"
            "correlation-id: c-1\n"
            "type: order\n"
            "reply-to: temp-topic:replies\n"
            "region: north\n"
            "note: two\\nlines\n"
            "\n"
            "h\xC3\xA9llo\nworld\n"
            "\n");
  EXPECT_EQ(MessageText(*SampleText(), false), "h\xC3\xA9llo\nworld\n");
}

TEST(CliFormat, DestinationsOfEveryKind) {
  EXPECT_EQ(DestinationText(std::make_shared<TKRQueue>("a,b")), "queue:a,b");
  EXPECT_EQ(DestinationText(std::make_shared<TKRTopic>("t")), "topic:t");
  EXPECT_EQ(DestinationText(std::make_shared<TKRTemporaryQueue>("tq")), "temp-queue:tq");
  EXPECT_EQ(DestinationText(std::make_shared<TKRTemporaryTopic>("tt")), "temp-topic:tt");
  // No destination gives empty text, as for the map message above that never had one set.
  EXPECT_EQ(DestinationText(nullptr), "");
}

TEST(CliFormat, UnixMillisecondsOfADateTime) {
  // Zero stands for "not set" and is a case of its own: plain arithmetic would give a large
  // negative number, the days from the TDateTime epoch to 1970.
  EXPECT_EQ(UnixMilliseconds(0), 0);
  EXPECT_EQ(UnixMilliseconds(SampleTime), SampleMilliseconds);
  // One and a half days: 1.5 * 86400000. The next case shows that times before 1970 turn negative
  // and are not clamped to 0.
  EXPECT_EQ(UnixMilliseconds(UnixDateDelta + 1.5), 129600000);
  EXPECT_EQ(UnixMilliseconds(UnixDateDelta - 1), -86400000);
}

// The library's check and encoding that decide how the tool prints a bytes body: only
// well-formed UTF-8 prints as text, so nothing the terminal would misread passes as one.
TEST(CliFormat, Utf8IsWellFormedOnly) {
  struct Case {
    std::string Bytes;
    bool Valid;
  };
  // Limits are tested from both sides: F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80
  // 80 would be the one after it. The last case is spoilt in its final byte, so a check that stops
  // early would pass it.
  const Case cases[] = {{"", true},
                        {"plain ascii", true},
                        {"\xC3\xA9", true},              // U+00E9
                        {"\xE2\x82\xAC", true},          // U+20AC
                        {"\xF0\x9F\x98\x80", true},      // U+1F600
                        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
                        {std::string("a\0b", 3), true},  // NUL is a character
                        {"\xC0\x80", false},             // overlong NUL (Java's form)
                        {"\xE0\x80\xAF", false},         // overlong '/'
                        {"\xED\xA0\x80", false},         // a surrogate
                        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
                        {"\xE2\x82", false},             // cut short
                        {"\x80", false},                 // a lone continuation byte
                        {"\xC3\x28", false},             // a lead byte without its continuation
                        {"\xFF", false},                 // never in UTF-8
                        {"ok \xF0\x9F\x98\x80 then \xFE", false}};  // valid, then not
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.Bytes), c.Valid) << ::testing::PrintToString(c.Bytes);
  }
}

TEST(CliFormat, Base64OfRfc4648) {
  // Lengths 1 to 6 go twice through the padding: "==" for one byte left over, "=" for two, none
  // for full groups of three. 00 FF FE splits into the 6-bit values 0, 15, 63 and 62, which reach
  // "/" and "+", the two characters where the URL-safe alphabet differs.
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {std::string("\0\xFF\xFE", 3), "AP/+"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(EncodeBase64(bytes), text) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace korvan::cli
