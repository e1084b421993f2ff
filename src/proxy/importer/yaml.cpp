/*
 * Builds the compact YAML tree from yaml-cpp's parser events and implements the reads of the tree,
 * its mapping views and the walker. parseYAML turns the input into UTF-8 and streams it to
 * YAML::Parser, whose events drive yamlBuilder. The builder appends every node to the document's
 * node vector and, when a container ends, moves its collected children into one contiguous range
 * of the kids vector. ymap keeps a mapping's keys in order, searched linearly while few and
 * through an open-addressing index once larger. yw resolves aliases and document wrappers, expands
 * merge keys and charges a budget that throws limitError once spent.
 */
#include "proxy/importer/yaml.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <istream>
#include <streambuf>

#include "base/text.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {

namespace {

// An input stream over text the caller keeps alive, without a copy of it.
class viewBuf : public std::streambuf {
 public:
  // setg takes non-const pointers; viewBuf overrides no write operation, so the text is only read,
  // and it must outlive the stream.
  explicit viewBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

}  // namespace

// Builds the tree from the reader's events.
class yamlBuilder : public YAML::EventHandler {
 public:
  explicit yamlBuilder(yamlDoc& doc) : doc_(doc) {}

  // The document node opens like a container, so its content becomes its single child when close
  // runs.
  void OnDocumentStart(const YAML::Mark&) override { open(add(ykind::document, YAML::NullAnchor)); }
  void OnDocumentEnd() override { close(); }

  // A null keeps begin and size at 0, so value() gives an empty text, and the null tag makes
  // scalar() report it absent.
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    const ynode n = add(ykind::scalar, anchor);
    doc_.nodes_[n].tag = ytag::null;
    doc_.nodes_[n].plain = true;
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const ynode n = add(ykind::alias, YAML::NullAnchor);
    // Anchors map to node indices when their node is added, and a container is added before its
    // children, so an alias may target an ancestor; an unknown anchor gives kNoNode, which resolve
    // reads as absent.
    doc_.nodes_[n].begin = anchor < anchors_.size() ? anchors_[anchor] : kNoNode;
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    const ynode n = add(ykind::scalar, anchor);
    yamlDoc::node& x = doc_.nodes_[n];
    x.tag = tagOf(tag);
    // yaml-cpp reports the non-specific tag "?" for a plain scalar without an explicit tag;
    // mappingDepth relies on this to accept "<<" only when written plainly.
    x.plain = tag == "?";
    x.begin = static_cast<uint32_t>(doc_.arena_.size());
    x.size = static_cast<uint32_t>(value.size());
    doc_.arena_ += value;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(add(ykind::sequence, anchor));
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(add(ykind::mapping, anchor));
  }
  void OnMapEnd() override { close(); }

 private:
  static ytag tagOf(std::string_view tag) {
    if (tag == "tag:yaml.org,2002:null" || tag == "!!null") return ytag::null;
    if (tag == "tag:yaml.org,2002:merge" || tag == "!!merge") return ytag::merge;
    return ytag::other;
  }

  // A new node, a child of the open container, recorded under its anchor.
  ynode add(ykind kind, YAML::anchor_t anchor) {
    // The check precedes push_back, so a document never exceeds kMaxYAMLNodes nodes; parseYAML
    // catches the limitError and reports it as invalid YAML.
    if (doc_.nodes_.size() >= kMaxYAMLNodes) {
      throw limitError(fmt::format("more than {} nodes", kMaxYAMLNodes));
    }
    const auto n = static_cast<ynode>(doc_.nodes_.size());
    doc_.nodes_.push_back(yamlDoc::node{0, 0, kind, ytag::other, false});
    // Only the document node is added with nothing open; every later node waits in pending_ for
    // its innermost open container.
    if (!open_.empty()) pending_.push_back(n);
    if (anchor != YAML::NullAnchor) {
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, kNoNode);
      anchors_[anchor] = n;
    }
    return n;
  }
  // Containers close innermost first, so pending_ works as a stack and `from` marks where this
  // container's children begin.
  void open(ynode n) { open_.push_back({n, pending_.size()}); }
  // The open container's children become one range of the kids vector.
  void close() {
    // Trace for a document holding {a: [1]}: closing the sequence sets begin 0, size 1, kids [4];
    // the mapping then gets begin 1, size 2 (kids [4,2,3]); the document begin 3, size 1. An end
    // with nothing open is ignored.
    if (open_.empty()) return;
    const auto [n, from] = open_.back();
    open_.pop_back();
    doc_.nodes_[n].begin = static_cast<uint32_t>(doc_.kids_.size());
    doc_.nodes_[n].size = static_cast<uint32_t>(pending_.size() - from);
    doc_.kids_.insert(doc_.kids_.end(), pending_.begin() + static_cast<ptrdiff_t>(from),
                      pending_.end());
    pending_.resize(from);
  }

  yamlDoc& doc_;
  std::vector<ynode> anchors_;
  std::vector<std::pair<ynode, size_t>> open_;  // node, start of its children in pending_
  std::vector<ynode> pending_;
};

