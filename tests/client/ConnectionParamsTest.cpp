/*
 * Checks how the options of a connection URL are split, checked by name and turned into receipt
 * flags, time-outs and SUBSCRIBE headers, all without a broker. The text after the question mark
 * becomes an option list, which the name check, the receipt configuration, the time-out look-up
 * and the header builder each read on their own. Splitting refuses nothing: an empty or malformed
 * piece stays in the list as an entry, and the name check, or the frame in the case of destination
 * options, turns it down later. Tests that build a list straight from text bypass the name check
 * and so can feed misspelt names to the readers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/adapters/KRURI.h"
#include "korvan/adapters/KRURLOptions.h"
#include "korvan/client/KRConnectionParams.h"
#include "korvan/wire/KRStompFrame.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {
namespace {

using Entries = std::vector<std::string>;

// Copies the headers in frame order, so one comparison covers their names, values, order and
// number.
std::vector<TStompHeaderItem> HeadersOf(const IStompFrame& frame) {
  std::vector<TStompHeaderItem> items;
  for (int32_t i = 0; i < frame.GetHeaders().Count(); ++i) items.push_back(frame.GetHeaders()[i]);
  return items;
}

// Takes a URL through the same parsing and loading as the test below does, and returns the list by
// value because the params object ends with the call.
TKROptionList OptionsOf(const char* url) {
  TKRConnectionParams params;
  params.LoadOptions(TKRURI(url));
  return params.GetOptions();
}

TEST(ConnectionParams, LoadOptionsSplitsTheUrlOptionsAndReplacesTheOldOnes) {
  TKRConnectionParams params;
  EXPECT_TRUE(params.GetOptions().IsEmpty());
  params.LoadOptions(TKRURI("stomp://h:1?connect.heart-beat=10000,5000&send.receipt=true"));
  EXPECT_EQ(params.GetOptions().Entries(),
            Entries({"connect.heart-beat=10000,5000", "send.receipt=true"}));
  // A URL without options must clear the list, or options of the former URL would go on working.
  params.LoadOptions(TKRURI("stomp://h:1"));
  EXPECT_TRUE(params.GetOptions().IsEmpty());
  params.LoadOptions(TKRURI("stomp://h?connect.host=a b&"));
  // A space splits entries just as & does, so "a b" falls apart into "connect.host=a" and "b", and
  // the & at the end leaves an empty third entry.
  EXPECT_EQ(params.GetOptions().Entries(), Entries({"connect.host=a", "b", ""}));
}

// Names that begin with "connect." pass whatever follows, even nothing, while the others must
// match in full. The refused names are near misses: the prefix without its dot, other case, a
// hyphen for an underscore, a space or letters at the end, and a name cut short.
TEST(ParamNameValidator, AcceptsTheConnectPrefixAndEveryOptionNameCaseSensitively) {
  for (const char* name : {"connect.heart-beat",
                           "connect.anything",
                           "connect.",
                           "send.receipt",
                           "send.receipt.timeout",
                           "subscribe.receipt",
                           "subscribe.receipt.timeout",
                           "unsubscribe.receipt",
                           "unsubscribe.receipt.timeout",
                           "disconnect.receipt",
                           "disconnect.receipt.timeout",
                           "subscribe.transformation",
                           "message.subscription_check",
                           "frame.max_headers",
                           "frame.max_size",
                           "consumer.prefetch_size",
                           "trace.stderr",
                           "trace.bodies",
                           "trace.secret_headers",
                           "tls.ca_file",
                           "tls.cert_file",
                           "tls.key_file",
                           "tls.insecure_no_verify"}) {
    EXPECT_TRUE(TKRParamNameValidator::IsValidParamName(name)) << name;
  }
  for (const char* name :
       {"", "connect", "Connect.heart-beat", "CONNECT.host", "Send.Receipt", "send.receipt ",
        "send.receipt.timeoutx", "subscribe.transformation.x", "message.subscription-check",
        "transformation", "Frame.max_size", "frame.max-headers", "consumer.prefetch",
        "trace.secret", "tls.ca-file", "TLS.cert_file", "tls.insecure"}) {
    EXPECT_FALSE(TKRParamNameValidator::IsValidParamName(name)) << "[" << name << "]";
  }
}

// The validator and the code that reads options share one table: every name in it passes the
// URL check, and none of it passes when misspelt.
TEST(ParamNameValidator, AcceptsEveryNameOfTheOptionTableAndNoMisspellingOfOne) {
  std::vector<std::string_view> seen;
  for (const std::string_view name : URLOptionNames) {
    // The steps below use the first character and size() - 1, which need at least one character.
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(TKRParamNameValidator::IsValidParamName(name)) << name;
    // Counted before the name is added, so 0 is right for a name met for the first time.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0) << name << " is in the table twice";
    seen.push_back(name);

    std::string capital(name);
    // Works for a small ASCII letter only, so each table name must start with one: 's' is 115, and
    // 115 - 97 + 65 is 83, 'S'.
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    std::string hyphens(name);
    // Together the two replacements turn "send.receipt.timeout" into "send-receipt-timeout". A
    // name with neither an underscore nor a dot would stay as it is, be accepted and fail the
    // test.
    std::replace(hyphens.begin(), hyphens.end(), '_', '-');
    std::replace(hyphens.begin(), hyphens.end(), '.', '-');
    // A table name that began with "connect." would fail here, as the check accepts any ending
    // after that prefix. The same goes for a name that is another one plus a single character,
    // since cutting it gives a valid name.
    for (const std::string& misspelt :
         {capital, hyphens, std::string(name) + "x", std::string(name.substr(0, name.size() - 1)),
          " " + std::string(name), std::string(name) + "="}) {
      EXPECT_FALSE(TKRParamNameValidator::IsValidParamName(misspelt)) << "[" << misspelt << "]";
    }
  }
}

// Values are not looked at: "send.receipt.timeout=abc" passes. With "a=1&b=2" the error names
// "a=1", the first unknown entry, together with its value.
TEST(ParamNameValidator, RefusesTheFirstUnknownOptionNamingTheWholeEntry) {
  const struct {
    const char* url;
    // No value means that the URL is accepted. An empty string means that it is refused for an
    // empty entry, so the message ends right after the colon and space.
    std::optional<std::string> error;
  } cases[] = {
      {"stomp://h", std::nullopt},
      {"stomp://h?connect.heart-beat=10000,5000&send.receipt=true&send.receipt.timeout=abc&"
       "message.subscription_check=false&subscribe.transformation=jms-map-json",
       std::nullopt},
      {"stomp://h?connect.anything=x&connect.=value", std::nullopt},
      {"stomp://h?Connect.heart-beat=1,1", "Connect.heart-beat=1,1"},
      {"stomp://h?send.receipt=true&", ""},
      {"stomp://h?connect.host=a b", "b"},
      {"stomp://h?novalue&a=1", "novalue"},
      {"stomp://h?send.receipt=true&a=1&b=2", "a=1"},
      {"stomp://h?SEND.RECEIPT=true", "SEND.RECEIPT=true"},
      {"stomp://h?=x", "=x"},
  };
  for (const auto& c : cases) {
    const TKROptionList options = OptionsOf(c.url);
    if (!c.error) {
      EXPECT_NO_THROW(TKRParamNameValidator::CheckOptionNames(options)) << c.url;
      continue;
    }
    try {
      TKRParamNameValidator::CheckOptionNames(options);
      // Reached when nothing was thrown; without it a URL accepted by mistake would pass
      // unnoticed.
      ADD_FAILURE() << "no exception for " << c.url;
    } catch (const EMQException& e) {
      EXPECT_EQ(std::string(e.what()), "Connection URL contains unknown option: " + *c.error)
          << c.url;
    }
  }
}

// TRUE, 1, yes and an empty value all leave the flag off. The space in "send.receipt=true " ends
// the entry and so isn't part of the value, which is why that case turns the flag on.
TEST(ReceiptConfiguration, TurnsFlagsOnOnlyForTheExactValueTrue) {
  const char* const commands[] = {"SUBSCRIBE", "UNSUBSCRIBE", "SEND", "DISCONNECT"};
  const struct {
    const char* optionText;
    Entries required;
  } cases[] = {
      {"", {}},
      {"subscribe.receipt=true&unsubscribe.receipt=true&send.receipt=true&disconnect.receipt=true",
       {"SUBSCRIBE", "UNSUBSCRIBE", "SEND", "DISCONNECT"}},
      {"send.receipt=true", {"SEND"}},
      {"send.receipt=TRUE&subscribe.receipt=1&unsubscribe.receipt=yes&disconnect.receipt=", {}},
      {"send.receipt=true ", {"SEND"}},
      {"Send.Receipt=true&connect.send.receipt=true", {}},
      // Every entry counts, not only the first of a name.
      {"send.receipt=false&send.receipt=true", {"SEND"}},
      {"send.receipt.timeout=true&subscribe.transformation=true", {}},
  };
  for (const auto& c : cases) {
    TKRReceiptConfiguration receipts;
    // The list comes from the text itself, not from a checked URL, so "Send.Receipt=true" gets as
    // far as the configuration and must be ignored there.
    receipts.LoadReceiptConfiguration(TKROptionList(c.optionText, OptionDelimiter));
    // Asks for all four commands in every case, so a flag that is on by mistake is found as well
    // as one that is missing.
    for (const char* command : commands) {
      const bool expected =
          std::find(c.required.begin(), c.required.end(), command) != c.required.end();
      EXPECT_EQ(receipts.IsReceiptRequired(command), expected) << c.optionText << " " << command;
    }
  }
}

TEST(ReceiptConfiguration, ReloadForgetsFlagsAndCommandsCompareCaseSensitively) {
  TKRReceiptConfiguration receipts;
  receipts.LoadReceiptConfiguration(TKROptionList("send.receipt=true", OptionDelimiter));
  EXPECT_TRUE(receipts.IsReceiptRequired("SEND"));
  EXPECT_FALSE(receipts.IsReceiptRequired("send"));
  EXPECT_FALSE(receipts.IsReceiptRequired("ACK"));
  EXPECT_FALSE(receipts.IsReceiptRequired(""));
  // Loading an empty list must switch off what the first load switched on; flags that only added
  // up would leave SEND set.
  receipts.LoadReceiptConfiguration(TKROptionList());
  EXPECT_FALSE(receipts.IsReceiptRequired("SEND"));
}

// A value that is no whole number or doesn't fit 32 bits gives 5000: 99999999999 is above
// 2147483647. Zero and negative numbers are handed on as they are. In "1 2" the space ends the
// entry, which leaves 1. Of two entries with one name the first counts, unlike the receipt flags,
// where any entry with "true" is enough. The name is found whatever its case, although the name
// check of the URL would refuse "SEND.Receipt.Timeout".
TEST(ReceiptTimeout, ReadsIntegersAndFallsBackTo5000) {
  const struct {
    const char* optionText;
    int32_t timeout;
  } cases[] = {
      {"", 5000},
      {"send.receipt=true&send.receipt.timeout=abc", 5000},
      {"send.receipt.timeout=250", 250},
      {"SEND.Receipt.Timeout=300", 300},
      {"send.receipt.timeout=0", 0},
      {"send.receipt.timeout=-1", -1},
      {"send.receipt.timeout=1.5", 5000},
      {"send.receipt.timeout=", 5000},
      {"send.receipt.timeout=99999999999", 5000},
      {"send.receipt.timeout=1 2", 1},
      {"send.receipt.timeout=7&send.receipt.timeout=8", 7},
      {"subscribe.receipt.timeout=9", 5000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        GetReceiptTimeout(TKROptionList(c.optionText, OptionDelimiter), OptionSendReceiptTimeout),
        c.timeout)
        << c.optionText;
  }
}

// Commands are compared with their case, so "subscribe" has no option. An empty result stands for
// a command that has no receipt time-out.
TEST(ReceiptTimeout, EachCommandWithAReceiptHasATimeOutOptionOfItsOwn) {
  const struct {
    const char* command;
    const char* option;
  } cases[] = {
      {"SUBSCRIBE", "subscribe.receipt.timeout"},
      {"UNSUBSCRIBE", "unsubscribe.receipt.timeout"},
      {"SEND", "send.receipt.timeout"},
      {"DISCONNECT", "disconnect.receipt.timeout"},
      {"subscribe", ""},
      {"ACK", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReceiptTimeoutOptionOf(c.command), c.option) << c.command;
}

// Further question marks belong to the options: "q?a=1?b=2" gives "q" and "a=1?b=2". A text
// without one is all destination, and its empty options can't be told from those of "queue.x?".
TEST(SubscribeOptionsBuilder, SplitsDestinationAtTheFirstQuestionMark) {
  const struct {
    const char* text;
    const char* destination;
    const char* options;
  } cases[] = {
      {"queue.x?activemq.prefetchSize=1", "queue.x", "activemq.prefetchSize=1"},
      {"queue.x", "queue.x", ""},
      {"queue.x?", "queue.x", ""},
      {"q?a=1?b=2", "q", "a=1?b=2"},
      {"?a=1", "", "a=1"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TSubscribeOptionsBuilder::SplitDestination(c.text), c.destination) << c.text;
    EXPECT_EQ(TSubscribeOptionsBuilder::GetDestinationOptions(c.text), c.options) << c.text;
  }
}

TEST(SubscribeOptionsBuilder, AddsDestinationOptionsAsHeadersInOrder) {
  TKRStompFrame frame("SUBSCRIBE");
  // An entry is split at its first equals sign, so "selector=a=b" gives the value "a=b". The
  // quotes around the third entry keep its space from splitting it and don't become part of the
  // header. An option with nothing after the equals sign still makes a header, with an empty
  // value.
  TSubscribeOptionsBuilder::AddOptionHeaders(
      "activemq.prefetchSize=1&selector=a=b&\"activemq.retroactive=tr ue\"&empty=", frame);
  EXPECT_EQ(HeadersOf(frame), (std::vector<TStompHeaderItem>{{"activemq.prefetchSize", "1"},
                                                             {"selector", "a=b"},
                                                             {"activemq.retroactive", "tr ue"},
                                                             {"empty", ""}}));

  TKRStompFrame untouched("SUBSCRIBE");
  // An empty text has no entries at all; were it taken as one empty entry, the frame would refuse
  // the empty name as in the next test.
  TSubscribeOptionsBuilder::AddOptionHeaders("", untouched);
  EXPECT_EQ(untouched.GetHeaders().Count(), 0);
}

// Each text has an entry that yields no name: one without an equals sign, one that starts with it,
// and the empty one after a final &. The builder doesn't skip such an entry, so the frame's own
// check on header names raises the error.
TEST(SubscribeOptionsBuilder, EntryWithoutEqualsIsRefusedByTheFrame) {
  for (const char* optionText : {"a=1&noequals", "=x", "a=1&"}) {
    TKRStompFrame frame("SUBSCRIBE");
    try {
      TSubscribeOptionsBuilder::AddOptionHeaders(optionText, frame);
      ADD_FAILURE() << "no exception for " << optionText;
    } catch (const EIllegalArgumentException& e) {
      EXPECT_EQ(std::string(e.what()), "Header name must not be empty") << optionText;
    }
  }
}

TEST(SubscribeOptionsBuilder, TransformationGoesOnEverySubscribe) {
  // The last entry differs from the second in case and value, and it must neither add a second
  // header nor replace the first value.
  const TKROptionList options(
      "connect.host=b1&subscribe.transformation=jms-map-json&Subscribe.transformation=x",
      OptionDelimiter);
  // The same list serves three frames in turn, so the option must not be used up by the first
  // SUBSCRIBE.
  for (int attempt = 0; attempt < 3; ++attempt) {
    TKRStompFrame frame("SUBSCRIBE");
    TSubscribeOptionsBuilder::AddSubscribeTransformation(frame, options);
    EXPECT_EQ(HeadersOf(frame), (std::vector<TStompHeaderItem>{{"transformation", "jms-map-json"}}))
        << "SUBSCRIBE number " << attempt + 1;
  }

  // Without the option the frame stays as it was: no header, not even an empty one.
  TKRStompFrame plain("SUBSCRIBE");
  TSubscribeOptionsBuilder::AddSubscribeTransformation(plain,
                                                       TKROptionList("a=1", OptionDelimiter));
  EXPECT_EQ(plain.GetHeaders().Count(), 0);
}

}  // namespace
}  // namespace korvan
