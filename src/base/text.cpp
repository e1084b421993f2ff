/*
 * Provides text helpers over UTF-8 byte strings: escaping and quoting, formatting and parsing
 * durations and RFC 3339 times, UTF-8 and UTF-16 conversion, rune classes, case mapping and
 * whitespace handling. Nearly every routine walks text through decodeRune, which returns a rune
 * and its width and reports an undecodable byte as kRuneError with width 1, so callers resume at
 * the next byte. appendRune is the single encoder and writes kRuneError in place of any surrogate
 * or out-of-range value. Class and case queries answer ASCII directly and otherwise binary-search
 * the sorted tables from unicode_tables. Parsers return failures that quote the input and give the
 * byte offset where it went wrong.
 */
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <limits>

#include "base/unicode_tables.hpp"

namespace orvo::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the byte as \x and two lowercase hex digits, high nibble first; for example 0x1B gives
// \x1b.
void appendHexByte(std::string& out, std::uint8_t b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

bool isSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }
// A valid rune is at most kMaxRune and lies outside the surrogate block D800 to DFFF.
bool validRune(char32_t r) { return r <= kMaxRune && !isSurrogate(r); }

bool inRanges(const unicode::RuneRange* table, std::size_t size, char32_t r) {
  const unicode::RuneRange* end = table + size;
  // Needs a table of inclusive ranges sorted by lo. upper_bound finds the first range starting
  // above r, so only the range before it can hold r. With ranges [0x100,0x17F] and [0x200,0x24F],
  // r = 0x180 lands on the second, steps back to the first and fails because 0x180 > 0x17F.
  const unicode::RuneRange* it = std::upper_bound(
      table, end, r, [](char32_t v, const unicode::RuneRange& rr) { return v < rr.lo; });
  if (it == table) return false;
  --it;
  return r <= it->hi;
}

// Looks r up in a table of case runs; r itself when no run covers it.
char32_t mapCase(const unicode::CaseRun* table, std::size_t size, char32_t r) {
  const unicode::CaseRun* end = table + size;
  // Uses the same search as inRanges, over runs sorted by lo.
  const unicode::CaseRun* it = std::upper_bound(
      table, end, r, [](char32_t v, const unicode::CaseRun& run) { return v < run.lo; });
  if (it == table) return r;
  --it;
  // A run maps only every stride-th rune counted from lo. With lo 0x100, stride 2 and delta 1,
  // 0x100 becomes 0x101 but 0x101 is left alone. The delta is signed, so the sum is taken in 64
  // bits before narrowing.
  if (r > it->hi || (r - it->lo) % static_cast<char32_t>(it->stride) != 0) return r;
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + it->delta);
}

