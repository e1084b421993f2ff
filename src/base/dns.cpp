#include "base/dns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/random.hpp"
#include "base/text.hpp"

namespace orvo::base::dns {

using Wire = boost::container::small_vector<uint8_t, 40>;

// Reaches a Name's bytes for the reader and the parser, which build them in place.
struct NameAccess {
  static Wire& wire(Name& n) { return n.wire_; }
};

namespace {

constexpr uint8_t kPointerBits = 0xc0;
// Compression pointers hold 14 bits of offset.
constexpr size_t kMaxPointerTarget = 0x3fff;

std::string byteCount(size_t n) { return n == 1 ? "1 byte" : fmt::format("{} bytes", n); }

uint8_t foldByte(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The presentation form of a wire name; capitals made small when fold is set.
void appendPresentation(std::string& out, std::span<const uint8_t> wire, bool fold) {
  if (wire.size() <= 1) {
    out.push_back('.');
    return;
  }
  size_t i = 0;
  while (wire[i] != 0) {
    const size_t end = i + 1 + wire[i];
    for (++i; i < end; ++i) {
      const uint8_t c = wire[i];
      if (c == '.' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7e) {
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + c / 100));
        out.push_back(static_cast<char>('0' + c / 10 % 10));
        out.push_back(static_cast<char>('0' + c % 10));
      } else {
        out.push_back(static_cast<char>(fold ? foldByte(c) : c));
      }
    }
    out.push_back('.');
  }
}

// ---------------------------------------------------------------------------------------
// Record data layouts
//
// Data whose names a peer may have compressed, kept as bytes with the names written out in
// full. Each field is a count of fixed bytes (> 0), a name, a character string (a length
// byte and that many bytes) or the rest of the data. RFC 3597 section 4: the names of the
// RFC 1035 types are compressed when written too; those of the later types are read
// compressed but written in full (later names may still point at them).
constexpr int8_t kFieldName = -1;
constexpr int8_t kFieldText = -2;
constexpr int8_t kFieldRest = -3;

struct Layout {
  uint16_t type;
  bool compressOnWrite;
  std::array<int8_t, 5> fields;  // ends at the first 0
};

constexpr std::array kLayouts{
    Layout{3, true, {kFieldName}},                                     // MD
    Layout{4, true, {kFieldName}},                                     // MF
    Layout{kTypeSOA, true, {kFieldName, kFieldName, 20}},              // SOA
    Layout{7, true, {kFieldName}},                                     // MB
    Layout{8, true, {kFieldName}},                                     // MG
    Layout{9, true, {kFieldName}},                                     // MR
    Layout{14, true, {kFieldName, kFieldName}},                        // MINFO
    Layout{kTypeMX, true, {2, kFieldName}},                            // MX
    Layout{17, false, {kFieldName, kFieldName}},                       // RP
    Layout{18, false, {2, kFieldName}},                                // AFSDB
    Layout{21, false, {2, kFieldName}},                                // RT
    Layout{24, false, {18, kFieldName, kFieldRest}},                   // SIG
    Layout{26, false, {2, kFieldName, kFieldName}},                    // PX
    Layout{30, false, {kFieldName, kFieldRest}},                       // NXT
    Layout{kTypeSRV, false, {6, kFieldName}},                          // SRV
    Layout{35, false, {4, kFieldText, kFieldText, kFieldText, kFieldName}},  // NAPTR
};

const Layout* layoutOf(uint16_t type) {
  for (const auto& l : kLayouts) {
    if (l.type == type) return &l;
  }
  return nullptr;
}

bool isNameDataType(uint16_t type) {
  return type == kTypeCNAME || type == kTypePTR || type == kTypeNS;
}

// ---------------------------------------------------------------------------------------
// Reading

// Reads the name at off of the message p[0..n) into out; off moves past the name's bytes
// at that place (past the first compression pointer, when there is one).
//
// A pointer must point before the start of the stretch of labels that holds it (the name's
// start, or the target of the previous pointer). Each jump therefore lands strictly
// earlier than the one before, and no input can loop.
Status readName(const uint8_t* p, size_t n, size_t& off, Wire& out) {
  out.clear();
  size_t pos = off;
  size_t stretch = off;
  bool jumped = false;
  for (;;) {
    if (pos >= n) return fail(fmt::format("name: the message ends at offset {}", pos));
    const uint8_t len = p[pos];
    if (len == 0) {
      out.push_back(0);
      if (!jumped) off = pos + 1;
      return ok();
    }
    if ((len & kPointerBits) == kPointerBits) {
      if (pos + 1 >= n) {
        return fail(fmt::format("name: the message ends inside the compression pointer at offset {}",
                                pos));
      }
      const size_t target = load16(p + pos) & kMaxPointerTarget;
      if (target >= n) {
        return fail(fmt::format(
            "name: compression pointer at offset {} points past the end of the message (to {} of "
            "{} bytes)",
            pos, target, n));
      }
      if (target >= stretch) {
        if (target <= pos) {
          return fail(fmt::format("name: compression pointer at offset {} to {} makes a loop", pos,
                                  target));
        }
        return fail(fmt::format("name: compression pointer at offset {} points forward (to {})",
                                pos, target));
      }
      if (!jumped) off = pos + 2;
      jumped = true;
      pos = stretch = target;
      continue;
    }
    if (len > kMaxLabelLength) {
      return fail(fmt::format("name: label of {} bytes at offset {} (at most {})", len, pos,
                              kMaxLabelLength));
    }
    if (pos + 1 + len > n) {
      return fail(fmt::format("name: label of {} bytes at offset {} runs past the end of the message",
                              len, pos));
    }
    // The label, its length byte and the root label that must still follow.
    if (out.size() + 1 + len + 1 > kMaxNameLength) {
      return fail(fmt::format("name: longer than {} bytes at offset {}", kMaxNameLength, pos));
    }
    out.insert(out.end(), p + pos, p + pos + 1 + len);
    pos += 1 + len;
  }
}

// A name inside record data that ends at end: the name's own bytes must stay inside.
Status readDataName(const uint8_t* p, size_t n, size_t& pos, size_t end, Wire& out) {
  const size_t start = pos;
  if (auto st = readName(p, n, pos, out); !st) return st;
  if (pos > end) {
    return fail(fmt::format("name at offset {} runs past the end of the data at offset {}", start,
                            end));
  }
  return ok();
}

Status readLayout(const uint8_t* p, size_t n, size_t pos, size_t end, const Layout& layout,
                  std::vector<uint8_t>& out) {
  out.reserve(end - pos);
  Wire name;
  for (int8_t field : layout.fields) {
    if (field == 0) break;
    if (field == kFieldName) {
      if (auto st = readDataName(p, n, pos, end, name); !st) return st;
      out.insert(out.end(), name.begin(), name.end());
      continue;
    }
    size_t len = 0;
    if (field == kFieldRest) {
      len = end - pos;
    } else if (field == kFieldText) {
      len = pos < end ? 1 + size_t{p[pos]} : 1;
    } else {
      len = static_cast<size_t>(field);
    }
    if (pos + len > end) {
      return fail(fmt::format("field at offset {} runs past the end of the data at offset {}",
                              pos, end));
    }
    out.insert(out.end(), p + pos, p + pos + len);
    pos += len;
  }
  if (pos != end) return fail(fmt::format("{} left over at offset {}", byteCount(end - pos), pos));
  return ok();
}

// The data of r, r.type set, from p[pos..end).
Status readData(const uint8_t* p, size_t n, size_t pos, size_t end, Record& r) {
  const size_t len = end - pos;
  if (r.type == kTypeA && len == 4) {
    AData a;
    std::memcpy(a.addr.data(), p + pos, 4);
    r.data = a;
    return ok();
  }
  if (r.type == kTypeAAAA && len == 16) {
    AAAAData a;
    std::memcpy(a.addr.data(), p + pos, 16);
    r.data = a;
    return ok();
  }
  if (isNameDataType(r.type)) {
    auto& d = r.data.emplace<NameData>();
    if (auto st = readDataName(p, n, pos, end, NameAccess::wire(d.name)); !st) return st;
    if (pos != end) {
      return fail(fmt::format("{} left over at offset {}", byteCount(end - pos), pos));
    }
    return ok();
  }
  if (r.type == kTypeOPT) {
    auto& d = r.data.emplace<OptData>();
    while (pos < end) {
      if (pos + 4 > end || pos + 4 + load16(p + pos + 2) > end) {
        return fail(fmt::format("option at offset {} runs past the end of the data at offset {}",
                                pos, end));
      }
      auto& o = d.options.emplace_back();
      o.code = load16(p + pos);
      const size_t olen = load16(p + pos + 2);
      o.data.assign(p + pos + 4, p + pos + 4 + olen);
      pos += 4 + olen;
    }
    return ok();
  }
  auto& raw = r.data.emplace<RawData>().bytes;
  if (const Layout* layout = layoutOf(r.type)) return readLayout(p, n, pos, end, *layout, raw);
  raw.assign(p + pos, p + end);
  return ok();
}

Status readRecord(const uint8_t* p, size_t n, size_t& off, Record& r) {
  if (auto st = readName(p, n, off, NameAccess::wire(r.name)); !st) return st;
  if (off + 10 > n) {
    return fail(fmt::format("type, class, TTL and data length: the message ends at offset {}", n));
  }
  r.type = load16(p + off);
  r.cls = load16(p + off + 2);
  r.ttl = load32(p + off + 4);
  const size_t len = load16(p + off + 8);
  off += 10;
  if (off + len > n) {
    return fail(fmt::format("data of {} bytes at offset {} runs past the end of the message ({} "
                            "bytes)",
                            len, off, n));
  }
  const size_t start = off;
  off += len;
  if (auto st = readData(p, n, start, off, r); !st) {
    return fail(wrapf(st.error(), "data (type {}) at offset {}", r.type, start));
  }
  return ok();
}

Error itemError(const char* section, size_t index, size_t count, size_t at, const Error& cause) {
  return wrapf(cause, "dns: {} {} of {} at offset {}", section, index + 1, count, at);
}

// ---------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) { out_.clear(); }