std::string_view yamlDoc::value(ynode n) const {
  const node& x = nodes_[n];
  if (x.kind != ykind::scalar) return {};
  return std::string_view(arena_).substr(x.begin, x.size);
}

std::span<const ynode> yamlDoc::children(ynode n) const {
  const node& x = nodes_[n];
  // An alias's begin holds its target, not a kids offset, so it must not be read as a range.
  if (x.kind == ykind::scalar || x.kind == ykind::alias) return {};
  return std::span<const ynode>(kids_).subspan(x.begin, x.size);
}

base::Result<yamlDoc> parseYAML(std::string_view data, std::string_view format) {
  // The converted text lives until the function returns, outliving buf and the parser; values are
  // copied into the arena, so doc does not refer to it.
  const std::string text = toUTF8(std::string(data));
  yamlDoc doc;
  std::string reason;
  try {
    viewBuf buf(text);
    std::istream in(&buf);
    YAML::Parser parser(in);
    yamlBuilder builder(doc);
    // Only the first document is read; any later ones are ignored.
    parser.HandleNextDocument(builder);
  } catch (const limitError& e) {
    reason = e.what();
  } catch (const YAML::Exception& e) {
    // yaml-cpp marks count from zero, hence the + 1 for the message.
    reason = e.mark.is_null()
                 ? e.msg
                 : fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  // An empty or comment-only text produces no events; a bare document node is added so root() is
  // always valid.
  if (!reason.empty() || doc.nodes_.empty()) {
    if (!reason.empty()) {
      return base::fail(base::errorf("{}: the file is not valid YAML ({})", format, reason));
    }
    doc.nodes_.push_back(yamlDoc::node{0, 0, ykind::document, ytag::other, false});
  }
  return doc;
}

ynode ymap::at(std::string_view key) const {
  if (!exists_) return kNoNode;
  if (slots_.empty()) {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return values_[i];
    }
    return kNoNode;
  }
  const uint32_t i = slots_[slot(key)];
  return i == 0 ? kNoNode : values_[i - 1];
}

void ymap::reserve(size_t n) {
  keys_.reserve(n);
  values_.reserve(n);
  if (n > kLinearKeys) index(n);
}

void ymap::index(size_t n) {
  // Smallest power of two from 16 that is at least 2n, keeping the table at most half full: n = 20
  // gives 64.
  size_t size = 16;
  while (size < 2 * n) size *= 2;
  slots_.assign(size, 0);
  for (size_t i = 0; i < keys_.size(); ++i) slots_[slot(keys_[i])] = static_cast<uint32_t>(i + 1);
}

size_t ymap::slot(std::string_view key) const {
  const size_t mask = slots_.size() - 1;
  // Linear probing; the loop ends because the table always keeps empty slots.
  for (size_t s = std::hash<std::string_view>{}(key)&mask;; s = (s + 1) & mask) {
    if (slots_[s] == 0 || keys_[slots_[s] - 1] == key) return s;
  }
}

void ymap::put(std::string_view key, ynode value) {
  if (slots_.empty()) {
    // A repeated key keeps its first value, which is how explicit keys beat merged ones and
    // earlier merge sources beat later ones.
    if (at(key) != kNoNode) return;
    keys_.push_back(key);
    values_.push_back(value);
    // The index appears when the ninth key is added.
    if (keys_.size() > kLinearKeys) index(keys_.size());
    return;
  }
  // Rebuilt before inserting whenever the new key would make the table more than half full.
  if (2 * (keys_.size() + 1) > slots_.size()) index(2 * (keys_.size() + 1));
  const size_t s = slot(key);
  if (slots_[s] != 0) return;
  keys_.push_back(key);
  values_.push_back(value);
  slots_[s] = static_cast<uint32_t>(keys_.size());
}

void yw::charge(int64_t units) {
  budget_ -= units;
  // The budget stays negative once spent, so every later charge throws too.
  if (budget_ < 0) throw limitError(std::string(kYAMLTooComplex));
}

ynode yw::resolve(ynode n) const {
  // The bound check makes an out-of-range alias target read as absent; a cycle runs out of hops
  // and also gives kNoNode.
  for (int hops = 0; n != kNoNode && n < doc_.size(); ++hops) {
    if (hops >= kMaxYAMLHops) return kNoNode;
    switch (doc_.kind(n)) {
      case ykind::document: {
        const auto kids = doc_.children(n);
        n = kids.empty() ? kNoNode : kids.front();
        break;
      }
      case ykind::alias:
        n = doc_.target(n);
        break;
      default:
        return n;
    }
  }
  return kNoNode;
}

std::optional<std::string_view> yw::scalar(ynode n) const {
  n = resolve(n);
  if (n == kNoNode || doc_.kind(n) != ykind::scalar || doc_.at(n).tag == ytag::null) {
    return std::nullopt;
  }
  return doc_.value(n);
}

