// The JSON rules of the whole program, in one place.
//
// Reading a record (profile files, control-method parameters, journals, state files):
// - keys match fields without regard to case (simple Unicode case folding, so the Kelvin
//   sign matches "k"); keys that name no field are ignored; when a key occurs twice (or in
//   two spellings) the later value wins; an absent key leaves the field as it was, which
//   is how a file is laid over defaults;
// - null sets a list, a map, an optional value or a raw value to absent and leaves every
//   other field as it was;
// - a value of the wrong JSON type (a text where a number belongs, a number with a
//   fraction or out of range for an integer field) fails the whole document with
//     proxies[2].port: expected a whole number, got a string
//   (the keys as the text spells them and the list positions, from the top down; what the
//   field takes; what the text holds there); reading goes on after such a failure, so
//   fields after it are still filled, and the failure that comes first in the text is
//   reported;
// - invalid UTF-8 in texts becomes U+FFFD, one per bad byte; lone \u surrogates become
//   U+FFFD;
// - syntax errors say what was wrong, where in the value and at which byte offset:
//     options.mode: expected a value, got 'o' at offset 61
//     proxies[0]: the text ends too soon at offset 40
//   (the place as the type errors name it, left out at the top level); the offset, plus
//   one, is also the SyntaxError payload.
//
// Writing: fields in declared order; fields marked kOmitEmpty are left out when false, 0,
// "", an empty or absent list or map, or absent (kOmitZero also leaves out the zero time,
// which kOmitEmpty writes as Go does); "<", ">", "&", U+2028 and U+2029 inside
// texts are written as \u003c \u003e \u0026 \u2028 \u2029; line feed, carriage return and
// tab as \n \r \t, other control characters as \u00XX; invalid UTF-8 as \ufffd; floats
// in their shortest form (exponent form below 1e-6 and from 1e21 on: "1e-7", "1e+21");
// compact or indented by two spaces per level, with empty arrays and objects as [] and {}.
//
// The parser is our own (not a wrapper of a general library) because the rules need what
// such libraries do not give together: byte offsets of every value (raw values are kept
// byte for byte, syntax errors name their offset and place), numbers kept as written, the
// error texts above and the replacement of invalid UTF-8.
//
// A record opts in with one function beside its type, found by argument-dependent lookup;
// the same list of fields serves reading and writing:
//
//   template <class F>
//   void jsonFields(F& f, Proxy& p) {
//     f.name("model.Proxy");                // the record's name
//     f("id", p.ID);
//     f("label", p.Label, json::kOmitEmpty);
//     f("tls", p.TLS, json::kOmitEmpty);    // std::optional<TLS>: absent when null
//   }
//
//   Proxy p = defaults();
//   Status st = json::decode(text, p);
//   Result<std::string> out = json::encode(p, json::Style::Indented);
//
// jsonFields must only hand the fields to f (the writer passes a const record through it
// unchanged). Field names must differ by more than letter case. An embedded record's
// fields are added by calling its jsonFields from the outer one. name() takes the
// package-qualified name ("model.Proxy"). Messages say what a field takes in words: "a
// string", "true or false", "a whole number" (with its range when a number is out of
// it), "a number", "an array of strings", "an object". A list that is read replaces the whole list,
// each item starting from its type's zero value; a map that is read keeps the entries the text does
// not name; an optional record that is present is read over what it held. Field types: std::string,
// bool, integers, float and double, std::vector, std::optional, std::map<std::string, T>, RawJSON,
// Value, Time (RFC 3339 text with nanoseconds, local offset unless kUtc; kZeroTime as
// "0001-01-01T00:00:00Z"), records, and any type with its own read(Reader&, const Value&, T&),
// write(Writer&, const T&, unsigned flags) and isEmpty(const T&) found by argument-dependent
// lookup.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"

