/*
 * Checks the text helpers against tables of inputs and expected outputs: quoting of strings and
 * runes, duration text and parsing, RFC 3339 formatting and parsing, UTF-8 and UTF-16 conversion
 * and repair, Unicode classes, case mapping, trimming, splitting into fields and case-insensitive
 * comparison. Most tests walk a local Case array and stream the input or wanted value into each
 * failure message, so a failing row can be found. The local-zone RFC 3339 checks change the
 * process-wide TZ through ZoneGuard, which puts it back when its scope ends. Invalid UTF-8 appears
 * throughout, and the functions differ in what they do with a bad byte: quote escapes it as \x,
 * case mapping and decoding read it as U+FFFD, and trimming and splitting keep it unchanged.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace orvo::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc xyz", R"("abc xyz")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Printable non-ASCII runes stay as they are.
      {"h\u00e9llo \u4e16\u754c \U0001F600 \u0394",
       "\"h\u00e9llo \u4e16\u754c \U0001F600 \u0394\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Not printable: C1 controls, spaces other than U+0020, format characters,
      // private use, unassigned.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u200f", R"("\u200b\u200f")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U000F0000", R"("\U000f0000")"},
      // Invalid UTF-8: each byte as \x.
      {"a\xff", R"("a\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Quote, Rune) {
  struct Case {
    char32_t r;
    std::string want;
  };
  // A rune that cannot be encoded, such as the surrogate 0xD800 or 0x110000 past the last code
  // point, is quoted as a literal U+FFFD rather than escaped.
  const Case cases[] = {
      {'a', "'a'"},        {'\'', R"('\'')"},     {'"', R"('"')"},
      {'\n', R"('\n')"},   {0xA0, R"('\u00a0')"}, {0x1F600, "'\U0001F600'"},
      {0x7F, R"('\x7f')"}, {0xD800, "'\ufffd'"},  {0x110000, "'\ufffd'"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteRune(c.r), c.want) << c.want;
}

TEST(Duration, Text) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Units run from h down to ns; once a value reaches a minute, every smaller field is written
  // down to seconds, so one minute is 1m0s. For INT64_MAX, 9223372036.854775807 s is 2562047 h
  // (9223369200 s), leaving 2836.854775807 s, which is 47 m and 16.854775807 s.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(5), "5ms"},
      {milliseconds(3300), "3.3s"},
      {seconds(2), "2s"},
      {seconds(-2), "-2s"},
      {minutes(1), "1m0s"},
      {minutes(10), "10m0s"},
      {hours(1), "1h0m0s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(durationText(c.d), c.want);
}

TEST(Duration, Parse) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // A bare number is accepted only when it is zero, units may come in any order and repeat, and
  // either side of the point may be empty. The exact product for the 0.333...h row is just under
  // 1200000000000 ns, yet the row expects exactly 20 minutes.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"1478s", seconds(1478)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425907223s", hours(39) + minutes(9) + nanoseconds(14425907223)},
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + nanoseconds(48372539827)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"-2562047h47m16.854775808s", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = parseDuration(c.in);
    // gtest builds the streamed message only when the assertion fails, so error() is read only on
    // a failed parse, and ASSERT ends the test before the value is used.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Offsets count bytes from the start of the input and point past a sign to where the number was
  // expected. An unknown unit is reported as a whole, so the multibyte rune in the 2h1 row appears
  // entire. The \xff row is split into two literals because a \x escape would otherwise take in
  // the following f characters as well. The range limit is INT64_MAX nanoseconds, about 292 years,
  // so .807us is the last value in range and .808us is past it, and 3000000h is about 1.08e19 ns.
  const Case cases[] = {
      {"", R"("" is not a duration: expected a number at offset 0)"},
      {"3", R"("3" is not a duration: expected a unit (ns, us, ms, s, m or h) at offset 1)"},
      {"-", R"("-" is not a duration: expected a number at offset 1)"},
      {"s", R"("s" is not a duration: expected a number at offset 0)"},
      {".", R"("." is not a duration: expected a number at offset 0)"},
      {"-.", R"("-." is not a duration: expected a number at offset 1)"},
      {".s", R"(".s" is not a duration: expected a number at offset 0)"},
      {"+.s", R"("+.s" is not a duration: expected a number at offset 1)"},
      {"1h.m", R"("1h.m" is not a duration: expected a number at offset 2)"},
      {"1d", R"("1d" is not a duration: unknown unit "d" at offset 1)"},
      {"2h1ħ", R"("2h1ħ" is not a duration: unknown unit "ħ" at offset 3)"},
      {"\x85\x85", R"("\x85\x85" is not a duration: expected a number at offset 0)"},
      {"\xff"
       "ff",
       R"("\xffff" is not a duration: expected a number at offset 0)"},
      {"9223372036854775808ns",
       R"("9223372036854775808ns" is not a duration: out of range (292 years either way at most))"},
      {"9223372036854775.808us",
       R"("9223372036854775.808us" is not a duration: out of range (292 years either way at most))"},
      {"-9223372036854775809ns",
       R"("-9223372036854775809ns" is not a duration: out of range (292 years either way at most))"},
      {"3000000h", R"("3000000h" is not a duration: out of range (292 years either way at most))"},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = parseDuration(c.in);
    // The error is read only after the parse is confirmed to have failed.
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Builds a Time from seconds since the Unix epoch plus extra nanoseconds, cast to the precision
// Time holds.
Time at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return Time(
      std::chrono::duration_cast<Time::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

// Sets the process's time zone for one test and restores it afterwards.
class ZoneGuard {
 public:
  // Keeps the old TZ value so it can be put back, and calls tzset so the C library reads the new
  // zone at once.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // If TZ was unset before, it is removed rather than set to an empty string, and tzset runs again
  // so later local-time calls see the restored zone.
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set when the guard was built.
  std::optional<std::string> old_;
};

// formatRFC3339 drops the fraction without rounding, so 05.5 prints as 05, while formatRFC3339Nano
// trims trailing zeros, giving .5 and .000001. kZeroTime prints as UTC even when Zone::Local is
// asked for.
TEST(RFC3339, Format) {
  const Time t = at(1136214245);  // 2006-01-02T15:04:05Z
  EXPECT_EQ(formatRFC3339(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(formatRFC3339Nano(t), "2006-01-02T15:04:05Z");
  EXPECT_EQ(formatRFC3339(at(1136214245, 500000000)), "2006-01-02T15:04:05Z");
  EXPECT_EQ(formatRFC3339Nano(at(1136214245, 500000000)), "2006-01-02T15:04:05.5Z");
  EXPECT_EQ(formatRFC3339Nano(at(1136214245, 123456789)), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(formatRFC3339Nano(at(1136214245, 1000)), "2006-01-02T15:04:05.000001Z");
  EXPECT_EQ(formatRFC3339(at(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339Nano(kZeroTime, Zone::Local), "0001-01-01T00:00:00Z");

  {
    // POSIX TZ signs count west of UTC, so -05:30 puts local time 5:30 ahead: 15:04:05 becomes
    // 20:34:05.
    ZoneGuard zone("XST-05:30");  // five and a half hours east of UTC
    EXPECT_EQ(formatRFC3339(t, Zone::Local), "2006-01-02T20:34:05+05:30");
    EXPECT_EQ(formatRFC3339Nano(at(1136214245, 250000000), Zone::Local),
              "2006-01-02T20:34:05.25+05:30");
  }
  {
    // Three hours west, so 15:04:05 becomes 12:04:05 with a -03:00 offset.
    ZoneGuard zone("XST+03");
    EXPECT_EQ(formatRFC3339(t, Zone::Local), "2006-01-02T12:04:05-03:00");
  }
  {
    // A zone with no offset is written with Z, not +00:00.
    ZoneGuard zone("UTC0");
    EXPECT_EQ(formatRFC3339(t, Zone::Local), "2006-01-02T15:04:05Z");
  }
}

TEST(RFC3339, Parse) {
  struct Case {
    std::string in;
    Time want;
  };
  // The zone offset is subtracted to reach UTC, so +07:00 gives t - 7*3600 and -01:30 gives t +
  // 5400. A comma is accepted as the decimal mark, digits past the ninth are dropped, and a
  // one-digit hour is accepted, so 5:04:05 is ten hours before 15:04:05.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", at(1136214245)},
      {"2006-01-02T15:04:05+07:00", at(1136214245 - 7 * 3600)},
      {"2006-01-02T15:04:05-01:30", at(1136214245 + 90 * 60)},
      {"2006-01-02T15:04:05.5Z", at(1136214245, 500000000)},
      {"2006-01-02T15:04:05,25Z", at(1136214245, 250000000)},
      {"2006-01-02T15:04:05.1234567891Z", at(1136214245, 123456789)},
      {"2006-01-02T5:04:05Z", at(1136214245 - 10 * 3600)},
      {"1969-12-31T23:59:59Z", at(-1)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"0001-01-01T00:00:00Z", kZeroTime},
  };
  for (const Case& c : cases) {
    Result<Time> got = parseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(RFC3339, ParseErrors) {
  const std::string no = R"( is not an RFC 3339 time: )";
  struct Case {
    std::string in;
    std::string want;
  };
  // Offsets name where the failing field starts. With a one-digit hour each later field moves one
  // byte left, so the minute in the 9:60 row is at 13. Leap second 60 is refused, a zone hour may
  // reach 24, and the year bound follows from the int64 nanosecond count that Time holds.
  const Case cases[] = {
      {"", R"("")" + no + "expected a four-digit year at offset 0"},
      {"2006/01/02T15:04:05Z",
       R"("2006/01/02T15:04:05Z")" + no + "expected '-' before the month at offset 4"},
      {"2006-01-02 15:04:05Z",
       R"("2006-01-02 15:04:05Z")" + no + "expected 'T' before the hour at offset 10"},
      {"2006-1-02T15:04:05Z",
       R"("2006-1-02T15:04:05Z")" + no + "expected a two-digit month at offset 5"},
      {"2006-01-02Tx:04:05Z", R"("2006-01-02Tx:04:05Z")" + no + "expected the hour at offset 11"},
      {"2006-01-02T15:04:05", R"("2006-01-02T15:04:05")" + no +
                                  "expected 'Z' or a zone offset such as +07:00 at offset 19"},
      {"2006-01-02T15:04:05+0700", R"("2006-01-02T15:04:05+0700")" + no +
                                       "expected 'Z' or a zone offset such as +07:00 at offset 19"},
      {"2006-13-02T15:04:05Z",
       R"("2006-13-02T15:04:05Z")" + no + "month 13 at offset 5 is out of range (1 to 12)"},
      {"2006-02-30T15:04:05Z", R"("2006-02-30T15:04:05Z")" + no +
                                   "day 30 at offset 8 is out of range (no such day in the month)"},
      {"2006-01-02T24:00:00Z",
       R"("2006-01-02T24:00:00Z")" + no + "hour 24 at offset 11 is out of range (0 to 23)"},
      {"2006-01-02T9:60:00Z",
       R"("2006-01-02T9:60:00Z")" + no + "minute 60 at offset 13 is out of range (0 to 59)"},
      {"2006-01-02T23:59:60Z",
       R"("2006-01-02T23:59:60Z")" + no + "second 60 at offset 17 is out of range (0 to 59)"},
      {"2006-01-02T15:04:05+25:00",
       R"("2006-01-02T15:04:05+25:00")" + no +
           "zone offset hour 25 at offset 20 is out of range (0 to 24)"},
      {"2006-01-02T15:04:05Zjunk",
       R"("2006-01-02T15:04:05Zjunk")" + no + R"(unexpected "junk" at offset 20 after the time)"},
      {"3000-01-01T00:00:00Z",
       R"("3000-01-01T00:00:00Z")" + no +
           "year 3000 at offset 0 is out of range (the times held run from 1678 to 2262)"},
  };
  for (const Case& c : cases) {
    Result<Time> got = parseRFC3339(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(RFC3339, RoundTrip) {
  // formatRFC3339Nano keeps every nanosecond, so formatting and parsing again must give back the
  // same Time, including a single nanosecond and a time before 1970.
  for (Time t : {at(0), at(1136214245, 1), at(4102444799, 999999999), at(-2208988800)}) {
    Result<Time> back = parseRFC3339(formatRFC3339Nano(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(UTF8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;
  };
  // An empty input gives width 0. Every invalid case gives kRuneError with width 1, so a caller
  // moves on one byte at a time, while a real U+FFFD decodes with width 3.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xc3", kRuneError, 1},              // cut short
      {"\x80", kRuneError, 1},              // continuation byte first
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // beyond U+10FFFF
      {"\xe2\x28\xa1", kRuneError, 1},      // bad continuation
  };
  for (const Case& c : cases) {
    DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << quote(c.in);
    EXPECT_EQ(d.width, c.width) << quote(c.in);
  }
}

TEST(UTF8, EncodeAndRepair) {
  EXPECT_EQ(encodeRune(0x20AC), "\xe2\x82\xac");
  // Surrogates and values past U+10FFFF are encoded as U+FFFD.
  EXPECT_EQ(encodeRune(0xD800), "\xef\xbf\xbd");
  EXPECT_EQ(encodeRune(0x110000), "\xef\xbf\xbd");
  EXPECT_TRUE(validUTF8("h\u00e9llo \U0001F600"));
  EXPECT_FALSE(validUTF8("a\xff"));
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));
  // One replacement per bad byte.
  EXPECT_EQ(toValidUTF8("a\xffz\xe2\x82"), "a\ufffdz\ufffd\ufffd");
  EXPECT_EQ(toValidUTF8("ok \u00e9"), "ok \u00e9");
}

TEST(UTF16, Convert) {
  EXPECT_EQ(fromUTF16(u"h\U0001F600A"), "h\U0001F600A");
  // A high surrogate before x, a lone low surrogate and a high surrogate at the end each become
  // one U+FFFD.
  const char16_t unpaired[] = {0xD800, 'x', 0xDC00, 0xD83D};
  EXPECT_EQ(fromUTF16(std::u16string_view(unpaired, 4)), "\ufffdx\ufffd\ufffd");
  EXPECT_EQ(toUTF16("h\U0001F600\u00e9"), u"h\U0001F600\u00e9");
  EXPECT_EQ(toUTF16("a\xff"), u"a\ufffd");
}

TEST(Unicode, Classes) {
  // U+0020 is the only space counted as printable, so tab and U+00A0 are not printable, and U+0378
  // is unassigned.
  EXPECT_TRUE(isPrint(' '));
  EXPECT_FALSE(isPrint('\t'));
  EXPECT_TRUE(isPrint(0xE9));
  EXPECT_FALSE(isPrint(0xA0));
  EXPECT_FALSE(isPrint(0x378));
  EXPECT_TRUE(isPrint(0x1F600));
  EXPECT_TRUE(isLetter(0x4E16));
  EXPECT_FALSE(isLetter('1'));
  EXPECT_TRUE(isDigit(0x663));  // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(isDigit(0xB2));  // SUPERSCRIPT TWO is No, not Nd
  EXPECT_TRUE(isMark(0x301));
  // isSpace and isPrint are separate classes: U+0085 is white space but not printable, and U+200B
  // is neither white space nor printable.
  EXPECT_TRUE(isSpace(0x85));
  EXPECT_TRUE(isSpace(0x3000));
  EXPECT_FALSE(isSpace(0x200B));
}

TEST(Unicode, Case) {
  struct Case {
    std::string in;
    std::string lower;
    std::string upper;
  };
  // Each rune maps to one rune. U+017F lowercases to itself and uppercases to S, U+0130 lowercases
  // to i and U+0131 uppercases to I, the titlecase U+01C5 maps both ways, and U+212A and U+2126
  // lowercase to k and omega but stay as they are in upper case. An invalid byte comes out as
  // U+FFFD.
  const Case cases[] = {
      {"HeLLo 42", "hello 42", "HELLO 42"},
      {"\u00c0\u00e9\u00ce\u00ff", "\u00e0\u00e9\u00ee\u00ff", "\u00c0\u00c9\u00ce\u0178"},
      {"\u0100\u0101\u017f", "\u0101\u0101\u017f", "\u0100\u0100S"},
      // Simple mappings only: final sigma is not special, and ß has no upper case.
      {"\u0391\u03a3\u03c2", "\u03b1\u03c3\u03c2", "\u0391\u03a3\u03a3"},
      {"stra\u00dfe", "stra\u00dfe", "STRA\u00dfE"},
      {"\u041f\u0440\u0438\u0432\u0435\u0442", "\u043f\u0440\u0438\u0432\u0435\u0442",
       "\u041f\u0420\u0418\u0412\u0415\u0422"},
      {"\u0130\u0131", "i\u0131", "\u0130I"},
      {"\u01c5", "\u01c6", "\u01c4"},
      {"\u212a\u2126", "k\u03c9", "\u212a\u2126"},
      {"A\xff", "a\ufffd", "A\ufffd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toLowerUnicode(c.in), c.lower) << c.in;
    EXPECT_EQ(toUpperUnicode(c.in), c.upper) << c.in;
  }
}

TEST(Unicode, TrimSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Trimming uses the Unicode white-space class, and invalid or cut-short bytes next to the space
  // are kept as they are instead of being replaced.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {" \t x y \n", "x y"},
      {"\u00a0\u0085x\u2029\u3000\u202f", "x"},
      {"\u2000\u200ax\u205f\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {" x\xff ", "x\xff"},
      {"\xe2\x80 ", "\xe2\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpaceUnicode(c.in), c.want) << quote(c.in);
}

TEST(Unicode, Fields) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  // Fields are views into the input, split on Unicode white space, so an invalid byte stays inside
  // its field.
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"a", {"a"}},
      {"  foo \t bar\n", {"foo", "bar"}},
      {"x\u00a0y\u3000z", {"x", "y", "z"}},
      {"\u200bx", {"\u200bx"}},  // zero width space is not white space
      {"a\xff b", {"a\xff", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(fieldsUnicode(c.in), c.want) << quote(c.in);
}

TEST(Unicode, EqualFold) {
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  // Folding compares rune by rune through simple case folding, so one rune never matches two, as
  // with U+00DF and ss. Each pair is checked in both orders to show the comparison is symmetric.
  const Case cases[] = {
      {"Go", "GO", true},
      {"Go", "Ga", false},
      {"abc", "abcd", false},
      {"k", "\u212a", true},  // KELVIN SIGN
      {"S", "\u017f", true},  // LONG S
      {"\u03c3", "\u03c2", true},
      {"\u03a3", "\u03c2", true},
      {"\u01c4", "\u01c5", true},
      {"\u00df", "\u1e9e", true},
      {"\u00b5", "\u039c", true},
      {"\u00df", "ss", false},
      {"\u0130", "i", false},
      {"\u0131", "I", false},
      {"STRASSE \u041f", "strasse \u043f", true},
      {"\xff", "\xfe", true},  // both read as U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFoldUnicode(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    EXPECT_EQ(equalFoldUnicode(c.b, c.a), c.want) << c.b << " ~ " << c.a;
  }
  // simpleFold returns the next rune in the fold orbit, so k, U+212A and K form a cycle of three.
  // A rune with no other case, such as 1 or U+0130, maps to itself, which is why U+0130 and i do
  // not fold equal.
  EXPECT_EQ(simpleFold('k'), 0x212Au);
  EXPECT_EQ(simpleFold(0x212A), U'K');
  EXPECT_EQ(simpleFold('K'), U'k');
  EXPECT_EQ(simpleFold('1'), U'1');
  EXPECT_EQ(simpleFold(0x130), 0x130u);
}

}  // namespace
}  // namespace orvo::base
