// The YAML reader and the walker every YAML value of an import goes through (the writer of the
// exports is yaml_writer.hpp).
//
// parseYAML reads the first document of a text into a compact node tree (one vector of small
// nodes, one text arena, anchors resolved to node indices, so an alias may point at its own
// ancestor). The walker `yw` reads that tree: it resolves aliases and document wrappers with a
// hop limit (a cycle or an endless chain reads as absent), applies merge keys ("<<") with
// their precedence and a nesting limit, charges every visited element to a budget per
// document (so a small file that multiplies one large mapping through aliases cannot run for
// ever), and gives typed reads that never fail: a missing, null or ill-typed value is absent.
//
// A document, its walker and its views belong to one import; nothing is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orvo::proxy::importer {

// The walker's element budget per document, and the text of its exhaustion (a limitError).
inline constexpr int64_t kYAMLBudget = 10'000'000;
inline constexpr std::string_view kYAMLTooComplex =
    "the file is too complex (too many YAML elements or aliases)";
// The reader refuses a document of more nodes than this (an element budget of its own: the
// tree of a 20 MiB file stays far below it).
inline constexpr size_t kMaxYAMLNodes = 8'000'000;
// Resolution gives up after this many hops; merges nest at most this deep.
inline constexpr int kMaxYAMLHops = 64;
inline constexpr int kMaxMergeDepth = 16;

// A node index of a document; kNoNode is absent.
using ynode = uint32_t;
inline constexpr ynode kNoNode = UINT32_MAX;

enum class ykind : uint8_t { document, sequence, mapping, scalar, alias };
// The two resolved tags the walker tests ("!!null" and "!!merge"), or neither.
enum class ytag : uint8_t { other, null, merge };

// The first document of a text.
class yamlDoc {
 public:
  struct node {
    uint32_t begin = 0;  // scalar: value offset in the arena; container: first child in kids;
                         // alias: the target node
    uint32_t size = 0;   // scalar: value length; document and container: number of children
    ykind kind = ykind::scalar;
    ytag tag = ytag::other;
    bool plain = false;  // a scalar written without quotes, explicit tag or block style
  };

  yamlDoc() = default;
  // A tree put together by hand (node 0 the document), for trees no YAML text can give, such
  // as a chain of aliases.
  yamlDoc(std::vector<node> nodes, std::vector<ynode> kids, std::string arena)
      : nodes_(std::move(nodes)), kids_(std::move(kids)), arena_(std::move(arena)) {}

  // The document node (index 0): its content, when there is any, is its only child.
  ynode root() const { return 0; }
  size_t size() const { return nodes_.size(); }
  const node& at(ynode n) const { return nodes_[n]; }
  ykind kind(ynode n) const { return nodes_[n].kind; }
  // A scalar's text exactly as read; empty for any other node.
  std::string_view value(ynode n) const;
  // A document's content, a sequence's items, a mapping's keys and values alternately.
  std::span<const ynode> children(ynode n) const;
  // An alias's target.
  ynode target(ynode n) const { return nodes_[n].begin; }

 private:
  friend class yamlBuilder;
  friend base::Result<yamlDoc> parseYAML(std::string_view data, std::string_view format);
  std::vector<node> nodes_;
  std::vector<ynode> kids_;
  std::string arena_;
};

// The first document of `data` (any byte-order mark or UTF-16 first turned into UTF-8), or
// "<format>: the file is not valid YAML (<reason>)". An empty text, or one of comments only,
// gives a document without content.
base::Result<yamlDoc> parseYAML(std::string_view data, std::string_view format);

// A view of one mapping and of everything merged into it. A default-made view is none: it
// exists nowhere and every read of it is absent.
class ymap {
 public:
  bool exists() const { return exists_; }
  // Every key once, in the order it took effect: explicit keys first, then merged ones.
  const std::vector<std::string_view>& keys() const { return keys_; }
  // The value node written for the key (not resolved), or kNoNode.
  ynode at(std::string_view key) const;
  bool has(std::string_view key) const { return at(key) != kNoNode; }

 private:
  friend class yw;
  // Views of up to this many keys are searched in order; larger ones get an index.
  static constexpr size_t kLinearKeys = 8;
  // Room for about n keys.
  void reserve(size_t n);
  // Builds the index for about n keys.
  void index(size_t n);
  // Adds the key with its value unless the view holds it already.
  void put(std::string_view key, ynode value);
  // The slot that holds the key, or the empty slot where it belongs.
  size_t slot(std::string_view key) const;

  bool exists_ = false;
  std::vector<std::string_view> keys_;
  std::vector<ynode> values_;  // by position in keys_
  // An open-addressing index once the view holds more than kLinearKeys keys: position in
  // keys_ + 1, 0 for an empty slot; a power of two in size, at most half full.
  std::vector<uint32_t> slots_;
};

// The walker of one document.
class yw {
 public:
  explicit yw(const yamlDoc& doc, int64_t budget = kYAMLBudget) : doc_(doc), budget_(budget) {}

  const yamlDoc& doc() const { return doc_; }
  int64_t budget() const { return budget_; }

  // The node after document wrappers and aliases, or kNoNode (64 hops, a cycle, nothing).
  ynode resolve(ynode n) const;
  // The text of the scalar n resolves to, unless it is absent or null.
  std::optional<std::string_view> scalar(ynode n) const;

  // The view of the mapping n resolves to; none when it is not one or depth is above 16.
  // Charges one unit per pair, skipped pairs too. Callers pass depth 0.
  ymap mappingDepth(ynode n, int depth);
  ymap mapping(ynode n) { return mappingDepth(n, 0); }
  // The items of the sequence n resolves to (not resolved), charging their number. The view
  // lives as long as the document.
  std::span<const ynode> seq(ynode n);

  // Typed reads of a key of a view.
  std::string str(const ymap& v, std::string_view key) const;  // trimmed; "" when absent
  std::string raw(const ymap& v, std::string_view key) const;  // as read; "" when absent
  // A decimal integer (optional sign, digits), one beyond 64 bits read as the nearest limit;
  // nullopt for anything else and when absent.
  std::optional<int64_t> intv(const ymap& v, std::string_view key) const;
  // 1/y/yes/on/true and 0/n/no/off/false in any case; nullopt for anything else.
  std::optional<bool> boolv(const ymap& v, std::string_view key) const;
  // A scalar as one trimmed text (never split), or the non-empty scalar items of a sequence.
  std::vector<std::string> strList(ynode n);

 private:
  void charge(int64_t units);
  std::optional<std::string_view> keyScalar(const ymap& v, std::string_view key) const;

  const yamlDoc& doc_;
  int64_t budget_;
};

}  // namespace orvo::proxy::importer