  size_t size() const { return out_.size(); }
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  void put16(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

  // Writes a wire name. With compress, it ends with a pointer to the longest suffix already
  // written with the very same bytes; either way its labels serve later names. They join the
  // targets only once the whole name is written: a suffix of the name itself is not there to
  // compare with yet.
  void name(const uint8_t* w, bool compress = true) {
    std::array<uint16_t, kMaxNameLength / 2> fresh;  // a label takes at least 2 bytes
    size_t count = 0;
    bool pointed = false;
    for (size_t pos = 0; w[pos] != 0; pos += 1 + w[pos]) {
      for (size_t i = 0; compress && i < count_; ++i) {
        if (sameSuffix(targets_[i], w + pos)) {
          u16(static_cast<uint16_t>(0xc000 | targets_[i]));
          pointed = true;
          break;
        }
      }
      if (pointed) break;
      if (out_.size() <= kMaxPointerTarget) fresh[count++] = static_cast<uint16_t>(out_.size());
      bytes(w + pos, 1 + size_t{w[pos]});
    }
    if (!pointed) u8(0);
    for (size_t i = 0; i < count && count_ < targets_.size(); ++i) targets_[count_++] = fresh[i];
  }

  // Writes raw data that follows a layout, its names compressed when the layout allows it;
  // false (nothing written) when the bytes do not follow the layout.
  bool layout(const Layout& layout, const std::vector<uint8_t>& d) {
    // Check the whole data first, so that a failure leaves nothing half written.
    size_t pos = 0;
    for (int8_t field : layout.fields) {
      if (field != 0 && !skipField(field, d, pos)) return false;
    }
    if (pos != d.size()) return false;
    pos = 0;
    for (int8_t field : layout.fields) {
      if (field == 0) break;
      const size_t start = pos;
      (void)skipField(field, d, pos);  // checked above
      if (field == kFieldName) {
        name(d.data() + start, layout.compressOnWrite);
      } else {
        bytes(d.data() + start, pos - start);
      }
    }
    return true;
  }

 private:
  // Whether the name written at `at` (following its pointers) has the bytes of wire name w.
  bool sameSuffix(size_t at, const uint8_t* w) const {
    for (;;) {
      const uint8_t c = out_[at];
      if ((c & kPointerBits) == kPointerBits) {
        at = load16(&out_[at]) & kMaxPointerTarget;
        continue;
      }
      if (c != *w) return false;
      if (c == 0) return true;
      if (std::memcmp(&out_[at + 1], w + 1, c) != 0) return false;
      at += 1 + size_t{c};
      w += 1 + size_t{c};
    }
  }

  // Moves pos past one field of d; false when the field does not fit in d or, for a name,
  // is not an uncompressed, valid name.
  static bool skipField(int8_t field, const std::vector<uint8_t>& d, size_t& pos) {
    if (field == kFieldName) {
      const size_t start = pos;
      while (pos < d.size() && d[pos] != 0) {
        if (d[pos] > kMaxLabelLength) return false;
        pos += 1 + size_t{d[pos]};
      }
      if (pos >= d.size()) return false;
      ++pos;
      return pos - start <= kMaxNameLength;
    }
    if (field == kFieldRest) {
      pos = d.size();
      return true;
    }
    if (field == kFieldText) {
      if (pos >= d.size()) return false;
      pos += 1 + size_t{d[pos]};
    } else {
      pos += static_cast<size_t>(field);
    }
    return pos <= d.size();
  }

  std::vector<uint8_t>& out_;
  // Offsets of the labels written so far, each the start of a name's suffix.
  std::array<uint16_t, 256> targets_{};
  size_t count_ = 0;
};

const char* dataKind(const RecordData& d) {
  switch (d.index()) {
    case 1: return "A";
    case 2: return "AAAA";
    case 3: return "name";
    case 4: return "OPT";
    default: return "raw";
  }
}

Status writeData(Writer& w, const Record& r) {
  const bool fits = std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, AData>) return r.type == kTypeA;
        if constexpr (std::is_same_v<D, AAAAData>) return r.type == kTypeAAAA;
        if constexpr (std::is_same_v<D, NameData>) return isNameDataType(r.type);
        if constexpr (std::is_same_v<D, OptData>) return r.type == kTypeOPT;
        return true;
      },
      r.data);
  if (!fits) return fail(fmt::format("{} data in a record of type {}", dataKind(r.data), r.type));

  if (const auto* a = std::get_if<AData>(&r.data)) {
    w.bytes(a->addr.data(), a->addr.size());
  } else if (const auto* a6 = std::get_if<AAAAData>(&r.data)) {
    w.bytes(a6->addr.data(), a6->addr.size());
  } else if (const auto* nd = std::get_if<NameData>(&r.data)) {
    w.name(nd->name.wire().data());
  } else if (const auto* opt = std::get_if<OptData>(&r.data)) {
    for (const auto& o : opt->options) {
      if (o.data.size() > 0xffff) {
        return fail(fmt::format("option {} of {} bytes (at most 65535)", o.code, o.data.size()));
      }
      w.u16(o.code);
      w.u16(static_cast<uint16_t>(o.data.size()));
      w.bytes(o.data.data(), o.data.size());
    }
  } else {
    const auto& raw = std::get<RawData>(r.data).bytes;
    const Layout* layout = layoutOf(r.type);
    if (layout == nullptr || !w.layout(*layout, raw)) {
      w.bytes(raw.data(), raw.size());
    }
  }
  return ok();
}