namespace orvo::base::json {

// ---------------------------------------------------------------------------------------
// Parsed values

// The byte offset at which a syntax error was found (one past the offending byte, or the
// length of the input when it ended too soon), carried by syntax errors.
struct SyntaxError : ErrorPayload {
  std::size_t offset;
  explicit SyntaxError(std::size_t o) : offset(o) {}
};

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Member;

// One parsed JSON value. Objects keep their members in the order of the text, each key
// once: a repeated key keeps only its last value, at the place of its last occurrence.
// Offsets refer to the text the value was parsed from. Copying, destroying and writing a
// value take a bounded amount of stack however deeply it nests (hostile input may nest
// 10000 levels).
class Value {
 public:
  Value() = default;  // null
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  // Bool: the value; any other kind: false.
  bool boolean() const { return bool_; }
  // String: the text, invalid UTF-8 replaced; Number: the literal as written; else empty.
  const std::string& text() const { return text_; }
  // Array: the items; else empty.
  const std::vector<Value>& items() const { return items_; }
  // Object: the members; else empty.
  const std::vector<Member>& members() const { return members_; }
  // The member with exactly this key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const;

  // Where the value starts and ends in the text it was parsed from.
  std::size_t offset() const { return begin_; }
  std::size_t endOffset() const { return end_; }
  // The value's own bytes in source, which must be the text it was parsed from.
  std::string_view raw(std::string_view source) const;

 private:
  friend class Builder;
  // Moves the children of v (and of nothing below them) onto pending.
  static void detachChildren(Value& v, std::vector<Value>& pending);
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;  // invalid UTF-8 replaced
  Value value;
};

// The whole text as one JSON value, with white space around it allowed. Errors are
// syntax errors: "the text ends too soon at offset N", "the text holds no value" for text
// that is empty or white space, "expected the end of the text after the value, got 'x' at
// offset N", "more than 10000 nested arrays and objects at offset N", and the other
// "expected ..., got 'x' at offset N" forms.
Result<Value> parse(std::string_view text);

// The first JSON value of text; what follows it is not examined. end is the offset just
// past the value. Text that ends inside the value fails with the message of parse() that
// is ErrUnexpectedEOF(); text with nothing but white space with "the text holds no value",
// which is ErrEOF(); neither carries SyntaxError. Other errors as parse().
struct Prefix {
  Value value;
  std::size_t end = 0;
};
Result<Prefix> parseFirst(std::string_view text);

// The member names of the object that text begins with (white space before it allowed), in
// the order of the text, decoded like keys. Each member's value is scanned in full but not
// built, so this costs no memory beyond the names. Reading stops where the object ends or at
// the first syntax error, kept in error (the names read before it stay); what follows the
// object is not examined. nullopt when text does not begin with "{".
struct ObjectKeys {
  std::vector<std::string> keys;
  Error error;  // null when the object was read to its end
};
std::optional<ObjectKeys> scanObjectKeys(std::string_view text);

// ---------------------------------------------------------------------------------------
// Writing

enum class Style {
  Compact,   // no white space
  Indented,  // two spaces per level, ": " after keys, no final line feed
};

// Builds JSON text token by token with the writing rules above. The caller keeps the
// nesting balanced; the writer adds commas, indentation and escapes. Failures (a float
// that is not finite, a raw value that is not JSON) are kept as error(), the first one
// wins; the text is then not to be used.
class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // The key of the next member of the current object.
  Writer& key(std::string_view k);

  Writer& str(std::string_view s);
  Writer& boolean(bool b);
  Writer& integer(std::int64_t v);
  Writer& uinteger(std::uint64_t v);
  Writer& number(double v);
  Writer& number(float v);
  Writer& null();
  // A JSON text written in place, compacted (or indented with the rest) and with the
  // text escapes above applied inside its strings; empty text writes null. Text that is
  // not one JSON value fails with "the raw value is not valid JSON: " and the syntax
  // error.
  Writer& raw(std::string_view json);
  // A parsed value; its numbers are written as they were read.
  Writer& value(const Value& v);

  const Error& error() const { return error_; }
  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

  // Records a failure (the first one wins).
  void setError(Error err);

 private:
  friend class RawEmitter;
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline(std::size_t depth);
  void appendEscaped(std::string_view s);
  template <class F>
  void appendFloat(F v);

