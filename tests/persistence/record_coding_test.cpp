/*
 * Pins down the text forms the record store writes: dates as UTC text with millisecond precision,
 * header lists as compact JSON arrays, and body references as JSON objects. Each encoder is
 * checked against exact strings. Each decoder is checked for round trips and for refusing
 * malformed input with an empty result. The date cases also fix the representable range and what
 * happens at and past its ends.
 */
#include "persistence/record_coding.h"

#include <gtest/gtest.h>

#include <limits>

#include "persistence_support.h"

namespace wirelark {
namespace {

using testing::at;

// Times round to the nearest millisecond: .1234 gives .123, and .9996 carries into the next
// second, giving 00:00:01.000. A negative instant counts back from the epoch, so -0.5 is half a
// second before midnight.
TEST(RecordCodingTest, DatesAreUTCTextWithMilliseconds) {
  EXPECT_EQ(RecordCoding::encodeDate(at(0)), "1970-01-01 00:00:00.000");
  EXPECT_EQ(RecordCoding::encodeDate(at(1'700'000'000.1234)), "2023-11-14 22:13:20.123");
  EXPECT_EQ(RecordCoding::encodeDate(at(951'782'400.9996)), "2000-02-29 00:00:01.000");
  EXPECT_EQ(RecordCoding::encodeDate(at(-0.5)), "1969-12-31 23:59:59.500");
  EXPECT_EQ(RecordCoding::encodeISODate(at(1'700'000'000.1234)), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(RecordCoding::encodeISODate(at(-0.5)), "1969-12-31T23:59:59.500Z");
}

TEST(RecordCodingTest, DatesRoundTripToTheMillisecond) {
  for (double seconds : {0.0, 1'700'000'000.123, 1'234'567'890.001, 4'102'444'799.999}) {
    auto decoded = RecordCoding::decodeDate(RecordCoding::encodeDate(at(seconds)));
    ASSERT_TRUE(decoded);
    // Half a millisecond is the most that rounding to milliseconds can move an instant.
    EXPECT_NEAR(decoded->time_since_epoch().count(), seconds, 0.0005);
    // Decoding the stored text twice gives the identical instant.
    EXPECT_EQ(RecordCoding::encodeDate(*decoded), RecordCoding::encodeDate(at(seconds)));
  }
}

TEST(RecordCodingTest, DateReaderAcceptsCommonFormsAndRefusesOthers) {
  // The reader takes a T separator with a Z suffix and a one-digit fraction, so .5 adds half a
  // second. It also takes a space form without a fraction, and a bare date read as midnight UTC.
  EXPECT_EQ(RecordCoding::decodeDate("2023-11-14T22:13:20.5Z"), at(1'699'999'999.0 + 1.5));
  EXPECT_EQ(RecordCoding::decodeDate("2023-11-14 22:13:20"), at(1'700'000'000.0));
  EXPECT_EQ(RecordCoding::decodeDate("2023-11-14"), at(1'699'920'000.0));
  // Refused: empty text, words, month 13, hour 25, a dot with no digits, and text trailing a valid
  // date.
  for (const char* bad : {"", "yesterday", "2023-13-01 00:00:00.000", "2023-11-14 25:00:00",
                          "2023-11-14 22:13:20.", "2023-11-14 22:13:20.000 junk"}) {
    EXPECT_FALSE(RecordCoding::decodeDate(bad)) << bad;
  }
}

TEST(RecordCodingTest, DatesBeyondTheFourDigitYearsAreRangeChecked) {
  EXPECT_EQ(RecordCoding::encodeDate(at(-62'167'219'200.0)), "0000-01-01 00:00:00.000");
  EXPECT_EQ(RecordCoding::encodeDate(at(253'402'300'799.999)), "9999-12-31 23:59:59.999");
  // Such instants never come from a stored row; written, they stop at the nearest end.
  for (double seconds : {1e300, 253'402'300'800.0, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(RecordCoding::encodeDate(at(seconds)), "9999-12-31 23:59:59.999") << seconds;
  }
  // Below the range, and for NaN, the writer gives the lower end.
  for (double seconds : {-1e300, -62'167'219'200.001, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(RecordCoding::encodeISODate(at(seconds)), "0000-01-01T00:00:00.000Z") << seconds;
  }
  EXPECT_EQ(RecordCoding::decodeDate("0000-01-01"), at(-62'167'219'200.0));
  // A seconds field of 60, and a fourth fractional digit at the last instant, are refused rather
  // than clamped.
  for (const char* beyond : {"9999-12-31 23:59:60", "9999-12-31 23:59:59.9999"}) {
    EXPECT_FALSE(RecordCoding::decodeDate(beyond)) << beyond;
  }
}

TEST(RecordCodingTest, HeadersAreCompactSortedJSONAndRoundTrip) {
  EXPECT_EQ(RecordCoding::encodeHeaders({}), "[]");
  // Duplicate names, quotes, backslashes and CR LF inside values must all survive the round trip
  // unchanged and in input order.
  std::vector<HeaderPair> headers = {{"X-Quote", "say \"hi\"\\ now"},
                                     {"X-Lines", "a\r\nb"},
                                     {"Set-Cookie", "a=1"},
                                     {"Set-Cookie", "b=2"}};
  std::string text = RecordCoding::encodeHeaders(headers);
  // Each entry is an object with name before value, entries keep input order, there is no
  // whitespace, and a slash is written escaped as \/.
  EXPECT_EQ(RecordCoding::encodeHeaders({{"Host", "a"}, {"Accept", "*/*"}}),
            R"([{"name":"Host","value":"a"},{"name":"Accept","value":"*\/*"}])");
  EXPECT_EQ(RecordCoding::decodeHeaders(text), headers);
  EXPECT_EQ(RecordCoding::decodeHeaders("[]"), std::vector<HeaderPair>{});
}

TEST(RecordCodingTest, MalformedHeaderListsAreRefused) {
  // Refused: an entry missing its value, an object instead of an array, a non-string value, a bare
  // string entry, and text that is not JSON.
  for (const char* bad : {R"([{"name":"A"}])", R"({"name":"A","value":"B"})",
                          R"([{"name":"A","value":1}])", R"(["A: B"])", "not json"}) {
    EXPECT_FALSE(RecordCoding::decodeHeaders(bad)) << bad;
  }
}

TEST(RecordCodingTest, BodyRefMembersAreSortedAndOptionalsLeftOut) {
  // Fields in order are file name, stored size, content encoding, truncated flag and media type.
  // Keys are written alphabetically.
  BodyRef full{"ID.res", 42, "gzip", true, "application/json"};
  EXPECT_EQ(RecordCoding::encodeBodyRef(full),
            R"({"contentEncoding":"gzip","fileName":"ID.res","mediaType":"application\/json",)"
            R"("storedSize":42,"truncated":true})");
  BodyRef bare{"ID.req", 0, {}, false, {}};
  // Absent content encoding and media type leave their keys out entirely, while the other three
  // always appear.
  EXPECT_EQ(RecordCoding::encodeBodyRef(bare),
            R"({"fileName":"ID.req","storedSize":0,"truncated":false})");
  EXPECT_EQ(RecordCoding::decodeBodyRef(RecordCoding::encodeBodyRef(full)), full);
  EXPECT_EQ(RecordCoding::decodeBodyRef(RecordCoding::encodeBodyRef(bare)), bare);
  // Unknown members are ignored; null optionals read as absent; both slash forms are accepted.
  EXPECT_EQ(RecordCoding::decodeBodyRef(
                R"({"fileName":"ID.req","storedSize":0,"truncated":false,"mediaType":null,"x":1})"),
            bare);
  EXPECT_EQ(RecordCoding::decodeBodyRef(
                R"({"fileName":"a","storedSize":1,"truncated":false,"mediaType":"a/b"})")
                ->mediaType,
            "a/b");
  // A missing file name, a size given as a string, or a missing truncated flag makes the whole
  // reference unreadable.
  for (const char* bad : {R"({"storedSize":1,"truncated":false})",
                          R"({"fileName":"a","storedSize":"1","truncated":false})",
                          R"({"fileName":"a","storedSize":1})"}) {
    EXPECT_FALSE(RecordCoding::decodeBodyRef(bad)) << bad;
  }
}

}  // namespace
}  // namespace wirelark