Status writeRecord(Writer& w, const Record& r) {
  w.name(r.name.wire().data());
  w.u16(r.type);
  w.u16(r.cls);
  w.u32(r.ttl);
  const size_t lengthAt = w.size();
  w.u16(0);
  if (auto st = writeData(w, r); !st) return st;
  const size_t len = w.size() - lengthAt - 2;
  if (len > 0xffff) return fail(fmt::format("data of {} bytes (at most 65535)", len));
  w.put16(lengthAt, static_cast<uint16_t>(len));
  return ok();
}

Status write(const Message& m, std::vector<uint8_t>& out) {
  const Header& h = m.header;
  if (h.opcode > 15) return fail(fmt::format("dns: header: opcode {} does not fit in 4 bits", h.opcode));
  if (h.rcode > 15) {
    return fail(fmt::format(
        "dns: header: rcode {} does not fit in 4 bits (the higher bits go in an OPT record)",
        h.rcode));
  }
  struct Section {
    const char* name;
    const std::vector<Record>* records;
  };
  const std::array<Section, 3> sections{Section{"answer", &m.answers},
                                        Section{"authority", &m.authorities},
                                        Section{"additional", &m.additionals}};
  if (m.questions.size() > 0xffff) {
    return fail(fmt::format("dns: {} questions (at most 65535)", m.questions.size()));
  }
  for (const auto& s : sections) {
    if (s.records->size() > 0xffff) {
      return fail(fmt::format("dns: {} records in the {} section (at most 65535)",
                              s.records->size(), s.name));
    }
  }

  Writer w(out);
  w.u16(h.id);
  w.u8(static_cast<uint8_t>((h.response ? 0x80 : 0) | h.opcode << 3 | (h.authoritative ? 0x04 : 0) |
                            (h.truncated ? 0x02 : 0) | (h.recursionDesired ? 0x01 : 0)));
  w.u8(static_cast<uint8_t>((h.recursionAvailable ? 0x80 : 0) | (h.zero ? 0x40 : 0) |
                            (h.authenticData ? 0x20 : 0) | (h.checkingDisabled ? 0x10 : 0) |
                            h.rcode));
  w.u16(static_cast<uint16_t>(m.questions.size()));
  for (const auto& s : sections) w.u16(static_cast<uint16_t>(s.records->size()));

  for (const auto& q : m.questions) {
    w.name(q.name.wire().data());
    w.u16(q.type);
    w.u16(q.cls);
  }
  for (const auto& s : sections) {
    for (size_t i = 0; i < s.records->size(); ++i) {
      if (auto st = writeRecord(w, (*s.records)[i]); !st) {
        return fail(wrapf(st.error(), "dns: {} {}", s.name, i + 1));
      }
    }
  }
  if (w.size() > kMaxMessageLength) {
    return fail(fmt::format("dns: message of {} bytes (at most {})", w.size(), kMaxMessageLength));
  }
  return ok();
}

