#include "internal/procinfo/plist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace orvo::internal::procinfo {

using base::Error;
using base::Result;

const Error& errMalformedPlist() {
  static const Error e = Error::New("procinfo: malformed property list");
  return e;
}

namespace {

// "procinfo: malformed property list: <detail>", matching errMalformedPlist.
Error malformed(std::string_view detail) {
  return Error::Wrapping(fmt::format("{}: {}", errMalformedPlist().message(), detail),
                         {errMalformedPlist()});
}

// ---------------------------------------------------------------------------------------
// XML: a pull tokenizer that gives start and end elements (names by their local part),
// character data (entities decoded) and passes over everything else. It is forgiving where
// property lists written by hand are sloppy: an unknown entity stays as written, and an end
// tag that does not match the innermost open element ends the open elements one by one
// until its own. Data that ends inside an element is an error.

enum class xmlKind { start, end, text, other };

struct xmlToken {
  xmlKind kind = xmlKind::other;
  std::string_view name;  // local part, for start and end
  std::string text;       // decoded, for text
};

bool xmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool nameEnd(char c) { return xmlSpace(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

std::string_view localPart(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The text a character reference (without "&#" and ";") stands for; false when it is none.
bool charRef(std::string_view digits, std::string& out) {
  uint32_t base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t v = 0;
  for (char c : digits) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * base + d;
  }
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  base::appendRune(out, static_cast<char32_t>(v));
  return true;
}

// Appends raw character data with its entities decoded.
void decodeText(std::string_view raw, std::string& out) {
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, amp - i));
    // A name is short: a ";" far away belongs to something else (and is not searched for,
    // so text full of "&" stays linear).
    size_t semi = raw.substr(amp + 1, 32).find(';');
    if (semi != std::string_view::npos) semi += amp + 1;
    if (semi == std::string_view::npos) {
      out.push_back('&');
      i = amp + 1;
      continue;
    }
    std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
    bool known = true;
    if (ent == "lt") {
      out.push_back('<');
    } else if (ent == "gt") {
      out.push_back('>');
    } else if (ent == "amp") {
      out.push_back('&');
    } else if (ent == "apos") {
      out.push_back('\'');
    } else if (ent == "quot") {
      out.push_back('"');
    } else if (!ent.empty() && ent[0] == '#') {
      known = charRef(ent.substr(1), out);
    } else {
      known = false;
    }
    if (!known) {
      // Left as written.
      out.push_back('&');
      i = amp + 1;
      continue;
    }
    i = semi + 1;
  }
}

class xmlReader {
 public:
  explicit xmlReader(std::string_view data) : d_(data) {}

