#include "base/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace orvo::base::json {

namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr std::size_t kPlaceDepth = 32;  // levels a syntax error's place names
constexpr char kHex[] = "0123456789abcdef";

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigitByte(char c) { return c >= '0' && c <= '9'; }
bool isHexByte(char c) {
  return isDigitByte(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte as syntax errors show it: in single quotes with the escapes of quote(), the byte
// read as the rune of the same number.
std::string quoteChar(char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string q = quote(encodeRune(static_cast<std::uint8_t>(c)));
  // Swap the double quotes for single ones in place (the concatenation form trips a false
  // -Wrestrict in g++ 12 at -O3).
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// The text of a scanned string literal (quotes included in span), decoded.
std::string unquote(std::string_view span, bool simple);

enum class Mode {
  Whole,  // the whole text is one value
  First,  // the first value of the text
};

// Walks one JSON value and reports its tokens with their byte spans to a handler:
//   beginObject(offset) endObject(endOffset) beginArray(offset) endArray(endOffset)
//   key(begin, end, simple) string(begin, end, simple) number(begin, end)
//   literal(kind, value, begin, end)
// Spans of keys and strings include the quotes; simple means the text between them needs
// no decoding (no escapes, ASCII only). The nesting is tracked on an explicit stack, which
// also gives a syntax error the place it happened in ("a.b[2]: ...").
template <class Handler>
class Scanner {
 public:
  Scanner(std::string_view s, Handler& h, Mode mode) : s_(s), h_(h), mode_(mode) {}

  // Scans the value; end receives the offset just past it.
  Status run(std::size_t& end) {
    enum class State { Value, ArrayFirst, ObjectFirst, Key, After };
    State st = State::Value;
    const std::size_t n = s_.size();
    std::size_t& i = i_;
    for (;;) {
      switch (st) {
        case State::Value: {
          skipWhite();
          if (i >= n) return fail(frames_.empty() ? noValue() : ended());
          char c = s_[i];
          if (c == '{' || c == '[') {
            if (frames_.size() >= kMaxDepth) {
              return fail(
                  syntax(i, fmt::format("more than {} nested arrays and objects", kMaxDepth)));
            }
            frames_.push_back(Frame{c == '{'});
            if (c == '{') {
              h_.beginObject(i);
              st = State::ObjectFirst;
            } else {
              h_.beginArray(i);
              st = State::ArrayFirst;
            }
            ++i;
            break;
          }
          std::size_t b = i;
          if (c == '"') {
            bool simple = true;
            if (Error e = scanString(simple)) return fail(e);
            h_.string(b, i, simple);
          } else if (c == '-' || isDigitByte(c)) {
            if (Error e = scanNumber()) return fail(e);
            h_.number(b, i);
          } else if (c == 't') {
            if (Error e = scanLiteral("true")) return fail(e);
            h_.literal(Kind::Bool, true, b, i);
          } else if (c == 'f') {
            if (Error e = scanLiteral("false")) return fail(e);
            h_.literal(Kind::Bool, false, b, i);
          } else if (c == 'n') {
            if (Error e = scanLiteral("null")) return fail(e);
            h_.literal(Kind::Null, false, b, i);
          } else {
            return fail(expected(i, "a value"));
          }
          st = State::After;
          break;
        }
        case State::ArrayFirst:
        case State::ObjectFirst: {
          // Right after the opening bracket: the container may be empty.
          bool array = st == State::ArrayFirst;
          skipWhite();
          if (i >= n) return fail(ended());
          if (s_[i] == (array ? ']' : '}')) {
            frames_.pop_back();
            ++i;
            array ? h_.endArray(i) : h_.endObject(i);
            st = State::After;
          } else if (array) {
            frames_.back().inItem = true;
            st = State::Value;
          } else {
            st = State::Key;
          }
          break;
        }
        case State::Key: {
          skipWhite();
          if (i >= n) return fail(ended());
          if (s_[i] != '"') return fail(expected(i, "a key in double quotes"));
          std::size_t b = i;
          bool simple = true;
          if (Error e = scanString(simple)) return fail(e);
          h_.key(b, i, simple);
          Frame& f = frames_.back();
          f.inItem = true;
          f.keyBegin = b;
          f.keyEnd = i;
          f.keySimple = simple;
          skipWhite();
          if (i >= n) return fail(ended());
          if (s_[i] != ':') return fail(expected(i, "':' after the key"));
          ++i;
          st = State::Value;
          break;
        }
        case State::After:
          if (frames_.empty()) {
            end = i;
            if (mode_ == Mode::Whole) {
              skipWhite();
              if (i < n) return fail(expected(i, "the end of the text after the value"));
            }
            return ok();
          }
          skipWhite();
          if (i >= n) return fail(ended());
          if (frames_.back().object) {
            if (s_[i] == ',') {
              ++i;
              frames_.back().inItem = false;
              st = State::Key;
            } else if (s_[i] == '}') {
              frames_.pop_back();
              h_.endObject(++i);
            } else {
              return fail(expected(i, "',' or '}' after the member"));
            }
          } else {
            if (s_[i] == ',') {
              ++i;
              ++frames_.back().index;
              st = State::Value;
            } else if (s_[i] == ']') {
              frames_.pop_back();
              h_.endArray(++i);
            } else {
              return fail(expected(i, "',' or ']' after the item"));
            }
          }
          break;
      }
    }
  }

 private:
  // An open array or object and where the scan is in it: the item's index, or the span of
  // the key of the member being read. inItem is false before the first item or key and,
  // in an object, from a comma to the next key.
  struct Frame {
    bool object;
    bool inItem = false;
    std::size_t index = 0;
    std::size_t keyBegin = 0;
    std::size_t keyEnd = 0;
    bool keySimple = true;
  };

  void skipWhite() {
    while (i_ < s_.size() && isWhite(s_[i_])) ++i_;
  }

  // Where the scan is, as the type errors of records name it ("proxies[2].port: "), or
  // nothing at the top level. Past kPlaceDepth levels the rest is shown as "...", so that
  // hostile nesting makes no message of many kilobytes.
  std::string where() const {
    std::string out;
    for (std::size_t level = 0; level < frames_.size(); ++level) {
      const Frame& f = frames_[level];
      if (!f.inItem) break;
      if (level == kPlaceDepth) {
        out += "...";
        break;
      }
      if (!f.object) {
        out += '[' + std::to_string(f.index) + ']';
        continue;
      }
      if (!out.empty()) out += '.';
      out += unquote(s_.substr(f.keyBegin, f.keyEnd - f.keyBegin), f.keySimple);
    }
    return out.empty() ? out : out + ": ";
  }

  Error syntax(std::size_t at, std::string_view what) const {
    return Error::WithPayload(where() + fmt::format("{} at offset {}", what, at),
                              SyntaxError(at + 1));
  }

  // "expected <what>, got '<the byte at at>' at offset <at>".
  Error expected(std::size_t at, std::string_view what) const {
    return syntax(at, fmt::format("expected {}, got {}", what, quoteChar(s_[at])));
  }

  // The text stops inside the value.
  Error ended() const {
    std::string message = where() + fmt::format("the text ends too soon at offset {}", s_.size());
    if (mode_ == Mode::First) return Error::Wrapping(std::move(message), {ErrUnexpectedEOF()});
    return Error::WithPayload(std::move(message), SyntaxError(s_.size()));
  }

  // The text is empty or white space only.
  Error noValue() const {
    if (mode_ == Mode::First) return Error::Wrapping("the text holds no value", {ErrEOF()});
    return Error::WithPayload("the text holds no value", SyntaxError(s_.size()));
  }

  Error scanString(bool& simple) {
    const std::size_t n = s_.size();
    ++i_;  // the opening quote
    for (;;) {
      if (i_ >= n) return ended();
      auto c = static_cast<std::uint8_t>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        simple = false;
        if (++i_ >= n) return ended();
        char e = s_[i_];
        if (e == 'u') {
          ++i_;
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= n) return ended();
            if (!isHexByte(s_[i_])) return expected(i_, "a hexadecimal digit in a \\u escape");
          }
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't') {
          return syntax(i_, "unknown escape " + quoteChar(e) + " after a backslash in a string");
        }
        ++i_;
        continue;
      }
      if (c < 0x20) {
        return syntax(i_, "control character " + quoteChar(s_[i_]) + " not escaped in a string");
      }
      if (c >= 0x80) simple = false;
      ++i_;
    }
  }

  Error scanNumber() {
    const std::size_t n = s_.size();
    if (s_[i_] == '-') {
      if (++i_ >= n) return ended();
    }
    if (s_[i_] == '0') {
      ++i_;
    } else if (isDigitByte(s_[i_])) {
      while (i_ < n && isDigitByte(s_[i_])) ++i_;
    } else {
      return expected(i_, "a digit after '-'");
    }
    if (i_ < n && s_[i_] == '.') {
      if (++i_ >= n) return ended();
      if (!isDigitByte(s_[i_])) return expected(i_, "a digit after the decimal point");
      while (i_ < n && isDigitByte(s_[i_])) ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n) return ended();
      if (!isDigitByte(s_[i_])) return expected(i_, "a digit in the exponent");
      while (i_ < n && isDigitByte(s_[i_])) ++i_;
    }
    return {};
  }

  Error scanLiteral(std::string_view word) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      std::size_t at = i_ + k;
      if (at >= s_.size()) return ended();
      if (s_[at] != word[k]) {
        return expected(at, fmt::format("{} to spell {}", quoteChar(word[k]), word));
      }
    }
    i_ += word.size();
    return {};
  }

  std::string_view s_;
  Handler& h_;
  Mode mode_;
  std::size_t i_ = 0;
  std::vector<Frame> frames_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Four hex digits after "\u" at s[i]; -1 when s[i] does not start such an escape.
int escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!isHexByte(s[k])) return -1;
    v = v * 16 + hexValue(s[k]);
  }
  return v;
}

// The text of a scanned string literal (quotes included in span): escapes decoded, each
// invalid UTF-8 byte and each unpaired surrogate escape as U+FFFD.
std::string unquote(std::string_view span, bool simple) {
  std::string_view s = span.substr(1, span.size() - 2);
  if (simple) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\') {
      char e = s[i + 1];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto r = static_cast<char32_t>(escapeAt(s, i));
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            int r2 = escapeAt(s, i);
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
              i += 6;
            } else {
              r = kRuneError;
            }
          }
          appendRune(out, r);
          continue;
        }
        default:  // " \ /
          out += e;
          break;
      }
      i += 2;
      continue;
    }
    std::size_t next = s.find('\\', i);
    if (next == std::string_view::npos) next = s.size();
    appendValidUTF8(out, s.substr(i, next - i));
    i = next;
  }
  return out;
}

}  // namespace

// Builds the value tree from the scanner's tokens. The children of open containers wait
// on two scratch stacks; a container that closes takes its children off the stack into a
// vector of the exact size, so every container costs one allocation.
class Builder {
 public:
  explicit Builder(std::string_view src) : src_(src) {}

  Value root;

  void beginObject(std::size_t off) {
    levels_.push_back(Level{Kind::Object, off, members_.size()});
  }
  void beginArray(std::size_t off) { levels_.push_back(Level{Kind::Array, off, items_.size()}); }
  void endObject(std::size_t end) {
    Level& l = levels_.back();
    Value v;
    v.kind_ = Kind::Object;
    v.begin_ = l.begin;
    v.end_ = end;
    std::vector<bool> isDead(members_.size() - l.start);
    for (std::size_t k : l.dead) isDead[k] = true;
    v.members_.reserve(isDead.size() - l.dead.size());
    for (std::size_t k = 0; k < isDead.size(); ++k) {
      if (!isDead[k]) v.members_.push_back(std::move(members_[l.start + k]));
    }
    members_.resize(l.start);
    levels_.pop_back();
    add(std::move(v));
  }
  void endArray(std::size_t end) {
    Level& l = levels_.back();
    Value v;
    v.kind_ = Kind::Array;
    v.begin_ = l.begin;
    v.end_ = end;
    v.items_.assign(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(l.start)),
                    std::make_move_iterator(items_.end()));
    items_.resize(l.start);
    levels_.pop_back();
    add(std::move(v));
  }
  void key(std::size_t b, std::size_t e, bool simple) {
    levels_.back().key = unquote(src_.substr(b, e - b), simple);
  }
  void string(std::size_t b, std::size_t e, bool simple) {
    Value v = scalar(Kind::String, b, e);
    v.text_ = unquote(src_.substr(b, e - b), simple);
    add(std::move(v));
  }
  void number(std::size_t b, std::size_t e) {
    Value v = scalar(Kind::Number, b, e);
    v.text_ = std::string(src_.substr(b, e - b));
    add(std::move(v));
  }
  void literal(Kind kind, bool value, std::size_t b, std::size_t e) {
    Value v = scalar(kind, b, e);
    v.bool_ = value;
    add(std::move(v));
  }

 private:
  // An open array or object: where its children start on the scratch stack. Large
  // objects index their keys so that a repeated key is found without a scan; the member
  // it replaces is marked dead and left out when the object closes.
  struct Level {
    Kind kind;
    std::size_t begin;
    std::size_t start;
    std::string key{};  // of the member whose value comes next
    std::unordered_map<std::string, std::size_t> index{};
    std::vector<std::size_t> dead{};
  };
  static constexpr std::size_t kIndexFrom = 16;

  static Value scalar(Kind kind, std::size_t b, std::size_t e) {
    Value v;
    v.kind_ = kind;
    v.begin_ = b;
    v.end_ = e;
    return v;
  }

  // A finished value goes to the open container, or becomes the root.
  void add(Value v) {
    if (levels_.empty()) {
      root = std::move(v);
    } else if (levels_.back().kind == Kind::Array) {
      items_.push_back(std::move(v));
    } else {
      addMember(levels_.back(), std::move(v));
    }
  }

  void addMember(Level& l, Value v) {
    std::size_t count = members_.size() - l.start;
    if (l.index.empty() && count >= kIndexFrom) {
      for (std::size_t k = 0; k < count; ++k) l.index.emplace(members_[l.start + k].key, k);
    }
    if (!l.index.empty()) {
      auto [it, inserted] = l.index.try_emplace(l.key, count);
      if (!inserted) {
        l.dead.push_back(it->second);
        it->second = count;
      }
    } else {
      for (std::size_t k = l.start; k < members_.size(); ++k) {
        if (members_[k].key == l.key) {
          members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(k));
          break;
        }
      }
    }
    members_.push_back(Member{std::move(l.key), std::move(v)});
  }

  std::string_view src_;
  std::vector<Level> levels_;
  std::vector<Value> items_;     // items of the open arrays, innermost last
  std::vector<Member> members_;  // members of the open objects, innermost last
};