  struct Level {
    bool object;
    bool empty;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
  Error error_;
};

// ---------------------------------------------------------------------------------------
// Records

// Field flags.
inline constexpr unsigned kOmitEmpty = 1;  // left out when empty (see isEmpty)
inline constexpr unsigned kUtc = 2;        // times written in UTC instead of local time
inline constexpr unsigned kOmitZero = 4;   // left out when zero: a time when kZeroTime,
                                           // any other type as with kOmitEmpty

// A JSON value kept as the exact bytes it had in the input (the control channel's "id"
// and "params"). Reading stores the value's bytes unchanged (null included, as "null");
// writing puts it in compacted, with the text escapes applied. Empty means absent and is
// written as null.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// Reading state of one document: the source text, where reading is (innermost record,
// keys from the top), and the first failure. Custom read() functions report through it.
class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  std::string_view source() const { return source_; }
  // A value of the wrong JSON kind for a field that takes `expected` ("a string", "an
  // array of whole numbers"): "path: expected a string, got a number".
  void mismatch(const Value& v, std::string_view expected);
  // A value of the right kind that the field cannot take: "path: expected <expected>, got
  // <got>" (got: the value as the text has it, or what is wrong with it).
  void unexpected(const Value& v, std::string_view expected, std::string_view got);
  // Any other failure at v; the path is put before its message.
  void fail(const Value& v, Error err);
  Status status() const;

  // Where reading is, for readers of containers: an object's key as the text spells it (a
  // view into the parsed value, which outlives the read), or a list's position.
  void enterKey(std::string_view key) { path_.push_back({key, 0, false}); }
  void enterIndex(std::size_t i) { path_.push_back({{}, i, true}); }
  void leave() { path_.pop_back(); }

 private:
  struct step {
    std::string_view key;
    std::size_t index;
    bool isIndex;
  };
  // "proxies[2].port: " (nothing at the top).
  std::string where() const;
  void report(const Value& v, std::string message);

  std::string_view source_;
  std::vector<step> path_;
  Error error_;
  std::size_t errorOffset_ = 0;
};

namespace detail {

// Tells a record type by its jsonFields.
struct NameProbe {
  void name(std::string_view /*n*/) {}
  template <class T>
  void operator()(std::string_view /*key*/, T& /*field*/, unsigned /*flags*/ = 0) {}
};

bool keyMatches(std::string_view key, std::string_view field);
void readString(Reader& r, const Value& v, std::string& out);
void readBool(Reader& r, const Value& v, bool& out);
// Reads an integer literal into out within [min, max]; false after reporting a failure.
bool readSigned(Reader& r, const Value& v, std::int64_t min, std::int64_t max, std::int64_t& out);
bool readUnsigned(Reader& r, const Value& v, std::uint64_t max, std::uint64_t& out);
bool readDouble(Reader& r, const Value& v, bool is32, double& out);
void readTime(Reader& r, const Value& v, Time& out);

}  // namespace detail

// A record type: one with jsonFields found by argument-dependent lookup.
template <class T>
concept Record = requires(detail::NameProbe& f, T& r) {
  jsonFields(f, r);
};

// What messages say a field of type T takes: "a string", "an array of whole numbers",
// "an object" (a record or a map); its plural for a list of them.
template <class T>
std::string expected();

namespace detail {

template <class T>
struct Expect {
  static std::string one() { return Record<T> ? "an object" : "a value"; }
  static std::string many() { return Record<T> ? "objects" : "values"; }
};
template <>
struct Expect<std::string> {
  static std::string one() { return "a string"; }
  static std::string many() { return "strings"; }
};
template <>
struct Expect<bool> {
  static std::string one() { return "true or false"; }
  static std::string many() { return "true or false values"; }
};
template <std::integral T>
requires(!std::same_as<T, bool>) struct Expect<T> {
  static std::string one() { return "a whole number"; }
  static std::string many() { return "whole numbers"; }
};
template <std::floating_point T>
struct Expect<T> {
  static std::string one() { return "a number"; }
  static std::string many() { return "numbers"; }
};
template <class T>
struct Expect<std::vector<T>> {
  static std::string one() { return "an array of " + Expect<T>::many(); }
  static std::string many() { return "arrays"; }
};
template <class T>
struct Expect<std::optional<T>> {
  static std::string one() { return Expect<T>::one(); }
  static std::string many() { return Expect<T>::many(); }
};
template <class T>
struct Expect<std::map<std::string, T>> {
  static std::string one() { return "an object of " + Expect<T>::many(); }
  static std::string many() { return "objects"; }
};
template <>
struct Expect<Time> {
  static std::string one() { return "a time such as \"2006-01-02T15:04:05Z\""; }
  static std::string many() { return "times"; }
};

}  // namespace detail