// The buffer pack and packedLength write into: it keeps its capacity, so a thread packs
// without growing a buffer each time.
std::vector<uint8_t>& scratch() {
  thread_local std::vector<uint8_t> buf;
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Names

std::string Name::toString() const {
  std::string out;
  appendTo(out);
  return out;
}

void Name::appendTo(std::string& out) const { appendPresentation(out, wire(), false); }

bool Name::equalFold(const Name& other) const {
  // Length bytes are below 64, outside the letters, so folding the whole wire form is safe.
  return wire_.size() == other.wire_.size() &&
         std::equal(wire_.begin(), wire_.end(), other.wire_.begin(),
                    [](uint8_t a, uint8_t b) { return foldByte(a) == foldByte(b); });
}

// g++ 12 at -O3 sees the small_vector move inside `return name` read past the inline
// buffer (a false -Wstringop-overread: the move copies size() bytes, never more than the
// buffer holds when it is in use).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
Result<Name> parseName(std::string_view text) {
  Name name;
  Wire& w = NameAccess::wire(name);
  if (text.empty() || text == ".") return name;
  auto fault = [&](std::string_view why) {
    return fail(fmt::format("dns: name {}: {}", quote(text), why));
  };
  w.clear();
  size_t label = 0;  // where the current label's length byte stands
  w.push_back(0);
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<uint8_t>(text[i++]);
    if (c == '.') {
      const size_t len = w.size() - label - 1;
      if (len == 0) return fault("empty label");
      w[label] = static_cast<uint8_t>(len);
      label = w.size();
      w.push_back(0);
      continue;
    }
    if (c == '\\') {
      if (i == text.size()) return fault("ends with a lone backslash");
      if (text[i] >= '0' && text[i] <= '9') {
        if (i + 3 > text.size() || !std::all_of(text.begin() + static_cast<ptrdiff_t>(i),
                                                text.begin() + static_cast<ptrdiff_t>(i + 3),
                                                [](char d) { return d >= '0' && d <= '9'; })) {
          return fault("\\ and a digit must be followed by two more digits");
        }
        const int v = (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
        if (v > 255) return fault(fmt::format("escape \\{} is over 255", text.substr(i, 3)));
        c = static_cast<uint8_t>(v);
        i += 3;
      } else {
        c = static_cast<uint8_t>(text[i++]);
      }
    }
    if (w.size() - label - 1 == kMaxLabelLength) {
      return fault(fmt::format("label of more than {} bytes", kMaxLabelLength));
    }
    w.push_back(c);
    // The root label's byte must still fit.
    if (w.size() >= kMaxNameLength) return fault(fmt::format("longer than {} bytes", kMaxNameLength));
  }
  if (const size_t len = w.size() - label - 1; len > 0) {
    w[label] = static_cast<uint8_t>(len);
    w.push_back(0);
  }
  return name;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

std::string queryName(const Name& name) {
  std::string out;
  out.reserve(name.wire().size());
  appendPresentation(out, name.wire(), true);
  out.pop_back();  // the trailing dot
  return out;
}

// ---------------------------------------------------------------------------------------
// Records

Addr Record::address() const {
  if (const auto* a = std::get_if<AData>(&data)) return Addr::from4(a->addr);
  if (const auto* a6 = std::get_if<AAAAData>(&data)) return Addr::from16(a6->addr);
  return {};
}

Record addressRecord(Name name, uint32_t ttl, const Addr& addr) {
  Record r{std::move(name), kTypeAAAA, kClassIN, ttl, {}};
  if (addr.is4()) {
    r.type = kTypeA;
    r.data = AData{addr.as4()};
  } else {
    r.data = AAAAData{addr.as16()};
  }
  return r;
}

Edns edns(const Record& opt) {
  return Edns{opt.cls, static_cast<uint8_t>(opt.ttl >> 24), static_cast<uint8_t>(opt.ttl >> 16),
              static_cast<uint16_t>(opt.ttl)};
}

Record optRecord(const Edns& fields, std::vector<Option> options) {
  const uint32_t ttl = uint32_t{fields.extendedRcode} << 24 | uint32_t{fields.version} << 16 |
                       fields.flags;
  return Record{Name(), kTypeOPT, fields.udpSize, ttl, OptData{std::move(options)}};
}

// ---------------------------------------------------------------------------------------
// Messages

Result<Message> unpack(std::span<const uint8_t> bytes) { return unpack(bytes, UnpackOptions{}); }

Result<Message> unpack(std::span<const uint8_t> bytes, const UnpackOptions& options) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  if (n < kHeaderLength) {
    return fail(fmt::format("dns: message of {} bytes is shorter than its {}-byte header", n,
                            kHeaderLength));
  }
  Message m;
  Header& h = m.header;
  h.id = load16(p);
  h.response = (p[2] & 0x80) != 0;
  h.opcode = static_cast<uint8_t>((p[2] >> 3) & 0x0f);
  h.authoritative = (p[2] & 0x04) != 0;
  h.truncated = (p[2] & 0x02) != 0;
  h.recursionDesired = (p[2] & 0x01) != 0;
  h.recursionAvailable = (p[3] & 0x80) != 0;
  h.zero = (p[3] & 0x40) != 0;
  h.authenticData = (p[3] & 0x20) != 0;
  h.checkingDisabled = (p[3] & 0x10) != 0;
  h.rcode = p[3] & 0x0f;

  size_t off = kHeaderLength;
  // Room is reserved for no more entries than the bytes can hold: a question takes at least
  // 5 bytes and a record 11.
  const size_t questions = load16(p + 4);
  m.questions.reserve(std::min(questions, (n - off) / 5));
  for (size_t i = 0; i < questions; ++i) {
    const size_t at = off;
    auto& q = m.questions.emplace_back();
    Status st = readName(p, n, off, NameAccess::wire(q.name));
    if (st && off + 4 > n) {
      st = fail(fmt::format("type and class: the message ends at offset {}", n));
    }
    if (!st) return fail(itemError("question", i, questions, at, st.error()));
    q.type = load16(p + off);
    q.cls = load16(p + off + 2);
    off += 4;
  }

  const std::array<std::pair<const char*, std::vector<Record>*>, 3> sections{
      {{"answer", &m.answers}, {"authority", &m.authorities}, {"additional", &m.additionals}}};
  for (size_t s = 0; s < sections.size(); ++s) {
    const size_t count = load16(p + 6 + 2 * s);
    auto& records = *sections[s].second;
    records.reserve(std::min(count, (n - off) / 11));
    for (size_t i = 0; i < count; ++i) {
      const size_t at = off;
      if (auto st = readRecord(p, n, off, records.emplace_back()); !st) {
        if (options.keepRecordsBeforeFault) {
          records.pop_back();
          return m;
        }
        return fail(itemError(sections[s].first, i, count, at, st.error()));
      }
    }
  }
  if (off != n && !options.keepRecordsBeforeFault) {
    return fail(fmt::format("dns: {} after the last record, from offset {}", byteCount(n - off), off));
  }
  return m;
}

Result<std::vector<uint8_t>> pack(const Message& message) {
  auto& buf = scratch();
  if (auto st = write(message, buf); !st) return fail(st.error());
  return std::vector<uint8_t>(buf.begin(), buf.end());
}

Result<size_t> packedLength(const Message& message) {
  auto& buf = scratch();
  if (auto st = write(message, buf); !st) return fail(st.error());
  return buf.size();
}

Result<Message> newQuery(std::string_view name, uint16_t type) {
  auto parsed = parseName(name);
  if (!parsed) return fail(parsed.error());
  Message m;
  std::array<uint8_t, 2> id{};
  secureRandomBytes(id);
  m.header.id = load16(id.data());
  m.header.recursionDesired = true;
  m.questions.push_back(Question{std::move(*parsed), type, kClassIN});
  return m;
}

std::string rcodeName(unsigned rcode) {
  static constexpr std::array<std::string_view, 24> kNames = {
      "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",  "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
      "NXRRSET", "NOTAUTH", "NOTZONE",  "DSOTYPENI", "",        "",        "",         "",
      "BADSIG",  "BADKEY",  "BADTIME",  "BADMODE",   "BADNAME", "BADALG",  "BADTRUNC", "BADCOOKIE"};
  if (rcode < kNames.size() && !kNames[rcode].empty()) return std::string(kNames[rcode]);
  return std::to_string(rcode);
}

}  // namespace orvo::base::dns