Value::Value(const Value& other)
    : kind_(other.kind_),
      bool_(other.bool_),
      begin_(other.begin_),
      end_(other.end_),
      text_(other.text_) {
  // Level by level through an explicit list of (source, copy) pairs: each copy's child
  // vectors get their exact size first, so pointers into them stay valid.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  auto shallow = [](const Value& s) {
    Value d;
    d.kind_ = s.kind_;
    d.bool_ = s.bool_;
    d.begin_ = s.begin_;
    d.end_ = s.end_;
    d.text_ = s.text_;
    return d;
  };
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->items_.reserve(src->items_.size());
    for (const Value& item : src->items_) dst->items_.push_back(shallow(item));
    dst->members_.reserve(src->members_.size());
    for (const Member& m : src->members_) dst->members_.push_back(Member{m.key, shallow(m.value)});
    for (std::size_t i = 0; i < src->items_.size(); ++i) {
      work.emplace_back(&src->items_[i], &dst->items_[i]);
    }
    for (std::size_t i = 0; i < src->members_.size(); ++i) {
      work.emplace_back(&src->members_[i].value, &dst->members_[i].value);
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // The old children go through the destructor's loop, not through the vectors' own
  // (recursive) destruction.
  Value old(std::move(*this));
  kind_ = other.kind_;
  bool_ = other.bool_;
  begin_ = other.begin_;
  end_ = other.end_;
  text_ = std::move(other.text_);
  items_ = std::move(other.items_);
  members_ = std::move(other.members_);
  other.items_.clear();
  other.members_.clear();
  return *this;
}