template <class T>
std::string expected() {
  return detail::Expect<T>::one();
}

// ---- read(): one value into one field, by field type.

inline void read(Reader& r, const Value& v, std::string& out) { detail::readString(r, v, out); }
inline void read(Reader& r, const Value& v, bool& out) { detail::readBool(r, v, out); }

template <std::integral T>
requires(!std::same_as<T, bool>) void read(Reader& r, const Value& v, T& out) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t n = 0;
    if (detail::readSigned(r, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n)) {
      out = static_cast<T>(n);
    }
  } else {
    std::uint64_t n = 0;
    if (detail::readUnsigned(r, v, std::numeric_limits<T>::max(), n)) {
      out = static_cast<T>(n);
    }
  }
}

template <std::floating_point T>
void read(Reader& r, const Value& v, T& out) {
  double d = 0;
  if (detail::readDouble(r, v, sizeof(T) == 4, d)) out = static_cast<T>(d);
}

inline void read(Reader& r, const Value& v, Time& out) { detail::readTime(r, v, out); }

inline void read(Reader& r, const Value& v, RawJSON& out) {
  out.text = std::string(v.raw(r.source()));
}

inline void read(Reader& /*r*/, const Value& v, Value& out) { out = v; }

template <class T>
void read(Reader& r, const Value& v, std::vector<T>& out) {
  if (v.isNull()) {
    out.clear();
    return;
  }
  if (v.kind() != Kind::Array) {
    r.mismatch(v, expected<std::vector<T>>());
    return;
  }
  // A list replaces the whole list: every item starts from its type's zero value.
  out.clear();
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T elem{};
    r.enterIndex(out.size());
    read(r, item, elem);
    r.leave();
    out.push_back(std::move(elem));
  }
}

template <class T>
void read(Reader& r, const Value& v, std::optional<T>& out) {
  if (v.isNull()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  read(r, v, *out);
}

template <class T>
void read(Reader& r, const Value& v, std::map<std::string, T>& out) {
  if (v.isNull()) {
    out.clear();
    return;
  }
  if (v.kind() != Kind::Object) {
    r.mismatch(v, expected<std::map<std::string, T>>());
    return;
  }
  for (const Member& m : v.members()) {
    T elem{};
    r.enterKey(m.key);
    read(r, m.value, elem);
    r.leave();
    out[m.key] = std::move(elem);
  }
}

// Hands the members of one object to the fields of a record (see jsonFields above).
class FieldReader {
 public:
  FieldReader(Reader& r, const Value& object) : r_(r), object_(object) {}
  FieldReader(const FieldReader&) = delete;
  FieldReader& operator=(const FieldReader&) = delete;

  void name(std::string_view /*n*/) {}

  template <class T>
  void operator()(std::string_view key, T& field, unsigned /*flags*/ = 0) {
    for (const Member& m : object_.members()) {
      if (!detail::keyMatches(m.key, key)) continue;
      r_.enterKey(m.key);
      read(r_, m.value, field);
      r_.leave();
    }
  }

 private:
  Reader& r_;
  const Value& object_;
};

template <Record T>
void read(Reader& r, const Value& v, T& out) {
  if (v.isNull()) return;
  if (v.kind() != Kind::Object) {
    r.mismatch(v, expected<T>());
    return;
  }
  FieldReader f(r, v);
  jsonFields(f, out);
}

// Reads a whole JSON text into out with the reading rules; a syntax error leaves out
// unchanged, a type error leaves the fields read so far.
template <class T>
Status decode(std::string_view text, T& out) {
  Result<Value> v = parse(text);
  if (!v) return fail(v.error());
  Reader r(text);
  read(r, *v, out);
  return r.status();
}

// Reads an already parsed value; source is the text it was parsed from (for raw values).
template <class T>
Status decodeValue(const Value& v, std::string_view source, T& out) {
  Reader r(source);
  read(r, v, out);
  return r.status();
}

// ---- isEmpty(): what kOmitEmpty leaves out.

inline bool isEmpty(const std::string& s) { return s.empty(); }
inline bool isEmpty(bool b) { return !b; }
template <class T>
requires std::is_arithmetic_v<T>
bool isEmpty(T v) { return v == 0; }
template <class T>
bool isEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::optional<T>& v) {
  return !v;
}
// An absent or empty list or map.
template <class T>
bool isEmpty(const std::optional<std::vector<T>>& v) {
  return !v || v->empty();
}
template <class T>
bool isEmpty(const std::optional<std::map<std::string, T>>& v) {
  return !v || v->empty();
}
template <class T>
bool isEmpty(const std::map<std::string, T>& m) {
  return m.empty();
}
inline bool isEmpty(const RawJSON& raw) { return raw.empty(); }
inline bool isEmpty(const Value& v) { return v.isNull(); }
// Times and records are never empty; use std::optional for a field that may be absent.
inline bool isEmpty(Time /*t*/) { return false; }
template <Record T>
bool isEmpty(const T& /*r*/) {
  return false;
}