void appendEscapedRune(std::string& out, char32_t r, char quoteChar) {
  // The quote and the backslash are tested before isPrint because they are printable and would
  // otherwise be copied bare.
  if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Remaining ASCII controls and DEL get the two-digit form. All of them are below 0x80, so the
  // byte cast keeps the whole value.
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<std::uint8_t>(r));
    return;
  }
  // Surrogates and values above kMaxRune are replaced first, so the hex escape never names an
  // invalid rune.
  if (!validRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Quoting

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<std::uint8_t>(s[i]);
    // Printable ASCII other than the quote and the backslash is copied byte by byte without
    // decoding.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    // An undecodable byte is shown as its own \xNN value rather than as the replacement rune.
    if (d.rune == kRuneError && d.width == 1) {
      appendHexByte(out, c);
      ++i;
      continue;
    }
    appendEscapedRune(out, d.rune, '"');
    i += d.width;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  // Room for s plus the two quotes; escapes can still grow the string past this.
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string quoteClipped(std::string_view s, size_t n) {
  size_t at = 0;
  // Counts at least one rune even when n is 0, and each undecodable byte counts as one rune. For s
  // = "héllo" and n = 2, at becomes 3 (1 byte for h, 2 for é), so the result is the quoted "hé"
  // followed by the ellipsis.
  for (size_t runes = 0; at < s.size() && runes < std::max<size_t>(n, 1); ++runes) {
    at += decodeRune(s.substr(at)).width;
  }
  // When all of s fits, no ellipsis is added.
  if (at >= s.size()) return quote(s);
  return quote(s.substr(0, at)) + "…";
}

std::string quoteRune(char32_t r) {
  if (!validRune(r)) r = kRuneError;
  std::string out = "'";
  // Inside single quotes only ' and the backslash are escaped; a double quote is written as is.
  appendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

// ---------------------------------------------------------------------------------------
// Durations

namespace {

// Writes the fraction digits of v (prec of them, trailing zeros dropped, with the point)
// in front of *w and returns v without them.
std::uint64_t formatFraction(char* buf, int& w, std::uint64_t v, int prec) {
  // Digits are produced lowest first and written right to left, so the trailing zeros come first
  // and are skipped until the first nonzero digit. For v = 1500 and prec = 3 it writes "5" and
  // then ".", and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void formatInteger(char* buf, int& w, std::uint64_t v) {
  // Zero still writes one digit, so a value such as half a millisecond reads "0.5ms".
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  char buf[32];
  // The text is built backwards from the end of buf, with w indexing its first character. The
  // longest result, "-2562047h47m16.854775808s", is 25 bytes.
  int w = sizeof buf;
  std::int64_t n = d.count();
  auto u = static_cast<std::uint64_t>(n);
  bool negative = n < 0;
  // Negating in unsigned arithmetic also handles the most negative count, whose magnitude of 2^63
  // fits in uint64.
  if (negative) u = -u;
  constexpr std::uint64_t kSecond = 1000000000;
  // Below one second the unit is ns, µs or ms, with 0, 3 or 6 fraction digits. For example,
  // 1500000 gives "1.5ms".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    // The 's' already written is discarded; zero has its own fixed text.
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = formatFraction(buf, w, u, prec);
    formatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    // From one second up, the text reads h, m, s with a nine-digit fraction, and the larger parts
    // appear only when nonzero. For 3723500000000 ns the fraction ".5" leaves 3723, giving 3.5s,
    // then 2m, then 1h: "1h2m3.5s".
    u = formatFraction(buf, w, u, 9);
    formatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      formatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        formatInteger(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

// Accepts an optional sign, then one or more number-and-unit pairs such as "1h30m" or ".5s". The
// magnitude is summed unsigned up to 2^63 so that the negative limit is reachable; the positive
// limit is one less.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto bad = [&](std::string_view what) {
    return fail(quoteClipped(orig) + " is not a duration: " + std::string(what));
  };
  // What was expected at the current place.
  auto expected = [&](std::string_view what) {
    return bad(fmt::format("expected {} at offset {}", what, orig.size() - s.size()));
  };
  auto invalid = [&] { return bad("out of range (292 years either way at most)"); };
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return expected("a number");
  auto isDigitByte = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    const std::string_view number = s;
    if (!(s[0] == '.' || isDigitByte(s[0]))) return expected("a number");
    // The integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigitByte(s[i]); ++i) {
      // The bound is checked before multiplying, so v never wraps and never exceeds 2^63.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what 63 bits hold only lose precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      // Digits are kept while f fits; later digits are still consumed but ignored, and scale stays
      // 10 to the power of the digits kept.
      for (; i < s.size() && isDigitByte(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) {
      // Rewinding s makes the reported offset point at the start of the bad number, for example at
      // the '.' of ".s".
      s = number;
      return expected("a number");
    }
    // The unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !isDigitByte(s[i])) ++i;
    if (i == 0) return expected("a unit (ns, us, ms, s, m or h)");
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000;
    } else if (unitText == "m") {
      unit = 60ULL * 1000000000;
    } else if (unitText == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return bad(fmt::format("unknown unit {} at offset {}", quoteClipped(unitText),
                             orig.size() - s.size() - unitText.size()));
    }
    // The limit is checked before multiplying to avoid wrapping.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction adds f times unit over scale, computed in double and truncated. For "1.5h", v
      // = 3600e9 and f = 5 with scale 10 adds 1800e9, giving 5400e9 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (negative) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(-total));
  }
  // A positive result must stay below 2^63, while a negative one may reach it.
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

// ---------------------------------------------------------------------------------------
// RFC 3339

namespace {

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

std::string formatTime(Time t, Zone zone, bool nano) {
  using namespace std::chrono;
  // The zero time prints this fixed text in every zone.
  if (t == kZeroTime) return std::string(kZeroTimeText);
  // floor, not truncation, so a time before the epoch still gets whole seconds and a nanosecond
  // part of at least zero.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  long offset = 0;
  if (zone == Zone::Local) {
    std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
    std::tm tm{};
    // tm_gmtoff holds the local offset east of UTC in seconds. If localtime_r fails, the offset
    // stays 0 and the output is in UTC.
    if (localtime_r(&tt, &tm) != nullptr) offset = tm.tm_gmtoff;
  }
  // Shifts to local wall-clock seconds before splitting into a calendar day and a time of day.
  auto local = secs + seconds(offset);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{local - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nano && nanos != 0) {
    // Padding to nine digits and then dropping trailing zeros turns 120000000 into ".12".
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // Only whole minutes of the offset are printed. For example, -19800 seconds is -330 minutes,
  // which prints as "-05:30".
  long minutes = offset / 60;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

// "<value> is not an RFC 3339 time: <what>".
Error timeError(std::string_view value, std::string_view what) {
  return Error::New(quoteClipped(value) + " is not an RFC 3339 time: " + std::string(what));
}

// What the layout has at the place where rest starts and the value does not.
Error timeExpected(std::string_view value, std::string_view rest, std::string_view what) {
  return timeError(value,
                   fmt::format("expected {} at offset {}", what, value.size() - rest.size()));
}

// Produces messages of the form "<field> <n> at offset <at> is out of range (<range>)".
Error timeRange(std::string_view value, std::string_view field, int n, std::size_t at,
                std::string_view range) {
  return timeError(value,
                   fmt::format("{} {} at offset {} is out of range ({})", field, n, at, range));
}

bool digitAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// One or two digits (exactly two when fixed); false when they are not there.
bool getNumber(std::string_view& s, bool fixed, int& out) {
  // s advances only on success. Unfixed input "7:" yields 7 and consumes one byte, while fixed
  // input rejects it.
  if (!digitAt(s, 0)) return false;
  if (!digitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

}  // namespace

std::string formatRFC3339(Time t, Zone zone) { return formatTime(t, zone, false); }
std::string formatRFC3339Nano(Time t, Zone zone) { return formatTime(t, zone, true); }

// Accepts YYYY-MM-DDTHH:MM:SS with an optional fraction after '.' or ',', then Z or ±hh:mm. Every
// failure names the byte offset of the problem.
Result<Time> parseRFC3339(std::string_view value) {
  using namespace std::chrono;
  std::string_view v = value;
  auto offset = [&](std::string_view rest) { return value.size() - rest.size(); };
  auto literal = [&](char c) { return !v.empty() && v[0] == c; };
  if (v.size() < 4 || !digitAt(v, 0) || !digitAt(v, 1) || !digitAt(v, 2) || !digitAt(v, 3)) {
    return fail(timeExpected(value, v, "a four-digit year"));
  }
  int year = std::stoi(std::string(v.substr(0, 4)));
  v.remove_prefix(4);
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::size_t dayAt = 0;
  struct Element {
    char sep;               // the literal in front
    std::string_view name;  // what the element is, for messages
    bool fixed;             // exactly two digits (else one or two)
    int* out;
    int min;
    int max;
    std::string_view range;  // min to max, for messages
  };
  const Element elements[] = {
      {'-', "month", true, &month, 1, 12, "1 to 12"},
      {'-', "day", true, &day, 0, 99, ""},  // checked against the month below
      {'T', "hour", false, &hour, 0, 23, "0 to 23"},
      {':', "minute", true, &minute, 0, 59, "0 to 59"},
      {':', "second", true, &second, 0, 59, "0 to 59"},
  };
  for (const Element& e : elements) {
    if (!literal(e.sep)) {
      return fail(timeExpected(value, v, fmt::format("'{}' before the {}", e.sep, e.name)));
    }
    v.remove_prefix(1);
    std::string_view hold = v;
    if (!getNumber(v, e.fixed, *e.out)) {
      const std::string what = (e.fixed ? "a two-digit " : "the ") + std::string(e.name);
      return fail(timeExpected(value, hold, what));
    }
    // The day's offset is kept for the later calendar check.
    if (e.out == &day) dayAt = offset(hold);
    if (*e.out < e.min || *e.out > e.max) {
      return fail(timeRange(value, e.name, *e.out, offset(hold), e.range));
    }
  }
  std::int64_t nanos = 0;
  // A fraction needs at least one digit after its separator; otherwise the '.' falls through to
  // the zone check and fails there.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && digitAt(v, 1)) {
    std::size_t n = 1;
    // The first nine digits are weighted from 10^8 down to 1, and further digits are read but
    // ignored. For example, ".5" gives 500000000 ns.
    std::int64_t scale = 100000000;
    for (; digitAt(v, n); ++n) {
      if (scale > 0) {
        nanos += (v[n] - '0') * scale;
        scale /= 10;
      }
    }
    v.remove_prefix(n);
  }
  long zoneOffset = 0;
  std::string_view hold = v;
  constexpr std::string_view kZone = "'Z' or a zone offset such as +07:00";
  if (literal('Z')) {
    v.remove_prefix(1);
  } else {
    // A numeric offset needs six bytes with ':' in the fourth. The sign is checked together with
    // the digits, so a bad sign gets the same message.
    if (v.size() < 6 || v[3] != ':') return fail(timeExpected(value, hold, kZone));
    std::string_view hh = v.substr(1, 2);
    std::string_view mm = v.substr(4, 2);
    int offHour = 0;
    int offMinute = 0;
    if (!getNumber(hh, true, offHour) || !getNumber(mm, true, offMinute) ||
        (v[0] != '+' && v[0] != '-')) {
      return fail(timeExpected(value, hold, kZone));
    }
    if (offHour > 24) {
      return fail(timeRange(value, "zone offset hour", offHour, offset(hold) + 1, "0 to 24"));
    }
    if (offMinute > 60) {
      return fail(timeRange(value, "zone offset minute", offMinute, offset(hold) + 4, "0 to 60"));
    }
    // The offset is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    zoneOffset = (offHour * 60L + offMinute) * 60L;
    if (v[0] == '-') zoneOffset = -zoneOffset;
    v.remove_prefix(6);
  }
  if (!v.empty()) {
    return fail(timeError(value, fmt::format("unexpected {} at offset {} after the time",
                                             quoteClipped(v), offset(v))));
  }
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Day 0 passed the first check, and ymd.ok() rejects days the month lacks, such as 2023-02-29.
  if (day < 1 || !ymd.ok()) {
    return fail(timeRange(value, "day", day, dayAt, "no such day in the month"));
  }
  // Seconds since 1970 fit easily in 64 bits for four-digit years; the nanosecond count
  // of Time does not, so the range is checked before converting.
  std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                      hour * 3600 + minute * 60 + second - zoneOffset;
  if (secs == -62135596800 && nanos == 0) return kZeroTime;
  // One second is kept in reserve so that secs times 10^9 plus up to 999999999 ns still fits in
  // int64.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) {
    return fail(timeRange(value, "year", year, 0, "the times held run from 1678 to 2262"));
  }
  return Time(duration_cast<Time::duration>(seconds(secs) + nanoseconds(nanos)));
}

// ---------------------------------------------------------------------------------------
// UTF-8 and UTF-16

DecodedRune decodeRune(std::string_view s) {
  // Empty input gives width 0. Every loop in this file calls this only with bytes left, so none
  // stalls.
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t r = 0;
  // Lead bytes C0 and C1, and F5 and above, are never accepted. Together with the narrowed
  // second-byte bounds for E0, ED, F0 and F4, this rejects overlong forms, surrogates and runes
  // beyond U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // A truncated or bad sequence reports width 1, so the caller resynchronises at the next byte.
  if (s.size() < need + 1) return {kRuneError, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kRuneError, 1};
    // Each continuation byte adds six bits. For E2 82 AC: 2, then 0x82, then 0x20AC, with width 3.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

void appendRune(std::string& out, char32_t r) {
  // Encodes in 1 to 4 bytes according to the rune's size; invalid runes are encoded as kRuneError.
  if (!validRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string encodeRune(char32_t r) {
  std::string out;
  appendRune(out, r);
  return out;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    // Any undecodable byte makes the whole string invalid; an empty string is valid.
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

void appendValidUTF8(std::string& out, std::string_view s) {
  // Each maximal run of good bytes is copied in one append.
  std::size_t start = 0;  // the run of good bytes not yet copied
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    // Each bad byte is replaced separately by a fixed three-byte sequence. For example, "a\xFFb"
    // keeps a and b around one replacement.
    if (d.rune == kRuneError && d.width == 1) {
      out.append(s.substr(start, i - start));
      out += "\xEF\xBF\xBD";
      start = i + 1;
    }
    i += d.width;
  }
  out.append(s.substr(start));
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendValidUTF8(out, s);
  return out;
}

std::string fromUTF16(std::u16string_view units) {
  std::string out;
  // Each unit yields at least one byte, so this is only a lower bound.
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // Only a high surrogate directly followed by a low one forms a pair. D83D DE00 gives 0x10000 +
    // 0xF400 + 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      appendRune(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
      continue;
    }
    // A lone surrogate of either kind becomes kRuneError.
    appendRune(out, isSurrogate(u) ? kRuneError : u);
  }
  return out;
}

std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  // No rune takes more UTF-16 units than UTF-8 bytes, so s.size() is an upper bound.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s.substr(i));
    i += d.width;
    // Runes from 0x10000 up are split into a high and a low surrogate, the reverse of fromUTF16.
    if (d.rune >= 0x10000) {
      char32_t v = d.rune - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.rune);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Rune classes and case

bool isPrint(char32_t r) {
  // ASCII is answered directly; the tables are searched only from 0x80 up.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return inRanges(unicode::kPrintRanges, unicode::kPrintRangesSize, r);
}

bool isLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return inRanges(unicode::kLetterRanges, unicode::kLetterRangesSize, r);
}

bool isDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inRanges(unicode::kDigitRanges, unicode::kDigitRangesSize, r);
}

// Has no ASCII fast path; every rune goes through the table search.
bool isMark(char32_t r) { return inRanges(unicode::kMarkRanges, unicode::kMarkRangesSize, r); }

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Besides the listed runes, the block from 0x2000 to 0x200A counts as space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return mapCase(unicode::kLowerRuns, unicode::kLowerRunsSize, r);
}

char32_t toUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return mapCase(unicode::kUpperRuns, unicode::kUpperRunsSize, r);
}

// The orbit table is sorted by from. A rune found there maps to its listed partner. Otherwise it
// maps to its lowercase form if that differs, else to its uppercase form, and a rune without case
// maps to itself. Values above kMaxRune are returned unchanged.
char32_t simpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  const unicode::FoldPair* end = unicode::kCaseOrbit + unicode::kCaseOrbitSize;
  const unicode::FoldPair* it =
      std::lower_bound(unicode::kCaseOrbit, end, r,
                       [](const unicode::FoldPair& p, char32_t v) { return p.from < v; });
  if (it != end && it->from == r) return it->to;
  // Otherwise the orbit is r with its lower- or upper-case form.
  char32_t l = toLower(r);
  if (l != r) return l;
  return toUpper(r);
}

namespace {

// Maps every rune with caseOf; pure ASCII text byte by byte from the range [from, from+25]
// by adding delta.
template <class CaseOf>
std::string mapCaseText(std::string_view s, char from, int delta, CaseOf caseOf) {
  // Any byte of 0x80 or more sends the whole string through decoding. There, an undecodable byte
  // becomes the encoded case mapping of kRuneError.
  if (std::any_of(s.begin(), s.end(),
                  [](char c) { return static_cast<std::uint8_t>(c) >= 0x80; })) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      DecodedRune d = decodeRune(s.substr(i));
      appendRune(out, caseOf(d.rune));
      i += d.width;
    }
    return out;
  }
  std::string out(s);
  for (char& c : out) {
    // The ASCII path shifts only the 26 bytes from 'A' or 'a' by ±32.
    if (c >= from && c <= from + 25) c = static_cast<char>(c + delta);
  }
  return out;
}

}  // namespace

