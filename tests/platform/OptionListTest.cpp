#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvan/platform/KROptionList.h"
#include "korvan/platform/KRPlatformErrors.h"

namespace korvan {
namespace {

using Entries = std::vector<std::string>;

struct SplitCase {
  std::string text;
  char delimiter;
  Entries expected;
};

TEST(OptionListSplit, FollowsTheLenientDelimitedTextRules) {
  const SplitCase cases[] = {
      {"", '&', {}},
      {" \t\r\n", '&', {}},
      {"a=1", '&', {"a=1"}},
      {"a=1&b=2", '&', {"a=1", "b=2"}},
      {"  a=1", '&', {"a=1"}},
      // A blank ends an unquoted entry; the rest becomes the next entry.
      {"connect.host=a b", '&', {"connect.host=a", "b"}},
      {"a   b", '&', {"a", "b"}},
      {"a\tb\x01"
       "c",
       '&',
       {"a", "b", "c"}},
      {std::string("a\0b", 3), '&', {"a", "b"}},
      // Blanks around a delimiter belong to neither entry and add none.
      {"a &b", '&', {"a", "b"}},
      {"a & b", '&', {"a", "b"}},
      {"a=1 ", '&', {"a=1"}},
      // Empty entries between, before and after delimiters.
      {"a=1&&b=2", '&', {"a=1", "", "b=2"}},
      {"&a", '&', {"", "a"}},
      {"a=1&", '&', {"a=1", ""}},
      {"a &", '&', {"a", ""}},
      {"&", '&', {"", ""}},
      {"&&", '&', {"", "", ""}},
      // A delimiter followed by nothing but blanks is not the last character.
      {"a=1& ", '&', {"a=1"}},
      // Quoted entries keep blanks and delimiters, read "" as one quote and lose their quotes.
      {"\"a b&c\"&d", '&', {"a b&c", "d"}},
      {"x=\"a b\"", '&', {"x=\"a", "b\""}},
      {"\"x=a b\"", '&', {"x=a b"}},
      {"\"say \"\"hi\"\"\"", '&', {"say \"hi\""}},
      {"\"\"\"\"", '&', {"\""}},
      {"\"\"", '&', {""}},
      {"\"\"&a", '&', {"", "a"}},
      {" \"a\" & b", '&', {"a", "b"}},
      {"\"a\"&", '&', {"a", ""}},
      // Text right after the closing quote starts the next entry.
      {"\"ab\"cd&e", '&', {"ab", "cd", "e"}},
      {"\"ab\" cd", '&', {"ab", "cd"}},
      // An unclosed quote runs to the end of the text.
      {"\"ab", '&', {"ab"}},
      {"\"a", '&', {"a"}},
      {"\"", '&', {""}},
      {"\"a b&c\"\"d", '&', {"a b&c\"d"}},
      {"a&\"b", '&', {"a", "b"}},
      // A quote inside an entry is an ordinary character.
      {"a\"b c\"", '&', {"a\"b", "c\""}},
      // UTF-8 bytes are never blanks.
      {"n=\xC3\xA9t\xC3\xA9&m=\xE2\x82\xAC", '&', {"n=\xC3\xA9t\xC3\xA9", "m=\xE2\x82\xAC"}},
      // The same rules with a comma, as destination names are split.
      {"a,b", ',', {"a", "b"}},
      {"a b,\"c,d\"", ',', {"a", "b", "c,d"}},
      {"a&b", ',', {"a&b"}},
  };
  for (const SplitCase& c : cases) {
    const TKROptionList list(c.text, c.delimiter);
    EXPECT_EQ(list.Entries(), c.expected) << "text: [" << c.text << "] delimiter " << c.delimiter;
    EXPECT_EQ(list.Count(), static_cast<int32_t>(c.expected.size())) << c.text;
  }
}

TEST(OptionListSplit, ReplacesEarlierEntries) {
  TKROptionList list("a=1&b=2", '&');
  list.SetDelimitedText("c=3", '&');
  EXPECT_EQ(list.Entries(), Entries({"c=3"}));
  list.SetDelimitedText("", '&');
  EXPECT_TRUE(list.IsEmpty());
}

TEST(OptionList, SplitsEntriesAtTheFirstEquals) {
  const TKROptionList list("a=1&b==2=3&novalue&=x&c=", '&');
  const struct {
    const char* name;
    const char* value;
  } expected[] = {{"a", "1"}, {"b", "=2=3"}, {"", ""}, {"", "x"}, {"c", ""}};
  ASSERT_EQ(list.Count(), 5);
  for (int32_t i = 0; i < list.Count(); ++i) {
    EXPECT_EQ(list.Name(i), expected[i].name) << list.Entry(i);
    EXPECT_EQ(list.Value(i), expected[i].value) << list.Entry(i);
  }
  EXPECT_EQ(list.Entry(2), "novalue");
}

TEST(OptionList, LooksNamesUpIgnoringCaseFirstMatchWins) {
  const TKROptionList list("Send.Receipt=true&a=1&A=2&plain&x=Value", '&');
  EXPECT_EQ(list.IndexOfName("send.receipt"), 0);
  EXPECT_EQ(list.IndexOfName("SEND.RECEIPT"), 0);
  EXPECT_EQ(list.Values("a"), "1");
  EXPECT_EQ(list.IndexOfName("A"), 1);
  // Values keep their case; a name is the whole text before '=', not a prefix of it.
  EXPECT_EQ(list.Values("X"), "Value");
  EXPECT_EQ(list.IndexOfName("send"), -1);
  EXPECT_EQ(list.IndexOfName("send.receipt.timeout"), -1);
  // An entry without '=' has no name and is found neither by its text nor by the empty name.
  EXPECT_EQ(list.IndexOfName("plain"), -1);
  EXPECT_EQ(list.IndexOfName(""), -1);
  EXPECT_EQ(list.Values("missing"), "");
}

TEST(OptionList, IgnoresCaseOnlyForAsciiLetters) {
  // 0xC3 0xA9 and 0xC3 0x89 are e-acute in lower and upper case: distinct names here.
  const TKROptionList list("\xC3\xA9=1&[=2", '&');
  EXPECT_EQ(list.IndexOfName("\xC3\x89"), -1);
  EXPECT_EQ(list.IndexOfName("\xC3\xA9"), 0);
  EXPECT_EQ(list.IndexOfName("{"), -1);  // '[' and '{' differ by the case bit
}

TEST(OptionList, AddAndClearAndIndexChecks) {
  TKROptionList list;
  list.Add("SEND=true");
  list.Add("has blank=a b");
  EXPECT_EQ(list.Entries(), Entries({"SEND=true", "has blank=a b"}));
  EXPECT_EQ(list.Values("has blank"), "a b");
  EXPECT_THROW((void)list.Entry(2), EArgumentOutOfRange);
  EXPECT_THROW((void)list.Name(-1), EArgumentOutOfRange);
  EXPECT_THROW((void)list.Value(2), EArgumentOutOfRange);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.IndexOfName("SEND"), -1);
}

}  // namespace
}  // namespace korvan