// ---- isZero(): what kOmitZero leaves out.
template <class T>
bool isZero(const T& v) {
  return isEmpty(v);
}
inline bool isZero(Time t) { return t == kZeroTime; }

// ---- write(): one field's value, by type.

inline void write(Writer& w, const std::string& s, unsigned /*flags*/ = 0) { w.str(s); }
inline void write(Writer& w, bool b, unsigned /*flags*/ = 0) { w.boolean(b); }
template <std::integral T>
requires(!std::same_as<T, bool>) void write(Writer& w, T v, unsigned /*flags*/ = 0) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(v);
  } else {
    w.uinteger(v);
  }
}
template <std::floating_point T>
void write(Writer& w, T v, unsigned /*flags*/ = 0) {
  if constexpr (sizeof(T) == 4) {
    w.number(v);
  } else {
    w.number(static_cast<double>(v));
  }
}
inline void write(Writer& w, Time t, unsigned flags = 0) {
  w.str(formatRFC3339Nano(t, (flags & kUtc) != 0 ? Zone::Utc : Zone::Local));
}
inline void write(Writer& w, const RawJSON& raw, unsigned /*flags*/ = 0) { w.raw(raw.text); }
inline void write(Writer& w, const Value& v, unsigned /*flags*/ = 0) { w.value(v); }

template <class T>
void write(Writer& w, const std::vector<T>& v, unsigned flags = 0) {
  w.beginArray();
  for (const T& item : v) write(w, item, flags);
  w.endArray();
}
template <class T>
void write(Writer& w, const std::optional<T>& v, unsigned flags = 0) {
  if (!v) {
    w.null();
  } else {
    write(w, *v, flags);
  }
}
// Keys in byte order.
template <class T>
void write(Writer& w, const std::map<std::string, T>& m, unsigned flags = 0) {
  w.beginObject();
  for (const auto& [k, item] : m) {
    w.key(k);
    write(w, item, flags);
  }
  w.endObject();
}

// Writes the fields of a record in the order jsonFields gives them.
class FieldWriter {
 public:
  explicit FieldWriter(Writer& w) : w_(w) {}
  void name(std::string_view /*n*/) {}
  template <class T>
  void operator()(std::string_view key, const T& field, unsigned flags = 0) {
    if ((flags & kOmitEmpty) != 0 && isEmpty(field)) return;
    if ((flags & kOmitZero) != 0 && isZero(field)) return;
    w_.key(key);
    write(w_, field, flags);
  }

 private:
  Writer& w_;
};

template <Record T>
void write(Writer& w, const T& record, unsigned /*flags*/ = 0) {
  w.beginObject();
  FieldWriter f(w);
  // jsonFields takes the record by non-const reference for the reader's sake; the writer
  // only reads the fields.
  jsonFields(f, const_cast<T&>(record));
  w.endObject();
}

// The JSON text of v; fails only for values that have no JSON form (a float that is not
// finite, a raw value that is not JSON): "NaN has no JSON form".
template <class T>
Result<std::string> encode(const T& v, Style style = Style::Compact) {
  Writer w(style);
  write(w, v, 0);
  if (w.error()) return fail(w.error());
  return w.take();
}

}  // namespace orvo::base::json