void Value::detachChildren(Value& v, std::vector<Value>& pending) {
  for (Value& item : v.items_) pending.push_back(std::move(item));
  for (Member& m : v.members_) pending.push_back(std::move(m.value));
  v.items_.clear();
  v.members_.clear();
}

Value::~Value() {
  if (items_.empty() && members_.empty()) return;
  // Children are taken apart one at a time, so each is destroyed without children of its
  // own and no destructor calls another that has any.
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detachChildren(v, pending);
  }
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string_view Value::raw(std::string_view source) const {
  if (begin_ > source.size() || end_ > source.size() || end_ < begin_) return {};
  return source.substr(begin_, end_ - begin_);
}

Result<Value> parse(std::string_view text) {
  Builder b(text);
  Scanner<Builder> scanner(text, b, Mode::Whole);
  std::size_t end = 0;
  if (Status st = scanner.run(end); !st) return fail(st.error());
  return std::move(b.root);
}

Result<Prefix> parseFirst(std::string_view text) {
  Builder b(text);
  Scanner<Builder> scanner(text, b, Mode::First);
  std::size_t end = 0;
  if (Status st = scanner.run(end); !st) return fail(st.error());
  return Prefix{std::move(b.root), end};
}

namespace {

// Collects the names of the outermost object's members and ignores everything else.
class KeyCollector {
 public:
  explicit KeyCollector(std::string_view src, std::vector<std::string>& keys)
      : src_(src), keys_(keys) {}