ymap yw::mappingDepth(ynode n, int depth) {
  ymap view;
  n = resolve(n);
  // Past kMaxMergeDepth the view does not exist, so a merge cycle stops after 16 nestings and
  // contributes no further keys.
  if (n == kNoNode || doc_.kind(n) != ykind::mapping || depth > kMaxMergeDepth) return view;
  view.exists_ = true;
  const auto kids = doc_.children(n);
  view.reserve(kids.size() / 2);
  std::vector<ynode> merges;
  // The i + 1 bound skips an unpaired last child.
  for (size_t i = 0; i + 1 < kids.size(); i += 2) {
    charge(1);
    const ynode key = resolve(kids[i]);
    if (key == kNoNode || doc_.kind(key) != ykind::scalar) continue;
    const yamlDoc::node& k = doc_.at(key);
    const std::string_view text = doc_.value(key);
    // A key counts as a merge through an explicit merge tag or a plain "<<"; a quoted "<<" stays
    // an ordinary key.
    if (k.tag == ytag::merge || (k.plain && text == "<<")) {
      merges.push_back(kids[i + 1]);
      continue;
    }
    view.put(text, kids[i + 1]);
  }
  // Merges run after all explicit keys so those take precedence; within a merge sequence, earlier
  // items win.
  for (const ynode source : merges) {
    const ynode s = resolve(source);
    if (s == kNoNode) continue;
    std::vector<ynode> items;
    if (doc_.kind(s) == ykind::sequence) {
      const auto list = doc_.children(s);
      items.assign(list.begin(), list.end());
    } else {
      items.push_back(s);
    }
    for (const ynode item : items) {
      const ymap merged = mappingDepth(item, depth + 1);
      if (!merged.exists_) continue;
      // The merged keys point into the document's arena, so they stay valid after `merged` is
      // destroyed.
      for (size_t k = 0; k < merged.keys_.size(); ++k) view.put(merged.keys_[k], merged.values_[k]);
    }
  }
  return view;
}

std::span<const ynode> yw::seq(ynode n) {
  n = resolve(n);
  if (n == kNoNode || doc_.kind(n) != ykind::sequence) return {};
  const auto items = doc_.children(n);
  charge(static_cast<int64_t>(items.size()));
  return items;
}

std::optional<std::string_view> yw::keyScalar(const ymap& v, std::string_view key) const {
  const ynode n = v.at(key);
  if (n == kNoNode) return std::nullopt;
  return scalar(n);
}

std::string yw::str(const ymap& v, std::string_view key) const {
  const auto s = keyScalar(v, key);
  return s ? std::string(trim(*s)) : std::string();
}

std::string yw::raw(const ymap& v, std::string_view key) const {
  const auto s = keyScalar(v, key);
  return s ? std::string(*s) : std::string();
}

std::optional<int64_t> yw::intv(const ymap& v, std::string_view key) const {
  const auto s = keyScalar(v, key);
  if (!s) return std::nullopt;
  std::string_view t = trim(*s);
  const bool negative = !t.empty() && t.front() == '-';
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  bool overflow = false;
  // After overflow the scan still checks every character, so a later non-digit gives nullopt,
  // while "99999999999999999999" gives INT64_MAX.
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // A magnitude of 2^63 or more clamps to INT64_MIN, so the negation below only sees values up
    // to INT64_MAX.
    if (overflow || magnitude >= kMax + 1) return INT64_MIN;
    return -static_cast<int64_t>(magnitude);
  }
  if (overflow || magnitude > kMax) return INT64_MAX;
  return static_cast<int64_t>(magnitude);
}

std::optional<bool> yw::boolv(const ymap& v, std::string_view key) const {
  const auto s = keyScalar(v, key);
  if (!s) return std::nullopt;
  // Lower-casing first lets "YES" or "Off" match.
  const std::string t = base::toLowerUnicode(trim(*s));
  if (t == "1" || t == "y" || t == "yes" || t == "on" || t == "true") return true;
  if (t == "0" || t == "n" || t == "no" || t == "off" || t == "false") return false;
  return std::nullopt;
}

std::vector<std::string> yw::strList(ynode n) {
  std::vector<std::string> out;
  const ynode r = resolve(n);
  if (r == kNoNode) return out;
  if (doc_.kind(r) == ykind::scalar) {
    // A lone scalar yields at most one item and a blank one none.
    if (const auto s = scalar(r); s && !trim(*s).empty()) out.emplace_back(trim(*s));
    return out;
  }
  for (const ynode item : seq(r)) {
    const ynode x = resolve(item);
    // Items that are containers or nulls are skipped rather than flattened.
    if (x == kNoNode || doc_.kind(x) != ykind::scalar) continue;
    if (const auto s = scalar(x); s && !trim(*s).empty()) out.emplace_back(trim(*s));
  }
  return out;
}

}  // namespace orvo::proxy::importer