  Result<xmlToken> next() {
    xmlToken t;
    if (!closing_.empty()) {
      // An end tag that did not match: the open elements end up to its own.
      if (open_.empty()) {
        return base::fail(Error::New(fmt::format("unexpected end element </{}>", closing_)));
      }
      t.kind = xmlKind::end;
      t.name = open_.back();
      open_.pop_back();
      if (t.name == closing_) closing_ = {};
      return t;
    }
    if (pendingEnd_) {
      // The end half of a self-closing element.
      pendingEnd_ = false;
      t.kind = xmlKind::end;
      t.name = open_.back();
      open_.pop_back();
      return t;
    }
    if (p_ >= d_.size()) {
      if (!open_.empty()) return base::fail(Error::New("unexpected EOF"));
      return base::fail(base::ErrEOF());
    }
    if (d_[p_] != '<') {
      size_t lt = d_.find('<', p_);
      if (lt == std::string_view::npos) lt = d_.size();
      t.kind = xmlKind::text;
      decodeText(d_.substr(p_, lt - p_), t.text);
      p_ = lt;
      return t;
    }
    std::string_view rest = d_.substr(p_);
    if (rest.starts_with("<?")) return skipPast("?>", t);
    if (rest.starts_with("<!--")) return skipPast("-->", t);
    if (rest.starts_with("<![CDATA[")) {
      size_t end = d_.find("]]>", p_ + 9);
      if (end == std::string_view::npos) return base::fail(Error::New("unexpected EOF"));
      t.kind = xmlKind::text;
      t.text.assign(d_.substr(p_ + 9, end - p_ - 9));
      p_ = end + 3;
      return t;
    }
    if (rest.starts_with("<!")) return skipDirective(t);
    if (rest.starts_with("</")) {
      size_t q = p_ + 2;
      std::string_view name = readName(q);
      if (name.empty()) return base::fail(Error::New("expected element name after </"));
      while (q < d_.size() && xmlSpace(d_[q])) ++q;
      if (q >= d_.size()) return base::fail(Error::New("unexpected EOF"));
      if (d_[q] != '>')
        return base::fail(Error::New(fmt::format("invalid characters between </{} and >", name)));
      p_ = q + 1;
      name = localPart(name);
      if (open_.empty()) {
        return base::fail(Error::New(fmt::format("unexpected end element </{}>", name)));
      }
      if (open_.back() != name) {
        closing_ = name;
        return next();
      }
      t.kind = xmlKind::end;
      t.name = name;
      open_.pop_back();
      return t;
    }
    size_t q = p_ + 1;
    std::string_view name = readName(q);
    if (name.empty()) return base::fail(Error::New("expected element name after <"));
    // Attributes are passed over: name, optionally "=" and a value, quoted or not.
    for (;;) {
      while (q < d_.size() && xmlSpace(d_[q])) ++q;
      if (q >= d_.size()) return base::fail(Error::New("unexpected EOF"));
      char c = d_[q];
      if (c == '>') {
        ++q;
        break;
      }
      if (c == '/') {
        if (q + 1 >= d_.size()) return base::fail(Error::New("unexpected EOF"));
        if (d_[q + 1] != '>') return base::fail(Error::New("expected /> in element"));
        q += 2;
        pendingEnd_ = true;
        break;
      }
      if (readName(q).empty()) {
        return base::fail(Error::New(fmt::format("unexpected character in element <{}>", name)));
      }
      while (q < d_.size() && xmlSpace(d_[q])) ++q;
      if (q < d_.size() && d_[q] == '=') {
        ++q;
        while (q < d_.size() && xmlSpace(d_[q])) ++q;
        if (q >= d_.size()) return base::fail(Error::New("unexpected EOF"));
        if (d_[q] == '"' || d_[q] == '\'') {
          size_t close = d_.find(d_[q], q + 1);
          if (close == std::string_view::npos) return base::fail(Error::New("unexpected EOF"));
          q = close + 1;
        } else {
          while (q < d_.size() && !xmlSpace(d_[q]) && d_[q] != '>') ++q;
        }
      }
    }
    p_ = q;
    t.kind = xmlKind::start;
    t.name = localPart(name);
    open_.push_back(t.name);
    return t;
  }

  // Passes over the rest of an element whose start was just read, however deep.
  base::Status skipElement() {
    size_t depth = 1;
    while (depth > 0) {
      auto t = next();
      if (!t) return base::fail(t.error());
      if (t->kind == xmlKind::start) ++depth;
      if (t->kind == xmlKind::end) --depth;
    }
    return base::ok();
  }

 private:
  std::string_view readName(size_t& q) const {
    size_t start = q;
    while (q < d_.size() && !nameEnd(d_[q]) && d_[q] != '"' && d_[q] != '\'') ++q;
    return d_.substr(start, q - start);
  }

  Result<xmlToken> skipPast(std::string_view end, xmlToken& t) {
    size_t at = d_.find(end, p_ + 2);
    if (at == std::string_view::npos) return base::fail(Error::New("unexpected EOF"));
    p_ = at + end.size();
    t.kind = xmlKind::other;
    return std::move(t);
  }

  // <!DOCTYPE ...>, with an internal subset of declarations, quoted texts and comments.
  Result<xmlToken> skipDirective(xmlToken& t) {
    size_t q = p_ + 2;
    size_t depth = 1;
    while (q < d_.size()) {
      char c = d_[q];
      if (c == '"' || c == '\'') {
        size_t close = d_.find(c, q + 1);
        if (close == std::string_view::npos) break;
        q = close + 1;
        continue;
      }
      if (d_.substr(q).starts_with("<!--")) {
        size_t close = d_.find("-->", q + 4);
        if (close == std::string_view::npos) break;
        q = close + 3;
        continue;
      }
      ++q;
      if (c == '<') ++depth;
      if (c == '>' && --depth == 0) {
        p_ = q;
        t.kind = xmlKind::other;
        return std::move(t);
      }
    }
    return base::fail(Error::New("unexpected EOF"));
  }