  void beginObject(std::size_t /*off*/) { ++depth_; }
  void endObject(std::size_t /*end*/) { --depth_; }
  void beginArray(std::size_t /*off*/) { ++depth_; }
  void endArray(std::size_t /*end*/) { --depth_; }
  void key(std::size_t b, std::size_t e, bool simple) {
    if (depth_ == 1) keys_.push_back(unquote(src_.substr(b, e - b), simple));
  }
  void string(std::size_t /*b*/, std::size_t /*e*/, bool /*simple*/) {}
  void number(std::size_t /*b*/, std::size_t /*e*/) {}
  void literal(Kind /*kind*/, bool /*value*/, std::size_t /*b*/, std::size_t /*e*/) {}

 private:
  std::string_view src_;
  std::vector<std::string>& keys_;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<ObjectKeys> scanObjectKeys(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isWhite(text[start])) ++start;
  if (start >= text.size() || text[start] != '{') return std::nullopt;
  ObjectKeys out;
  KeyCollector collector(text, out.keys);
  Scanner<KeyCollector> scanner(text, collector, Mode::First);
  std::size_t end = 0;
  if (Status st = scanner.run(end); !st) out.error = st.error();
  return out;
}

// ---------------------------------------------------------------------------------------
// Writer

void Writer::setError(Error err) {
  if (!error_) error_ = std::move(err);
}

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  if (style_ == Style::Indented) newline(stack_.size());
}

void Writer::open(char c) {
  beforeValue();
  out_ += c;
  stack_.push_back(Level{c == '{', true});
}

void Writer::close(char c) {
  if (!stack_.empty()) {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && style_ == Style::Indented) newline(stack_.size());
  }
  out_ += c;
}

