/*
 * Checks a map from names to text values whose typed getters and setters convert between that text
 * and int32, int64, double and bool. The fixture holds the map behind the IPrimitiveMap interface,
 * and its tests store a text and read it typed, or store a typed value and read its text. Further
 * tests cover absent names, exact name comparison, the order of names and clearing. The last test
 * works without the fixture: it fills two TPrimitiveMap objects, one with SetStrings and one with
 * repeated SetString calls, and requires them to match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "korvan/messages/KRPrimitiveMap.h"

namespace korvan {
namespace {

// GoogleTest builds a new fixture object for each test, so FMap starts empty every time; the tests
// on absent names and on name order depend on that.
class PrimitiveMapTest : public ::testing::Test {
 protected:
  std::shared_ptr<IPrimitiveMap> FMap = std::make_shared<TPrimitiveMap>();
};

TEST_F(PrimitiveMapTest, ReadsStoredTextsAsIntegersAndBooleans) {
  struct Case {
    const char* text;
    int32_t asInt;
    bool asBoolean;
  };
  // A text converts as a whole or not at all: "12abc" gives 0, not 12, and 2147483648 gives 0
  // instead of being clamped to 2147483647. Only the exact lower-case "true" is true, so "1" reads
  // as the integer 1 but as false.
  const Case cases[] = {
      {"-12", -12, false},
      {"2147483647", std::numeric_limits<int32_t>::max(), false},
      {"-2147483648", std::numeric_limits<int32_t>::min(), false},
      {"2147483648", 0, false},  // outside 32 bits
      {"-2147483649", 0, false},
      {"12abc", 0, false},
      {" 12", 0, false},
      {"0x10", 0, false},
      {"", 0, false},
      {"true", 0, true},
      {"True", 0, false},
      {"TRUE", 0, false},
      {"true ", 0, false},
      {"1", 1, false},
      {"yes", 0, false},
      {"false", 0, false},
  };
  for (const Case& c : cases) {
    // All rows reuse one name, so a conversion that left an older result behind would show the
    // previous row's value.
    FMap->SetString("v", c.text);
    EXPECT_EQ(FMap->GetInt("v"), c.asInt) << '"' << c.text << '"';
    EXPECT_EQ(FMap->GetBoolean("v"), c.asBoolean) << '"' << c.text << '"';
  }
}

TEST_F(PrimitiveMapTest, WritesPlainDecimalAndBooleanTexts) {
  // The minimum has no positive counterpart in 32 bits, so a writer that negates before printing
  // would overflow on it.
  const int32_t values[] = {-12, 0, 7, std::numeric_limits<int32_t>::min(),
                            std::numeric_limits<int32_t>::max()};
  for (int32_t value : values) {
    FMap->SetInt("n", value);
    EXPECT_EQ(FMap->GetString("n"), std::to_string(value));
    EXPECT_EQ(FMap->GetInt("n"), value);
  }
  FMap->SetInt("n", -12);
  EXPECT_EQ(FMap->GetString("n"), "-12");

  FMap->SetBoolean("b", true);
  EXPECT_EQ(FMap->GetString("b"), "true");
  EXPECT_TRUE(FMap->GetBoolean("b"));
  FMap->SetBoolean("b", false);
  EXPECT_EQ(FMap->GetString("b"), "false");
  EXPECT_FALSE(FMap->GetBoolean("b"));
}

// Java's long and double values as text: what they read as, and what the setters write.
TEST_F(PrimitiveMapTest, LongAndDoubleReadJavasTextsAndZeroForTheRest) {
  struct Case {
    const char* text;
    int64_t asLong;
    double asDouble;
  };
  // NaN is unequal even to itself, which is why the loop below tests that row with isnan instead
  // of EXPECT_EQ.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Both getters read the same text by different rules: "1.5" is 0 as a long and 1.5 as a double.
  // "1.0E10" also gives 0 as a long although its value is whole, because a long takes digits with
  // an optional sign only.
  const Case cases[] = {
      {"9999999999", 9999999999, 9999999999.0},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), -9223372036854775808.0},
      {"9223372036854775808", 0, 9223372036854775808.0},  // beyond a long, a double still
      {"+7", 7, 7},
      {"1.5", 0, 1.5},
      {"-2.5E-3", 0, -2.5e-3},
      {"1.0E10", 0, 1e10},
      {"NaN", 0, nan},
      {"Infinity", 0, infinity},
      {"-Infinity", 0, -infinity},
      {"1e999", 0, 0},  // outside a double
      {" 1", 0, 0},
      {"1.5x", 0, 0},
      {"0x10", 0, 0},
      {"+-1", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FMap->SetString("v", c.text);
    EXPECT_EQ(FMap->GetLong("v"), c.asLong);
    if (std::isnan(c.asDouble)) {
      EXPECT_TRUE(std::isnan(FMap->GetDouble("v")));
    } else {
      EXPECT_EQ(FMap->GetDouble("v"), c.asDouble);
    }
  }
  EXPECT_EQ(FMap->GetLong("absent"), 0);
  EXPECT_EQ(FMap->GetDouble("absent"), 0);

  // 0.1 has to come out as "0.1"; printing 17 significant digits would give 0.10000000000000001.
  const struct {
    double value;
    const char* text;
  } written[] = {{0.1, "0.1"}, {-2.5, "-2.5"},         {1e20, "1e+20"},
                 {nan, "NaN"}, {infinity, "Infinity"}, {-infinity, "-Infinity"}};
  for (const auto& w : written) {
    FMap->SetDouble("d", w.value);
    EXPECT_EQ(FMap->GetString("d"), w.text);
  }
  // The comparison has no tolerance, so the text must carry enough digits to restore the same
  // double. Six digits would turn 1.0 / 3 into 0.333333 and fail.
  for (const double value : {0.1, 1.0 / 3, 123456789.123456789, -1e-300}) {
    FMap->SetDouble("d", value);
    EXPECT_EQ(FMap->GetDouble("d"), value) << FMap->GetString("d");
  }
  FMap->SetLong("l", std::numeric_limits<int64_t>::max());
  EXPECT_EQ(FMap->GetString("l"), "9223372036854775807");
  EXPECT_EQ(FMap->GetLong("l"), std::numeric_limits<int64_t>::max());
  // Cutting the value down to its low 32 bits would give -1 here.
  EXPECT_EQ(FMap->GetInt("l"), 0);  // too large for an int
}

TEST_F(PrimitiveMapTest, MissingNamesGiveEmptyFalseAndZero) {
  EXPECT_FALSE(FMap->ItemExists("x"));
  EXPECT_EQ(FMap->GetString("x"), "");
  EXPECT_FALSE(FMap->GetBoolean("x"));
  EXPECT_EQ(FMap->GetInt("x"), 0);
  EXPECT_TRUE(FMap->GetMapNames().empty());
  EXPECT_FALSE(FMap->ItemExists("x"));  // reading does not create an entry
}

TEST_F(PrimitiveMapTest, KeepsFirstSetOrderAndChangesValuesInPlace) {
  FMap->SetString("A", "x");
  FMap->SetString("B", "y");
  // The second write to A must replace "x" without moving A behind B.
  FMap->SetString("A", "z");
  EXPECT_EQ(FMap->GetMapNames(), (PMStrings{"A", "B"}));
  EXPECT_EQ(FMap->GetString("A"), "z");
  EXPECT_EQ(FMap->GetString("B"), "y");
}

TEST_F(PrimitiveMapTest, NamesCompareExactly) {
  FMap->SetString("Key", "1");
  FMap->SetString("key", "2");
  FMap->SetString(" Key", "3");
  EXPECT_EQ(FMap->GetMapNames(), (PMStrings{"Key", "key", " Key"}));
  EXPECT_EQ(FMap->GetString("Key"), "1");
  EXPECT_EQ(FMap->GetString("key"), "2");
  EXPECT_FALSE(FMap->ItemExists("KEY"));
}

TEST_F(PrimitiveMapTest, EmptyValuesAndEmptyNamesAreEntries) {
  FMap->SetString("empty", "");
  FMap->SetString("", "nameless");
  // GetString returns "" for an absent name too, so only ItemExists and GetMapNames tell an empty
  // value from no entry.
  EXPECT_TRUE(FMap->ItemExists("empty"));
  EXPECT_EQ(FMap->GetString(""), "nameless");
  EXPECT_EQ(FMap->GetMapNames(), (PMStrings{"empty", ""}));
}

TEST_F(PrimitiveMapTest, ClearEmptiesTheMap) {
  FMap->SetString("A", "x");
  FMap->SetInt("B", 1);
  FMap->Clear();
  EXPECT_TRUE(FMap->GetMapNames().empty());
  EXPECT_FALSE(FMap->ItemExists("A"));
  // B stood second before Clear; it must now be added as a new first entry.
  FMap->SetString("B", "again");
  EXPECT_EQ(FMap->GetMapNames(), (PMStrings{"B"}));
}

// SetStrings must leave the map exactly as SetString item by item would, also past the size at
// which it starts hashing names.
TEST(PrimitiveMapSetStrings, EqualsSetStringOneByOne) {
  std::mt19937 random(1213);
  for (const std::size_t count : {0, 1, 7, 16, 17, 60, 300}) {
    // Half as many names as items forces repeats: 60 items share 31 names. The added 1 keeps the
    // modulo below from dividing by zero when count is 0.
    const std::size_t names = 1 + count / 2;
    auto itemsOf = [&](std::size_t n) {
      TPrimitiveMapItems items;
      // The value is the item's index, so items that repeat a name differ in value and the map
      // shows which of them won.
      for (std::size_t i = 0; i < n; ++i) {
        items.push_back({"p" + std::to_string(random() % names), std::to_string(i)});
      }
      return items;
    };
    // Zero to four entries are there beforehand, drawn from the same names, so SetStrings also
    // meets names that it must change in place.
    const TPrimitiveMapItems present = itemsOf(random() % 5);
    const TPrimitiveMapItems added = itemsOf(count);
    TPrimitiveMap expected;
    TPrimitiveMap actual;
    for (const TPrimitiveMapItem& item : present) {
      expected.SetString(item.Name, item.Value);
      actual.SetString(item.Name, item.Value);
    }
    for (const TPrimitiveMapItem& item : added) expected.SetString(item.Name, item.Value);
    actual.SetStrings(added);
    ASSERT_EQ(actual.GetMapNames(), expected.GetMapNames()) << count;
    for (const std::string& name : expected.GetMapNames()) {
      EXPECT_EQ(actual.GetString(name), expected.GetString(name)) << count << " " << name;
    }
  }
}

}  // namespace
}  // namespace korvan