  std::string_view d_;
  size_t p_ = 0;
  std::vector<std::string_view> open_;
  std::string_view closing_;
  bool pendingEnd_ = false;
};

// The character data of the element whose start was just read, up to its end, untrimmed;
// nested elements are passed over.
Result<std::string> xmlText(xmlReader& r) {
  std::string out;
  for (;;) {
    auto t = r.next();
    if (!t) return base::fail(malformed(t.error().message()));
    switch (t->kind) {
      case xmlKind::text:
        out += t->text;
        break;
      case xmlKind::start:
        if (auto s = r.skipElement(); !s) return base::fail(malformed(s.error().message()));
        break;
      case xmlKind::end:
        return out;
      case xmlKind::other:
        break;
    }
  }
}

// The strings of the dictionary whose start was just read.
Result<plistMap> xmlDict(xmlReader& r) {
  plistMap out;
  std::optional<std::string> key;
  for (;;) {
    auto t = r.next();
    if (!t) return base::fail(malformed(t.error().message()));
    if (t->kind == xmlKind::end) return out;
    if (t->kind != xmlKind::start) continue;
    if (t->name == "key") {
      auto text = xmlText(r);
      if (!text) return base::fail(text.error());
      key = std::move(*text);
      continue;
    }
    if (t->name == "string" && key) {
      auto text = xmlText(r);
      if (!text) return base::fail(text.error());
      out.insert_or_assign(std::move(*key), std::move(*text));
    } else if (auto s = r.skipElement(); !s) {
      return base::fail(malformed(s.error().message()));
    }
    key.reset();
  }
}

}  // namespace

Result<plistMap> xmlPlistStrings(std::string_view data) {
  xmlReader r(data);
  int depth = 0;
  for (;;) {
    auto t = r.next();
    if (!t) {
      return base::fail(malformed(fmt::format("no top-level dict: {}", t.error().message())));
    }
    if (t->kind == xmlKind::start) {
      if (t->name == "dict" && depth <= 1) return xmlDict(r);
      if (t->name == "plist" && depth <= 0) {
        ++depth;
        continue;
      }
      return base::fail(malformed(fmt::format("top-level <{}> is not a dict", t->name)));
    }
    if (t->kind == xmlKind::end) --depth;
  }
}

// ---------------------------------------------------------------------------------------
// Binary

uint64_t bplist::be(uint64_t pos, unsigned width) const {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(data[pos + i]);
  return v;
}

Result<uint64_t> bplist::objectOffset(uint64_t ref) const {
  if (ref >= objects)
    return base::fail(malformed(fmt::format("object reference {} out of range", ref)));
  // The trailer's check keeps offsetTable + objects * offsetWidth within the data.
  uint64_t off = be(offsetTable + ref * offsetWidth, offsetWidth);
  if (off < 8 || off >= objectEnd) {
    return base::fail(malformed(fmt::format("object offset {} out of range", off)));
  }
  return off;
}

Result<std::pair<uint64_t, uint64_t>> bplist::count(uint64_t pos) const {
  const uint8_t marker = static_cast<uint8_t>(data[pos]);
  if ((marker & 0x0F) != 0x0F) return std::pair<uint64_t, uint64_t>(marker & 0x0F, pos + 1);
  if (objectEnd < 2 || pos > objectEnd - 2) return base::fail(malformed("truncated count"));
  const uint8_t intMarker = static_cast<uint8_t>(data[pos + 1]);
  if ((intMarker >> 4) != 1 || (intMarker & 0x0F) >= 4) {
    return base::fail(malformed(fmt::format("bad count marker {:#x}", intMarker)));
  }
  const unsigned width = 1u << (intMarker & 0x0F);
  if (objectEnd - (pos + 2) < width) return base::fail(malformed("truncated count"));
  return std::pair<uint64_t, uint64_t>(be(pos + 2, width), pos + 2 + width);
}