Writer& Writer::beginObject() {
  open('{');
  return *this;
}
Writer& Writer::endObject() {
  close('}');
  return *this;
}
Writer& Writer::beginArray() {
  open('[');
  return *this;
}
Writer& Writer::endArray() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  beforeValue();
  appendEscaped(k);
  out_ += style_ == Style::Indented ? ": " : ":";
  afterKey_ = true;
  return *this;
}

void Writer::appendEscaped(std::string_view s) {
  out_ += '"';
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out_.append(s.substr(start, i - start)); };
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
        case '\\':
          out_ += '\\';
          out_ += static_cast<char>(b);
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          out_ += "\\u00";
          out_ += kHex[b >> 4];
          out_ += kHex[b & 0xF];
          break;
      }
      start = ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      flush(i);
      out_ += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out_ += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  flush(s.size());
  out_ += '"';
}

Writer& Writer::str(std::string_view s) {
  beforeValue();
  appendEscaped(s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

namespace {

template <class N>
void appendInteger(std::string& out, N v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The shortest text that reads back as f, in plain decimal form from 1e-6 up to 1e21 and
// in exponent form outside ("1e-7", "1e+21").
template <class F>
std::string floatText(F f) {
  F abs = std::fabs(f);
  bool exponent = abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21));
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  std::size_t n = s.size();
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);  // e-07 -> e-7
  }
  return s;
}

template <class F>
std::string unsupportedFloat(F f) {
  if (std::isnan(f)) return "NaN has no JSON form";
  return f > 0 ? "+Inf has no JSON form" : "-Inf has no JSON form";
}

}  // namespace

template <class F>
void Writer::appendFloat(F v) {
  beforeValue();
  if (!std::isfinite(v)) {
    setError(Error::New(unsupportedFloat(v)));
    out_ += "null";
    return;
  }
  out_ += floatText(v);
}

Writer& Writer::integer(std::int64_t v) {
  beforeValue();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::uinteger(std::uint64_t v) {
  beforeValue();
  appendInteger(out_, v);
  return *this;
}

Writer& Writer::number(double v) {
  appendFloat(v);
  return *this;
}

Writer& Writer::number(float v) {
  appendFloat(v);
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// Copies the tokens of a raw JSON text into a writer: white space between tokens is
// dropped (the writer adds its own), strings and numbers are copied as written with only
// the text escapes of the writer applied.
class RawEmitter {
 public:
  RawEmitter(Writer& w, std::string_view src) : w_(w), src_(src) {}

  void beginObject(std::size_t /*off*/) { w_.open('{'); }
  void endObject(std::size_t /*end*/) { w_.close('}'); }
  void beginArray(std::size_t /*off*/) { w_.open('['); }
  void endArray(std::size_t /*end*/) { w_.close(']'); }
  void key(std::size_t b, std::size_t e, bool /*simple*/) {
    w_.beforeValue();
    copyEscaped(src_.substr(b, e - b));
    w_.out_ += w_.style_ == Style::Indented ? ": " : ":";
    w_.afterKey_ = true;
  }
  void string(std::size_t b, std::size_t e, bool /*simple*/) {
    w_.beforeValue();
    copyEscaped(src_.substr(b, e - b));
  }
  void number(std::size_t b, std::size_t e) {
    w_.beforeValue();
    w_.out_.append(src_.substr(b, e - b));
  }
  void literal(Kind /*kind*/, bool /*value*/, std::size_t b, std::size_t e) {
    w_.beforeValue();
    w_.out_.append(src_.substr(b, e - b));
  }

 private:
  void copyEscaped(std::string_view s) {
    std::string& out = w_.out_;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[static_cast<std::uint8_t>(c) >> 4];
        out += kHex[static_cast<std::uint8_t>(c) & 0xF];
        continue;
      }
      if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
          (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
      out += c;
    }
  }

  Writer& w_;
  std::string_view src_;
};

Writer& Writer::raw(std::string_view json) {
  if (json.empty()) return null();
  RawEmitter emitter(*this, json);
  Scanner<RawEmitter> scanner(json, emitter, Mode::Whole);
  std::size_t end = 0;
  if (Status st = scanner.run(end); !st) {
    setError(wrap(st.error(), "the raw value is not valid JSON"));
  }
  return *this;
}

Writer& Writer::value(const Value& root) {
  // An explicit stack of open containers and the index of their next child, so that the
  // depth of the value costs heap, not stack.
  struct Open {
    const Value* v;
    std::size_t next;
  };
  std::vector<Open> open;
  const Value* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->kind()) {
        case Kind::Null:
          null();
          break;
        case Kind::Bool:
          boolean(v->boolean());
          break;
        case Kind::Number:
          beforeValue();
          out_ += v->text();
          break;
        case Kind::String:
          str(v->text());
          break;
        case Kind::Array:
          beginArray();
          open.push_back({v, 0});
          break;
        case Kind::Object:
          beginObject();
          open.push_back({v, 0});
          break;
      }
    }
    if (open.empty()) return *this;
    Open& top = open.back();
    const bool object = top.v->kind() == Kind::Object;
    const std::size_t count = object ? top.v->members().size() : top.v->items().size();
    if (top.next == count) {
      if (object) {
        endObject();
      } else {
        endArray();
      }
      open.pop_back();
      v = nullptr;  // nothing new to write: go on with the parent
      continue;
    }
    if (object) {
      const Member& m = top.v->members()[top.next++];
      key(m.key);
      v = &m.value;
    } else {
      v = &top.v->items()[top.next++];
    }
  }
}

