// Text rules shared by every module: quoting values for messages (%q), duration texts,
// RFC 3339 time stamps, UTF-8 and UTF-16 conversion, and the Unicode-aware case and
// space helpers that the rule matcher and the importers share.
//
// Every function here is pure and thread-safe. Texts are UTF-8 byte strings that may hold
// invalid sequences; each function says what it does with them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvo::base {

// ---------------------------------------------------------------------------------------
// Quoting

// The text in double quotes with backslash escapes, as %q prints it: \a \b \f \n \r \t \v
// \\ \" escapes; other control characters below U+0020 and U+007F as \xNN; printable runes
// (letters, marks, numbers, punctuation, symbols and the ASCII space) as they are; other
// runes as \uXXXX or, above U+FFFF, \UXXXXXXXX; each byte of an invalid UTF-8 sequence as
// \xNN. Hex digits are lower case.
std::string quote(std::string_view s);
// Appends quote(s) to out.
void appendQuoted(std::string& out, std::string_view s);
// quote() of at most the first n code points of s (n >= 1), followed by "…" outside the
// quotes when s is longer: outside input quoted in a message stays readable however long.
std::string quoteClipped(std::string_view s, size_t n = 200);

// One rune in single quotes with the same escapes ('\'' instead of '"' is escaped); an
// invalid rune (a surrogate or above U+10FFFF) prints as U+FFFD.
std::string quoteRune(char32_t r);

// ---------------------------------------------------------------------------------------
// Durations

// "1h2m3.5s", "1m0s", "2s", "5ms", "1.5µs", "1ns", "0s", "-2s": hours, minutes and seconds
// (with a fraction of up to nine digits, trailing zeros dropped) from one second up; below
// one second a single unit (ns, µs or ms) with a fraction.
std::string durationText(std::chrono::nanoseconds d);

// Reads a duration text: an optional sign and one or more decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs" (U+00B5 or U+03BC), "ms", "s", "m", "h"),
// such as "300ms", "-1.5h" or "2h45m"; "0" alone is zero. Failures say what was wrong
// and at which byte offset:
//   "x" is not a duration: expected a number at offset 0
//   "1" is not a duration: expected a unit (ns, us, ms, s, m or h) at offset 1
//   "1x" is not a duration: unknown unit "x" at offset 1
//   "3000000h" is not a duration: out of range (292 years either way at most)
// (the last for a value beyond the signed 64-bit nanosecond range).
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// ---------------------------------------------------------------------------------------
// RFC 3339 time stamps

using Time = std::chrono::system_clock::time_point;

// The zero time: the first instant of year 1, UTC. A system_clock time point cannot hold
// that instant (it covers the years 1678 to 2262), so this value stands for it: the
// formatters print it as "0001-01-01T00:00:00Z" and parseRFC3339 gives it back for that
// text. Records use it for "no time yet".
inline constexpr Time kZeroTime = Time::min();

enum class Zone {
  Utc,    // "Z"
  Local,  // the local offset at that instant ("+02:00"), "Z" where it is zero
};

// "2006-01-02T15:04:05Z" or "2006-01-02T15:04:05+02:00": whole seconds (the fraction is
// cut off).
std::string formatRFC3339(Time t, Zone zone = Zone::Utc);
// The same with the fraction of the second, up to nine digits, trailing zeros dropped:
// "2006-01-02T15:04:05.5Z"; the form time values take in JSON.
std::string formatRFC3339Nano(Time t, Zone zone = Zone::Utc);

// Reads "2006-01-02T15:04:05Z" or with an offset "+hh:mm"/"-hh:mm", with an optional
// fraction of the second ("." or "," and any number of digits; nanoseconds kept). Failures
// say what was wrong and at which byte offset, after `"<text>" is not an RFC 3339 time: `:
//   expected a two-digit month at offset 5
//   month 13 at offset 5 is out of range (1 to 12)
//   unexpected "junk" at offset 20 after the time
// An instant outside the range of Time fails with "year N at offset 0 is out of range
// (...)"; the zero time text gives kZeroTime.
Result<Time> parseRFC3339(std::string_view s);

// ---------------------------------------------------------------------------------------
// UTF-8 and UTF-16

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes used; 0 only for empty input
};

// The first rune of s. An invalid sequence (bad lead or continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short) gives U+FFFD with width 1; empty input gives
// U+FFFD with width 0.
DecodedRune decodeRune(std::string_view s);
// Appends the UTF-8 form of r; a surrogate or a value beyond U+10FFFF appends U+FFFD.
void appendRune(std::string& out, char32_t r);
std::string encodeRune(char32_t r);
bool validUTF8(std::string_view s);
// Every byte that is not part of a valid sequence becomes U+FFFD (one replacement per
// byte, as the JSON reader does).
std::string toValidUTF8(std::string_view s);
// Appends toValidUTF8(s) to out.
void appendValidUTF8(std::string& out, std::string_view s);

// UTF-16 code units to UTF-8: surrogate pairs are joined, an unpaired surrogate becomes
// U+FFFD.
std::string fromUTF16(std::u16string_view units);
// UTF-8 to UTF-16 code units; each invalid byte becomes U+FFFD.
std::u16string toUTF16(std::string_view s);

// ---------------------------------------------------------------------------------------
// Rune classes and case (Unicode 15.0)

// Letters, marks, numbers, punctuation, symbols and U+0020: runes that quote() keeps.
bool isPrint(char32_t r);
bool isLetter(char32_t r);  // general category L
bool isDigit(char32_t r);   // general category Nd
bool isMark(char32_t r);    // general category M
// White space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t r);

// Simple (one-to-one) case mappings; runes without a mapping map to themselves.
char32_t toLower(char32_t r);
char32_t toUpper(char32_t r);
// The next rune of r's case-fold orbit (k -> U+212A KELVIN SIGN -> K -> k, a -> A -> a);
// r itself when it has no other case.
char32_t simpleFold(char32_t r);

// Every rune lowered by toLower; text that is pure ASCII is lowered byte by byte and
// otherwise each invalid byte becomes U+FFFD.
std::string toLowerUnicode(std::string_view s);
// The same with toUpper.
std::string toUpperUnicode(std::string_view s);
// s without leading and trailing white space (isSpace); invalid bytes are not space.
std::string_view trimSpaceUnicode(std::string_view s);
// The pieces of s between runs of white space (isSpace), in order; none for a text of white
// space only. Invalid bytes are not space.
std::vector<std::string_view> fieldsUnicode(std::string_view s);
// Whether a and b are equal under simple Unicode case folding ("Straße" and "STRAẞE",
// "k" and the Kelvin sign); invalid bytes compare as U+FFFD.
bool equalFoldUnicode(std::string_view a, std::string_view b);
// Whether a and b are equal when ASCII letters are folded to lower case (other bytes compare
// as they are).
bool equalFoldASCII(std::string_view a, std::string_view b);

// Trimmed, carriage returns removed, line feeds as " | ", runs of white space as one blank.
std::string oneLine(std::string_view text);
// The first max bytes and "…" when the text is longer; the cut may split a character.
std::string cut(std::string text, size_t max);

}  // namespace orvo::base