std::string toLowerUnicode(std::string_view s) { return mapCaseText(s, 'A', 32, toLower); }
std::string toUpperUnicode(std::string_view s) { return mapCaseText(s, 'a', -32, toUpper); }

std::string_view trimSpaceUnicode(std::string_view s) {
  // Returns a view into s, so the result must not outlive the text.
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = decodeRune(s.substr(start));
    if (!isSpace(d.rune)) break;
    start += d.width;
  }
  std::size_t stop = s.size();
  while (stop > start) {
    // Step back to the start of the last rune: at most three continuation bytes.
    std::size_t begin = stop - 1;
    // Steps back over at most three continuation bytes, never past start. For a trailing E3 80 80,
    // begin stops on E3.
    while (begin > start && stop - begin < 4 &&
           (static_cast<std::uint8_t>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    DecodedRune d = decodeRune(s.substr(begin, stop - begin));
    // The slice must decode to exactly its own length; otherwise the last bytes are not one whole
    // rune.
    if (d.width != stop - begin) {
      break;  // the last byte is not the end of a valid rune: not space
    }
    if (!isSpace(d.rune)) break;
    stop = begin;
  }
  return s.substr(start, stop - start);
}

// Splits on runs of space runes and returns views into s. Empty or all-space input gives an empty
// vector.
std::vector<std::string_view> fieldsUnicode(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune r = decodeRune(s.substr(i));
    if (isSpace(r.rune)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A to Z are folded; every other byte, including non-ASCII ones, must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool equalFoldUnicode(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune da = decodeRune(a.substr(i));
    DecodedRune db = decodeRune(b.substr(j));
    i += da.width;
    j += db.width;
    char32_t sr = da.rune;
    char32_t tr = db.rune;
    if (sr == tr) continue;
    // Ordering the pair puts the smaller rune in sr, the starting point of the upward walk.
    if (tr < sr) std::swap(sr, tr);
    if (tr < 0x80) {
      // When both runes are ASCII, only an upper- and lowercase letter pair matches.
      if ('A' <= sr && sr <= 'Z' && tr == sr + 'a' - 'A') continue;
      return false;
    }
    // Walk sr's orbit upwards until tr or a wrap below it.
    char32_t r = simpleFold(sr);
    while (r != sr && r < tr) r = simpleFold(r);
    if (r == tr) continue;
    return false;
  }
  // Both strings must be used up, so "ab" does not match "abc".
  return i == a.size() && j == b.size();
}

std::string oneLine(std::string_view text) {
  std::string joined;
  // Works byte by byte, which is sound here because '\r' and '\n' never occur inside a multibyte
  // sequence.
  for (char c : trimSpaceUnicode(text)) {
    if (c == '\r') continue;
    if (c == '\n') {
      joined += " | ";
    } else {
      joined += c;
    }
  }
  std::string out;
  std::string_view rest = joined;
  bool inSpace = false;
  // Each run of space runes becomes one ASCII space, so "a\r\n  b" becomes "a |   b" and then "a |
  // b". Other runes, undecodable bytes included, are copied as their original bytes.
  while (!rest.empty()) {
    auto [r, width] = decodeRune(rest);
    if (isSpace(r)) {
      if (!inSpace) out += ' ';
      inSpace = true;
    } else {
      out.append(rest.substr(0, width));
      inSpace = false;
    }
    rest.remove_prefix(width);
  }
  return out;
}

std::string cut(std::string text, size_t max) {
  // max counts bytes, not runes, and the ellipsis is added after the max bytes.
  if (text.size() <= max) return text;
  text.resize(max);
  text += "…";
  return text;
}

}  // namespace orvo::base
