#include "proxy/importer/yaml_writer.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/text.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {
namespace {

// A plain scalar that a YAML 1.1 or 1.2 reader resolves to a number (YAML 1.1 integers in
// every base, with "_" and base-60 forms, its floats, whose fraction may hold more dots; the
// 1.2 core schema's forms) or a date. Broader than either reader: a text it matches is quoted,
// which never changes what the text reads as.
const RE2& yamlNumberLike() {
  static const RE2 re(
      "[-+]?(?:0b[01_]+|0o[0-7]+|0x[0-9a-fA-F_]+"
      "|[0-9][0-9_]*(?::[0-5]?[0-9])*(?:\\.[0-9._]*)?(?:[eE][-+]?[0-9]+)?"
      "|\\.[0-9._]*(?:[eE][-+]?[0-9]+)?|\\.(?:inf|Inf|INF))"
      "|\\.(?:nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt \\t].*)?");
  return re;
}

// Words a YAML 1.1 or 1.2 reader takes for a boolean or null, and YAML 1.1's "merge" and
// "value" keys.
bool yamlReservedWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "y",    "Y",    "yes",  "Yes",   "YES",   "n",     "N",  "no", "No", "NO",
      "true", "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off",
      "Off",  "OFF",  "null", "Null",  "NULL",  "~",     "<<", "="};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// Runes that a plain scalar cannot hold: control characters, the C1 range, YAML 1.1's line
// breaks U+2028 and U+2029, the byte-order mark and the two non-characters YAML excludes.
bool yamlNeedsEscape(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
         r == 0xFEFF || r == 0xFFFE || r == 0xFFFF;
}

bool yamlPlainOK(std::string_view s) {
  if (s.empty()) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) {
    return false;
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::decodeRune(s.substr(i));
    if (yamlNeedsEscape(d.rune)) return false;
    i += d.width;
  }
  if (s.size() <= 5 && yamlReservedWord(s)) return false;
  const char c = s.front();
  if ((c >= '0' && c <= '9') || c == '+' || c == '.') {
    if (RE2::FullMatch(s, yamlNumberLike())) return false;
  }
  return true;
}

void yamlAppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::decodeRune(s.substr(i));
    const char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (r <= 0xFF && yamlNeedsEscape(r)) {
          out += fmt::format("\\x{:02X}", static_cast<uint32_t>(r));
        } else if (yamlNeedsEscape(r)) {
          out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
        } else {
          out.append(s.substr(i, d.width));
        }
    }
    i += d.width;
  }
  out.push_back('"');
}

// Writes a yamlValue tree.
class yamlWriter {
 public:
  base::Result<std::string> document(const yamlValue& root) {
    writeMap(root, 0, false);
    if (!bad_.empty()) {
      return base::fail(base::errorf("the value of {} is not valid UTF-8", quoteInput(bad_)));
    }
    return std::move(out_);
  }

 private:
  void pad(int n) { out_.append(static_cast<size_t>(n), ' '); }

  void scalar(std::string_view s, std::string_view where) {
    if (!base::validUTF8(s)) {
      if (bad_.empty()) bad_ = std::string(where);
      return;
    }
    if (yamlPlainOK(s)) {
      out_.append(s);
    } else {
      yamlAppendQuoted(out_, s);
    }
  }

  void leaf(const yamlValue& v, std::string_view where) {
    if (v.k == yamlValue::kind::token) {
      out_ += v.s;
    } else {
      scalar(v.s, where);
    }
  }

  // The value after "key:" (or "- " for lists of lists): a leaf on the same line, an empty
  // container in flow form, any other container on the lines below at `indent`.
  void value(const yamlValue& v, int indent, std::string_view where) {
    switch (v.k) {
      case yamlValue::kind::text:
      case yamlValue::kind::token:
        out_.push_back(' ');
        leaf(v, where);
        out_.push_back('\n');
        return;
      case yamlValue::kind::list:
      case yamlValue::kind::map:
        if (v.items.empty()) {
          out_ += v.k == yamlValue::kind::list ? " []\n" : " {}\n";
        } else if (v.k == yamlValue::kind::list) {
          out_.push_back('\n');
          writeList(v, indent, where);
        } else {
          out_.push_back('\n');
          writeMap(v, indent, false);
        }
        return;
    }
  }

  // The entries at `indent`; with `inItem` the first line is already indented (after "- ").
  void writeMap(const yamlValue& m, int indent, bool inItem) {
    for (size_t i = 0; i < m.items.size(); ++i) {
      const std::string& key = m.keys[i];
      if (i > 0 || !inItem) pad(indent);
      const size_t start = out_.size();
      scalar(key, key);
      if (out_.size() - start > kYAMLMaxImplicitKey) {
        // "? key" then ":" on a line of its own, the value as always.
        out_.insert(start, "? ");
        out_.push_back('\n');
        pad(indent);
      }
      out_.push_back(':');
      value(m.items[i], indent + 2, key);
    }
  }

  void writeList(const yamlValue& l, int indent, std::string_view where) {
    for (const yamlValue& item : l.items) {
      pad(indent);
      out_.push_back('-');
      switch (item.k) {
        case yamlValue::kind::map:
          if (item.items.empty()) {
            out_ += " {}\n";
          } else {
            out_.push_back(' ');
            writeMap(item, indent + 2, true);
          }
          break;
        default:
          value(item, indent + 2, where);
      }
    }
  }

  std::string out_;
  std::string bad_;  // the key under which the first text that is not UTF-8 stands
};

}  // namespace

base::Result<std::string> writeYAML(const yamlValue& root) {
  yamlWriter w;
  return w.document(root);
}

std::optional<std::string> yamlScalar(std::string_view text) {
  if (!base::validUTF8(text)) return std::nullopt;
  if (yamlPlainOK(text)) return std::string(text);
  std::string out;
  yamlAppendQuoted(out, text);
  return out;
}

}  // namespace orvo::proxy::importer
