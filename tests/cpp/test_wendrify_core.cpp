// Pure C++ parts of the statement builder: float text, calendar and local-time
// arithmetic, names in SQL text.
#include "json/json.h"
#include "sql/names.h"
#include "time/epoch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace {

std::string float_text(double v) {
  std::string out;
  orvane::json::append_float(out, v);
  return out;
}

// Each expected text follows Python's repr: the shortest digits that read back to the same double,
// a trailing ".0" on integral values, and exponent form below 1e-4 or from 1e16 up with a sign and
// at least two exponent digits. Non-finite values are spelled NaN, Infinity and -Infinity.
TEST(FloatText, MatchesPythonRepr) {
  EXPECT_EQ(float_text(0.0), "0.0");
  EXPECT_EQ(float_text(-0.0), "-0.0");
  EXPECT_EQ(float_text(1.0), "1.0");
  EXPECT_EQ(float_text(0.1), "0.1");
  EXPECT_EQ(float_text(0.0001), "0.0001");
  EXPECT_EQ(float_text(0.00001), "1e-05");
  EXPECT_EQ(float_text(1.5e-7), "1.5e-07");
  EXPECT_EQ(float_text(1e16), "1e+16");
  EXPECT_EQ(float_text(9999999999999998.0), "9999999999999998.0");
  EXPECT_EQ(float_text(123456789.125), "123456789.125");
  EXPECT_EQ(float_text(1e100), "1e+100");
  EXPECT_EQ(float_text(5e-324), "5e-324");
  EXPECT_EQ(float_text(1.7976931348623157e308), "1.7976931348623157e+308");
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-Infinity");
}

// Days are counted from 1970-01-01 and are negative before it; the 2024-02-29 case checks that a
// leap day is counted.
TEST(Calendar, DaysFromCivil) {
  using orvane::time::days_from_civil;
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1970, 1, 2), 1);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  EXPECT_EQ(days_from_civil(1, 1, 1), -719162);
  EXPECT_EQ(days_from_civil(9999, 12, 31), 2932896);
}

// use() sets TZ and then calls tzset() so the C library's local-time conversions see the new zone.
// TearDown unsets it so later tests get the default zone back.
class LocalTime : public ::testing::Test {
 protected:
  void use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // A false return fails the test with the reported error and yields 0.
  int64_t local(int y, int mo, int d, int h, int mi, int s, int fold) {
    int64_t out = 0;
    std::string error;
    EXPECT_TRUE(orvane::time::local_to_epoch_seconds(y, mo, d, h, mi, s, fold, out, error))
        << error;
    return out;
  }
};

TEST_F(LocalTime, UtcIsTheCalendar) {
  use("UTC");
  // 2024-05-06 is day 19849, so 19849 * 86400 + 7*3600 + 8*60 + 9 = 1714979289.
  EXPECT_EQ(local(2024, 5, 6, 7, 8, 9, 0), 1714979289);
}

TEST_F(LocalTime, RepeatedAndSkippedHours) {
  use("America/New_York");
  // 2021-11-07 01:30 happens twice: fold 0 is the first (EDT), fold 1 the second (EST).
  EXPECT_EQ(local(2021, 11, 7, 1, 30, 0, 0), 1636263000);
  // Fold 1 lands exactly 3600 seconds after fold 0.
  EXPECT_EQ(local(2021, 11, 7, 1, 30, 0, 1), 1636266600);
  // 2021-03-14 02:30 does not exist: fold 0 reads it with the offset before the gap.
  EXPECT_EQ(local(2021, 3, 14, 2, 30, 0, 0), 1615707000);
  // Fold 1 reads the missing time with the offset after the gap, so the result is an hour earlier
  // than fold 0.
  EXPECT_EQ(local(2021, 3, 14, 2, 30, 0, 1), 1615703400);
}

TEST_F(LocalTime, YearOutOfRangeIsReported) {
  use("America/New_York");
  int64_t out = 0;
  std::string error;
  // Failure is reported through the return value and the error string, and the message is compared
  // exactly.
  EXPECT_FALSE(orvane::time::local_to_epoch_seconds(1, 1, 1, 0, 0, 0, 0, out, error));
  EXPECT_EQ(error, "year 0 is out of range");
}

// Going by these cases, a plain name starts with a letter or underscore and holds only ASCII
// letters, digits and underscores. It may not end in "__", follow "__" with a digit, or hold four
// underscores in a row. Empty text passes only with head_only.
TEST(Names, PlainIdentifiers) {
  using orvane::sql::is_plain_name;
  EXPECT_TRUE(is_plain_name("a"));
  EXPECT_TRUE(is_plain_name("_metadata"));
  EXPECT_TRUE(is_plain_name("a__b__c"));
  EXPECT_TRUE(is_plain_name("__x"));
  EXPECT_TRUE(is_plain_name("a___b"));
  EXPECT_TRUE(is_plain_name("A9_"));
  EXPECT_FALSE(is_plain_name(""));
  EXPECT_TRUE(is_plain_name("", /*head_only=*/true));
  EXPECT_FALSE(is_plain_name("a__"));
  EXPECT_FALSE(is_plain_name("a____b"));
  EXPECT_FALSE(is_plain_name("a__1"));
  EXPECT_FALSE(is_plain_name("1a"));
  EXPECT_FALSE(is_plain_name("a b"));
  EXPECT_FALSE(is_plain_name("a'"));
  EXPECT_FALSE(is_plain_name("t1.a"));
  EXPECT_FALSE(is_plain_name("\xc3\xa9"));
}

// The text is wrapped in the quote string, and each quote inside it is doubled, so "a``b" holds
// four backticks inside.
TEST(Names, QuoteDoubling) {
  std::string out;
  orvane::sql::append_quoted(out, "it's", "'");
  EXPECT_EQ(out, "'it''s'");
  out.clear();
  orvane::sql::append_quoted(out, "a``b", "`");
  EXPECT_EQ(out, "`a````b`");
  out.clear();
  orvane::sql::append_quoted(out, "plain", "\"");
  EXPECT_EQ(out, "\"plain\"");
}

}  // namespace