// ---------------------------------------------------------------------------------------
// Reading records

namespace {

// What the text holds at v, for a message: "a string", "a number", "true", "an array".
std::string_view kindPhrase(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      return "a string";
    case Kind::Number:
      return "a number";
    case Kind::Bool:
      return v.boolean() ? "true" : "false";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
    case Kind::Null:
      break;
  }
  return "null";
}

// The smallest rune of r's case-fold orbit: the form both sides of a key comparison are
// brought to (upper case for ASCII letters).
char32_t foldRune(char32_t r) {
  for (;;) {
    char32_t r2 = simpleFold(r);
    if (r2 <= r) return r2;
    r = r2;
  }
}

}  // namespace

std::string Reader::where() const {
  std::string out;
  for (const step& st : path_) {
    if (st.isIndex) {
      out += '[' + std::to_string(st.index) + ']';
    } else {
      if (!out.empty()) out += '.';
      out += st.key;
    }
  }
  return out.empty() ? out : out + ": ";
}

void Reader::report(const Value& v, std::string message) {
  if (!error_ || v.offset() < errorOffset_) {
    error_ = Error::New(where() + message);
    errorOffset_ = v.offset();
  }
}

void Reader::mismatch(const Value& v, std::string_view expected) {
  report(v, fmt::format("expected {}, got {}", expected, kindPhrase(v)));
}

void Reader::unexpected(const Value& v, std::string_view expected, std::string_view got) {
  report(v, fmt::format("expected {}, got {}", expected, got));
}

void Reader::fail(const Value& v, Error err) {
  if (!error_ || v.offset() < errorOffset_) {
    std::string at = where();
    error_ = at.empty() ? std::move(err) : wrap(std::move(err), at.substr(0, at.size() - 2));
    errorOffset_ = v.offset();
  }
}

Status Reader::status() const {
  if (error_) return base::fail(error_);
  return ok();
}

namespace detail {

bool keyMatches(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < field.size()) {
    auto a = static_cast<std::uint8_t>(key[i]);
    auto b = static_cast<std::uint8_t>(field[j]);
    if (a < 0x80 && b < 0x80) {
      if (a >= 'a' && a <= 'z') a -= 32;
      if (b >= 'a' && b <= 'z') b -= 32;
      if (a != b) return false;
      ++i;
      ++j;
      continue;
    }
    DecodedRune ra = decodeRune(key.substr(i));
    DecodedRune rb = decodeRune(field.substr(j));
    if (foldRune(ra.rune) != foldRune(rb.rune)) return false;
    i += ra.width;
    j += rb.width;
  }
  return i == key.size() && j == field.size();
}