Result<std::optional<std::string>> bplist::stringAt(uint64_t ref) const {
  auto off = objectOffset(ref);
  if (!off) return base::fail(off.error());
  const uint8_t kind = static_cast<uint8_t>(data[*off]) >> 4;
  if (kind != 5 && kind != 6) return std::optional<std::string>();
  auto c = count(*off);
  if (!c) return base::fail(c.error());
  const auto [n, start] = *c;
  const uint64_t room = objectEnd - start;
  if (kind == 5) {
    if (n > room) return base::fail(malformed("string overruns the object area"));
    return std::optional<std::string>(std::string(data.substr(start, n)));
  }
  if (room / 2 < n) return base::fail(malformed("string overruns the object area"));
  std::u16string units(n, u'\0');
  for (uint64_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(be(start + 2 * i, 2));
  return std::optional<std::string>(base::fromUTF16(units));
}

Result<plistMap> bplistStrings(std::string_view data) {
  if (data.size() < 40 || !data.starts_with("bplist00")) {
    return base::fail(malformed("not a bplist00 file"));
  }
  bplist b;
  b.data = data;
  const uint64_t len = data.size();
  const uint64_t t = len - 32;
  b.offsetWidth = static_cast<uint8_t>(data[t + 6]);
  b.refWidth = static_cast<uint8_t>(data[t + 7]);
  b.objects = b.be(t + 8, 8);
  const uint64_t top = b.be(t + 16, 8);
  b.offsetTable = b.be(t + 24, 8);
  // Every number here is the file's: compared, never added or multiplied before it is
  // known to be small.
  if (b.offsetWidth < 1 || b.offsetWidth > 8 || b.refWidth < 1 || b.refWidth > 8 ||
      b.objects == 0 || top >= b.objects || b.offsetTable < 8 || b.offsetTable > t ||
      (t - b.offsetTable) / b.offsetWidth < b.objects) {
    return base::fail(malformed("bad bplist trailer"));
  }
  b.objectEnd = b.offsetTable;
  auto off = b.objectOffset(top);
  if (!off) return base::fail(off.error());
  const uint8_t marker = static_cast<uint8_t>(data[*off]);
  if ((marker >> 4) != 0xD) {
    return base::fail(
        malformed(fmt::format("top-level object is not a dict (marker {:#x})", marker)));
  }
  auto c = b.count(*off);
  if (!c) return base::fail(c.error());
  const auto [n, start] = *c;
  if ((b.objectEnd - start) / (2 * uint64_t{b.refWidth}) < n) {
    return base::fail(malformed("dict overruns the object area"));
  }
  // Entries may share one string object: a list of a few MiB could otherwise make every
  // entry copy the same long text again, for hours and gigabytes. What the entries decode
  // together is bounded by a multiple of the list's size, far above any real list.
  const uint64_t budget = std::max<uint64_t>(kMinStringBudget, kStringBudgetFactor * len);
  uint64_t decoded = 0;
  auto within = [&](const std::optional<std::string>& text) {
    if (text) decoded += text->size();
    return decoded <= budget;
  };
  auto overBudget = [&] {
    return base::fail(malformed(fmt::format("strings exceed {} bytes", budget)));
  };
  plistMap out;
  for (uint64_t i = 0; i < n; ++i) {
    auto key = b.stringAt(b.be(start + i * b.refWidth, b.refWidth));
    if (!key) return base::fail(key.error());
    if (!within(*key)) return overBudget();
    if (!*key) continue;
    auto value = b.stringAt(b.be(start + (n + i) * b.refWidth, b.refWidth));
    if (!value) return base::fail(value.error());
    if (!within(*value)) return overBudget();
    if (*value) out.insert_or_assign(std::move(**key), std::move(**value));
  }
  return out;
}

Result<plistMap> plistStrings(std::string_view data) {
  if (data.size() >= 6 && data.starts_with("bplist")) return bplistStrings(data);
  return xmlPlistStrings(data);
}

}  // namespace orvo::internal::procinfo