void readString(Reader& r, const Value& v, std::string& out) {
  if (v.kind() == Kind::String) {
    out = v.text();
  } else if (!v.isNull()) {
    r.mismatch(v, expected<std::string>());
  }
}

void readBool(Reader& r, const Value& v, bool& out) {
  if (v.kind() == Kind::Bool) {
    out = v.boolean();
  } else if (!v.isNull()) {
    r.mismatch(v, expected<bool>());
  }
}

namespace {

// An integer literal of the number value v within [min, max]. A fraction or an exponent
// is "expected a whole number, got 1.5"; a whole number out of range names the range.
template <class N>
bool readInteger(Reader& r, const Value& v, N min, N max, N& out) {
  if (v.kind() != Kind::Number) {
    if (!v.isNull()) r.mismatch(v, "a whole number");
    return false;
  }
  const std::string& t = v.text();
  const bool whole = t.find_first_of(".eE") == std::string::npos;
  N n = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), n);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size() || n < min || n > max) {
    r.unexpected(
        v, whole ? fmt::format("a whole number from {} to {}", min, max) : "a whole number", t);
    return false;
  }
  out = n;
  return true;
}

}  // namespace

bool readSigned(Reader& r, const Value& v, std::int64_t min, std::int64_t max, std::int64_t& out) {
  return readInteger(r, v, min, max, out);
}

bool readUnsigned(Reader& r, const Value& v, std::uint64_t max, std::uint64_t& out) {
  return readInteger<std::uint64_t>(r, v, 0, max, out);
}

namespace {

// Whether a number literal too large or too small for a float lies below 1 in magnitude
// (it then reads as zero) rather than above.
bool tinyLiteral(std::string_view t) {
  std::size_t i = t[0] == '-' ? 1 : 0;
  long digitsBefore = 0;  // significant digits before the point
  long zerosAfter = 0;    // zeros after the point before the first significant digit
  bool seen = false;
  for (; i < t.size() && isDigitByte(t[i]); ++i) {
    if (t[i] != '0') seen = true;
    if (seen) ++digitsBefore;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && isDigitByte(t[i]); ++i) {
      if (!seen && digitsBefore == 0) {
        if (t[i] == '0') {
          ++zerosAfter;
        } else {
          seen = true;
        }
      }
    }
  }
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exp < 100000) exp = exp * 10 + (t[i] - '0');
    }
    if (negative) exp = -exp;
  }
  long magnitude = digitsBefore > 0 ? digitsBefore + exp : -zerosAfter + exp;
  return magnitude <= 0;
}

}  // namespace

bool readDouble(Reader& r, const Value& v, bool is32, double& out) {
  if (v.kind() != Kind::Number) {
    if (!v.isNull()) r.mismatch(v, "a number");
    return false;
  }
  const std::string& t = v.text();
  const char* first = t.data();
  const char* last = t.data() + t.size();
  std::from_chars_result res;
  double d = 0;
  if (is32) {
    float f = 0;
    res = std::from_chars(first, last, f);
    d = f;
  } else {
    res = std::from_chars(first, last, d);
  }
  if (res.ec == std::errc::result_out_of_range && tinyLiteral(t)) {
    out = t[0] == '-' ? -0.0 : 0.0;  // below the smallest float: zero, as Go reads it
    return true;
  }
  if (res.ec != std::errc() || res.ptr != last) {
    r.unexpected(v, is32 ? "a number within ±3.4e38" : "a number within ±1.8e308", t);
    return false;
  }
  out = d;
  return true;
}

void readTime(Reader& r, const Value& v, Time& out) {
  if (v.isNull()) return;
  if (v.kind() != Kind::String) {
    r.mismatch(v, expected<Time>());
    return;
  }
  Result<Time> t = parseRFC3339(v.text());
  if (!t) {
    r.unexpected(v, expected<Time>(), quoteClipped(v.text()));
    return;
  }
  out = *t;
}

}  // namespace detail

}  // namespace orvo::base::json
