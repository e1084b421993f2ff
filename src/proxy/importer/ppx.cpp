/*
 * Imports a profile in the ppx XML format. decodePPX makes the bytes UTF-8 text and re-decodes
 * everything after an XML declaration that names an 8-bit character set. ppxReader then streams
 * expat events straight into the ppxDoc record tree: a stack of open records picks, per element
 * name, the child record or text to fill, and unknown elements are noted and skipped with all they
 * contain. ppxImporter converts the tree into a model profile in a fixed order, options, proxies,
 * chains (ids first, members second) and rules, and adds a warning for every entry it drops or
 * changes. importPPXOn caps the input size and runs both stages and finalize.
 */
#include "proxy/importer/ppx.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {
namespace {

// ---- decoding ----

// What an open element fills: the record whose children are read next, or the text its
// character data is appended to (null for an element whose content is not read).
using ppxOpen =
    std::variant<std::string*, ppxDoc*, ppxOptions*, ppxResolve*, ppxViaProxy*, ppxProxyList*,
                 ppxProxy*, ppxAuth*, ppxChainList*, ppxChain*, ppxRuleList*, ppxRule*>;
using ppxChild = std::optional<ppxOpen>;  // nullopt: a child the parent does not take

// A text pointer that is null: the element is pushed, so its end tag pops it, but chars ignores
// its content and no child is taken. It serves elements whose attributes are all that is read.
constexpr ppxChild kPPXLeaf = ppxOpen(static_cast<std::string*>(nullptr));

// An attribute from the reader's list of name and value pairs.
std::optional<std::string> ppxOptAttr(const XML_Char** atts, std::string_view name) {
  // Expat passes attributes as a null-terminated array of alternating names and values; the first
  // match wins.
  for (; *atts; atts += 2) {
    if (name == atts[0]) return std::string(atts[1]);
  }
  return std::nullopt;
}

// A missing attribute and an empty one both give "".
std::string ppxAttr(const XML_Char** atts, std::string_view name) {
  return ppxOptAttr(atts, name).value_or("");
}

ppxFlag ppxFlagOf(const XML_Char** atts) { return ppxFlag{ppxAttr(atts, "enabled")}; }

// A text element that may appear more than once: the last one counts.
ppxChild ppxLast(std::string& text) {
  text.clear();
  return &text;
}

// The name is kept for a warning, and nullopt makes the reader skip the element's whole subtree.
ppxChild ppxUnknown(std::vector<std::string>& unknown, std::string_view name) {
  unknown.emplace_back(name);
  return std::nullopt;
}

// The children each record takes. Children of a text element, and everything inside an
// element no record takes, are passed over unread.
ppxChild ppxChildOf(std::string*, std::string_view, const XML_Char**) { return std::nullopt; }

// Each occurrence adds a record; the importer combines repeated Options, and every list is
// converted.
ppxChild ppxChildOf(ppxDoc* d, std::string_view n, const XML_Char**) {
  if (n == "Options") return &d->Options.emplace_back();
  if (n == "ProxyList") return &d->ProxyLists.emplace_back();
  if (n == "ChainList") return &d->ChainLists.emplace_back();
  if (n == "RuleList") return &d->RuleLists.emplace_back();
  return ppxUnknown(d->Unknown, n);
}

ppxChild ppxChildOf(ppxOptions* o, std::string_view n, const XML_Char** atts) {
  if (n == "Resolve") return &o->Resolve.emplace();
  if (n == "Encryption") {
    o->Encryption = ppxAttr(atts, "mode");
    return kPPXLeaf;
  }
  // Each flag element maps to its field; a repeat overwrites the earlier value.
  const std::pair<std::string_view, std::optional<ppxFlag>*> flags[] = {
      {"HttpProxiesSupport", &o->HTTPProxiesSupport},
      {"HandleDirectConnections", &o->HandleDirectConnections},
      {"ConnectionLoopDetection", &o->ConnectionLoopDetection},
      {"ProcessServices", &o->ProcessServices},
      {"ProcessOtherUsers", &o->ProcessOtherUsers},
      {"BlockUDP443", &o->BlockUDP443},
  };
  for (const auto& [name, field] : flags) {
    if (n == name) {
      *field = ppxFlagOf(atts);
      return kPPXLeaf;
    }
  }
  return ppxUnknown(o->Unknown, n);
}

ppxChild ppxChildOf(ppxResolve* r, std::string_view n, const XML_Char** atts) {
  if (n == "AutoModeDetection") {
    r->AutoModeDetection = ppxFlagOf(atts);
    return kPPXLeaf;
  }
  // Opened as a record so that TryLocalDnsFirst inside it is read.
  if (n == "ViaProxy") {
    ppxViaProxy& v = r->ViaProxy.emplace();
    v.Enabled = ppxAttr(atts, "enabled");
    return &v;
  }
  // emplace replaces any earlier ExclusionList, so the last one counts. OnlyFromListMode is kept
  // apart, every other attribute is saved as a pair for options to interpret or warn about, and
  // the element's text becomes the list.
  if (n == "ExclusionList") {
    ppxExclusion& e = r->ExclusionList.emplace();
    for (; *atts; atts += 2) {
      if (std::string_view(atts[0]) == "OnlyFromListMode") {
        e.OnlyFromListMode = atts[1];
      } else {
        e.Attrs.emplace_back(atts[0], atts[1]);
      }
    }
    return &e.Text;
  }
  if (n == "DnsUdpMode") return &r->DNSUDPMode.emplace();
  return ppxUnknown(r->Unknown, n);
}

ppxChild ppxChildOf(ppxViaProxy* v, std::string_view n, const XML_Char** atts) {
  if (n != "TryLocalDnsFirst") return ppxUnknown(v->Unknown, n);
  v->TryLocalDNSFirst = ppxFlagOf(atts);
  return kPPXLeaf;
}

// A new proxy or chain of a list, with its "id" and "type" attributes.
template <class Item>
ppxChild ppxItem(std::vector<Item>& items, const XML_Char** atts) {
  Item& x = items.emplace_back();
  x.ID = ppxAttr(atts, "id");
  x.Type = ppxAttr(atts, "type");
  return &x;
}

ppxChild ppxChildOf(ppxProxyList* l, std::string_view n, const XML_Char** atts) {
  if (n != "Proxy") return ppxUnknown(l->Unknown, n);
  return ppxItem(l->Proxies, atts);
}

// Address, Port, Options and Label use emplace, so a repeated element starts from an empty text
// and the last one counts. Authentication's enabled attribute stays optional, so an absent
// attribute can be told from an empty one.
ppxChild ppxChildOf(ppxProxy* p, std::string_view n, const XML_Char** atts) {
  if (n == "Address") return &p->Address.emplace();
  if (n == "Port") return &p->Port.emplace();
  if (n == "Options") return &p->Options.emplace();
  if (n == "Label") return &p->Label.emplace();
  if (n == "Authentication") {
    ppxAuth& a = p->Auth.emplace();
    a.Enabled = ppxOptAttr(atts, "enabled");
    return &a;
  }
  return ppxUnknown(p->Unknown, n);
}

ppxChild ppxChildOf(ppxAuth* a, std::string_view n, const XML_Char**) {
  if (n == "Username") return ppxLast(a->Username);
  if (n == "Password") return ppxLast(a->Password);
  return ppxUnknown(a->Unknown, n);
}

ppxChild ppxChildOf(ppxChainList* l, std::string_view n, const XML_Char** atts) {
  if (n != "Chain") return ppxUnknown(l->Unknown, n);
  return ppxItem(l->Chains, atts);
}

// Each Proxy child becomes a member whose text is the referenced id.
ppxChild ppxChildOf(ppxChain* c, std::string_view n, const XML_Char** atts) {
  if (n == "Name") return ppxLast(c->Name);
  if (n == "Proxy") return &c->Members.emplace_back(ppxMember{ppxOptAttr(atts, "enabled"), {}}).Ref;
  return ppxUnknown(c->Unknown, n);
}

ppxChild ppxChildOf(ppxRuleList* l, std::string_view n, const XML_Char** atts) {
  if (n != "Rule") return ppxUnknown(l->Unknown, n);
  ppxRule& r = l->Rules.emplace_back();
  r.Enabled = ppxOptAttr(atts, "enabled");
  return &r;
}

// Applications, Targets and Ports may repeat; each occurrence adds a text that the importer's list
// combines with a warning. A later Action replaces an earlier one.
ppxChild ppxChildOf(ppxRule* r, std::string_view n, const XML_Char** atts) {
  if (n == "Name") return ppxLast(r->Name);
  if (n == "Applications") return &r->Applications.emplace_back();
  if (n == "Targets") return &r->Targets.emplace_back();
  if (n == "Ports") return &r->Ports.emplace_back();
  if (n == "Action") return &r->Action.emplace(ppxAction{ppxAttr(atts, "type"), {}}).Ref;
  return ppxUnknown(r->Unknown, n);
}

// The name, entity or reference that starts at `offset`, for a message.
std::string ppxNameAt(std::string_view text, size_t offset) {
  const std::string_view rest = text.substr(std::min(offset, text.size()));
  return clip(rest.substr(0, rest.find_first_of(" \t\r\n/>=;\"'<")), 60);
}

// What the reader found wrong at `offset`, for "the file is not valid XML".
std::string ppxSyntaxError(std::string_view text, XML_Error code, size_t offset) {
  switch (code) {
    case XML_ERROR_INVALID_TOKEN: {
      const std::string_view at = text.substr(std::min(offset, text.size()));
      if (at.empty()) break;
      const base::DecodedRune r = base::decodeRune(at);
      // decodeRune reports a decoding failure as the replacement rune; checking the text for a
      // literal U+FFFD tells a real one apart from bytes that are not UTF-8.
      if (r.rune == base::kRuneError && !at.starts_with("\uFFFD")) {
        return "bytes that are not UTF-8";
      }
      // Control characters other than tab, line feed and carriage return, and U+FFFE and U+FFFF.
      if ((r.rune < 0x20 && r.rune != '\t' && r.rune != '\n' && r.rune != '\r') ||
          r.rune == 0xFFFE || r.rune == 0xFFFF) {
        return fmt::format("the character U+{:04X}, which XML does not allow", uint32_t(r.rune));
      }
      // The reader stops behind a "&" that no name and ";" follow.
      if (offset > 0) {
        const size_t amp = text.find_last_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.:#", offset - 1);
        if (amp != std::string_view::npos && text[amp] == '&') {
          return "an \"&\" that starts no entity or character reference (write \"&amp;\")";
        }
      }
      return fmt::format("the character {} is not allowed here",
                         base::quote(at.substr(0, r.width)));
    }
    case XML_ERROR_TAG_MISMATCH:
      return fmt::format("the end tag </{}> does not match the open element",
                         ppxNameAt(text, offset));
    case XML_ERROR_DUPLICATE_ATTRIBUTE:
      return fmt::format("the attribute {} appears twice", ppxNameAt(text, offset));
    case XML_ERROR_UNDEFINED_ENTITY:
      return fmt::format("the undefined entity {};", ppxNameAt(text, offset));
    case XML_ERROR_BAD_CHAR_REF:
      return fmt::format("the character reference {}; names a character XML does not allow",
                         ppxNameAt(text, offset));
    case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
      return "content after the end of the root element";
    case XML_ERROR_MISPLACED_XML_PI:
      return "an XML declaration that is not at the start of the file";
    case XML_ERROR_XML_DECL:
      return "the XML declaration is malformed";
    case XML_ERROR_UNCLOSED_TOKEN:
    case XML_ERROR_PARTIAL_CHAR:
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
      return "the file ends inside unfinished markup";
    default:
      break;
  }
  return "markup that is not well-formed";
}

// Reads a document with expat straight into a ppxDoc: no tree is built, and the proxy bound
// is checked as the Proxy elements arrive.
class ppxReader {
 public:
  explicit ppxReader(ppxDoc& doc) : doc_(doc) {}

  // Parses the whole text in one call with the final flag set. Results are checked in a fixed
  // order: a handler's exception, then a refusal, then expat's status. Stopping the parser makes
  // expat report failure, so the first two must come before the status.
  base::Status read(std::string_view text) {
    // The document's own encoding declaration is overridden: the text is UTF-8 by now.
    const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                         XML_ParserFree);
    // A null parser can only mean allocation failed.
    if (!parser) throw std::bad_alloc();
    parser_ = parser.get();
    // The handlers are captureless lambdas, so they convert to C function pointers; each finds the
    // reader through the user data and runs its work through call.
    XML_SetUserData(parser_, this);
    XML_SetStartElementHandler(parser_, [](void* self, const XML_Char* name, const XML_Char** a) {
      static_cast<ppxReader*>(self)->call([&](ppxReader& r) { r.start(name, a); });
    });
    XML_SetEndElementHandler(parser_, [](void* self, const XML_Char*) {
      static_cast<ppxReader*>(self)->call([](ppxReader& r) { r.end(); });
    });
    XML_SetCharacterDataHandler(parser_, [](void* self, const XML_Char* s, int len) {
      static_cast<ppxReader*>(self)->call([&](ppxReader& r) { r.chars(s, len); });
    });
    // Any document type declaration stops reading with an error that names its line.
    XML_SetStartDoctypeDeclHandler(
        parser_, [](void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
          static_cast<ppxReader*>(self)->call([](ppxReader& r) {
            r.refuse(
                base::errorf("ppx: the file is not valid XML (line {}: a document type "
                             "declaration is not allowed)",
                             XML_GetCurrentLineNumber(r.parser_)));
          });
        });

    // At most 20 MiB, or three times that once converted from an 8-bit character set.
    const XML_Status status =
        XML_Parse(parser_, text.data(), static_cast<int>(text.size()), XML_TRUE);
    if (fault_) std::rethrow_exception(fault_);
    if (refusal_) return base::fail(std::move(*refusal_));
    if (status == XML_STATUS_OK) return {};

    const XML_Error code = XML_GetErrorCode(parser_);
    if (code == XML_ERROR_NO_MEMORY) {
      return base::fail(base::Error::New("ppx: the reader ran out of memory"));
    }
    // These errors mean the input ended early. While the root is still open they are reported as a
    // truncated profile. After the root closed they fall through to the syntax message.
    const bool cutShort = code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN ||
                          code == XML_ERROR_PARTIAL_CHAR ||
                          code == XML_ERROR_UNCLOSED_CDATA_SECTION;
    if (cutShort && !rootClosed_) {
      return base::fail(base::Error::New("ppx: the file ends before the profile does"));
    }
    // Expat may report a negative byte index; it is clamped to 0.
    const auto offset =
        static_cast<size_t>(std::max<XML_Index>(XML_GetCurrentByteIndex(parser_), 0));
    return base::fail(base::errorf("ppx: the file is not valid XML (line {}: {})",
                                   XML_GetCurrentLineNumber(parser_),
                                   ppxSyntaxError(text, code, offset)));
  }

 private:
  // Runs a handler's work; a fault stops the reader and leaves it after the C frames.
  template <class F>
  void call(F&& work) {
    // Once stopped, further events are ignored. Exceptions must not cross expat's C frames, so
    // they are stored and rethrown by read.
    if (stopped_) return;
    try {
      work(*this);
    } catch (...) {
      fault_ = std::current_exception();
      stop();
    }
  }

  void stop() {
    stopped_ = true;
    // XML_FALSE: the parse cannot be resumed.
    XML_StopParser(parser_, XML_FALSE);
  }

  void refuse(base::Error e) {
    refusal_ = std::move(e);
    stop();
  }

  void start(const XML_Char* name, const XML_Char** atts) {
    // Inside a skipped element only the nesting depth is counted.
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    const std::string_view n(name);
    if (open_.empty()) {
      // A root of another name is refused whatever follows it.
      if (n != "ProxifierProfile") {
        refuse(base::errorf(
            "ppx: not a Proxifier profile (expected element <ProxifierProfile>, found <{}>)",
            clip(n, 60)));
        return;
      }
      doc_.Version = ppxAttr(atts, "version");
      doc_.Platform = ppxAttr(atts, "platform");
      doc_.ProductID = ppxAttr(atts, "product_id");
      doc_.ProductMinVer = ppxAttr(atts, "product_minver");
      open_.push_back(&doc_);
      return;
    }
    const ppxChild next =
        std::visit([&](auto* parent) { return ppxChildOf(parent, n, atts); }, open_.back());
    if (!next) {
      skip_ = 1;
      return;
    }
    // Counts Proxy elements across every ProxyList. The one after kMaxPPXProxies throws, call
    // catches it, and read rethrows it.
    if (std::holds_alternative<ppxProxy*>(*next) && ++proxies_ > kMaxPPXProxies) {
      throw limitError(fmt::format("the file holds more than {} proxies", kMaxPPXProxies));
    }
    open_.push_back(*next);
  }

  void end() {
    // A skipped element only lowers the depth; every pushed element, leaf or record, is popped
    // here.
    if (skip_ > 0) {
      --skip_;
      return;
    }
    open_.pop_back();
    // True once the root's end tag empties the stack.
    rootClosed_ = open_.empty();
  }

  void chars(const XML_Char* s, int len) {
    if (skip_ > 0 || open_.empty()) return;
    // Expat may split text into several calls, so it is appended, and only to a non-null text.
    if (std::string* const* text = std::get_if<std::string*>(&open_.back()); text && *text) {
      (*text)->append(s, static_cast<size_t>(len));
    }
  }

  ppxDoc& doc_;
  XML_Parser parser_ = nullptr;
  // The root first, so back() is the innermost open record.
  std::vector<ppxOpen> open_;  // the open elements a record takes, the root first
  size_t skip_ = 0;            // depth inside an element that is passed over
  size_t proxies_ = 0;
  bool rootClosed_ = false;
  bool stopped_ = false;
  std::optional<base::Error> refusal_;
  std::exception_ptr fault_;
};

// The encoding named by an XML declaration at the start of the text; nullopt without one.
std::optional<std::string> ppxDeclaredEncoding(std::string_view text, size_t& declEnd) {
  // Requires "<?xml" followed by a blank or "?", and sets declEnd just past "?>". For a
  // declaration with encoding="windows-1252" it returns windows-1252. An unterminated quote gives
  // nullopt.
  if (!text.starts_with("<?xml") || text.size() < 6 ||
      std::string_view(" \t\r\n?").find(text[5]) == std::string_view::npos) {
    return std::nullopt;
  }
  const size_t end = text.find("?>");
  if (end == std::string_view::npos) return std::nullopt;
  declEnd = end + 2;
  const std::string_view decl = text.substr(5, end - 5);
  size_t at = 0;
  while ((at = decl.find("encoding", at)) != std::string_view::npos) {
    const bool startsWord =
        at == 0 || std::string_view(" \t\r\n").find(decl[at - 1]) != std::string_view::npos;
    size_t i = at + 8;
    // The search resumes after this occurrence, so "xencoding" or an "encoding" without "=" and a
    // quoted value is passed over.
    at = i;
    if (!startsWord) continue;
    while (i < decl.size() && std::string_view(" \t\r\n").find(decl[i]) != std::string_view::npos)
      ++i;
    if (i >= decl.size() || decl[i] != '=') continue;
    ++i;
    while (i < decl.size() && std::string_view(" \t\r\n").find(decl[i]) != std::string_view::npos)
      ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) continue;
    const char q = decl[i];
    const size_t close = decl.find(q, i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(decl.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

// ---- the conversion ----

const char* ppxPlatformName(std::string_view os) {
  // Display names for warnings; an unknown platform gives "".
  if (os == "windows") return "Windows";
  if (os == "darwin") return "macOS";
  if (os == "linux") return "Linux";
  return "";
}

std::string ppxLowerTrim(std::string_view s) { return base::toLowerUnicode(trim(s)); }

// unreadable: entries were refused and none were kept.
struct ppxListResult {
  std::vector<std::string> entries;
  bool unreadable = false;
};

class ppxImporter {
 public:
  ppxImporter(const ppxDoc& doc, std::string_view host) : doc_(doc), host_(host) {
    profile_ = newProfile();
  }

  void run();
  model::Profile& profile() { return profile_; }
  warnings& warn() { return warn_; }

 private:
  // A chain converted before its members are resolved, with its source for chainMembers.
  struct pending {
    model::Group g;
    const ppxChain* src;
  };

  void unknown(const std::vector<std::string>& names, std::string_view context) {
    for (const std::string& n : names)
      warn_.add("unknown element <{}> in {} was ignored", n, context);
  }
  void options(const ppxOptions& o);
  void proxy(const ppxProxy& x);
  void skip(const std::string& id, const std::string& reason);
  model::Group chain(const ppxChain& c);
  void chainMembers(pending& p);
  void rules(const std::vector<const ppxRule*>& list);
  void action(model::Rule& r, const ppxRule& src);
  ppxListResult list(const std::vector<std::string>& texts, int kind, const std::string& desc);

  // ids_ is shared by proxies and chains, and idMap_ holds source id to profile id for each first
  // definition. skipped_ holds the reason each skipped proxy was dropped, for later references.
  // proxyTypes_ serves the HTTP-position check. appEntries_ counts application entries for the
  // platform warning.
  const ppxDoc& doc_;
  std::string host_;
  warnings warn_;
  model::Profile profile_;
  idSpace ids_;
  std::unordered_map<std::string, std::string> idMap_;
  std::unordered_map<std::string, std::string> skipped_;
  std::unordered_map<std::string, std::string> proxyTypes_;  // profile id → type
  std::string encryptionMode_ = "unknown";
  bool clearPasswords_ = false;
  size_t appEntries_ = 0;
};

void ppxImporter::run() {
  // An empty version only warns; any version other than 101 or 102 is still imported.
  const std::string_view version = trim(doc_.Version);
  if (version.empty()) {
    warn_.add("the profile has no version attribute; it was read as version 102");
  } else if (version != "101" && version != "102") {
    warn_.add("the profile has version {} (expected 101 or 102); it was imported anyway",
              quoteInput(doc_.Version));
  }
  unknown(doc_.Unknown, "<ProxifierProfile>");
  if (doc_.Options.size() > 1) {
    warn_.add("the profile has {} <Options> elements; they were combined", doc_.Options.size());
  }
  // The last Encryption element sets the mode. It is settled before any options or proxies, so
  // every password is handled the same way.
  for (const ppxOptions& o : doc_.Options) {
    if (o.Encryption) encryptionMode_ = ppxLowerTrim(*o.Encryption);
  }
  // Passwords are taken as they stand only when the mode is "disabled".
  clearPasswords_ = encryptionMode_ == "disabled";
  for (const ppxOptions& o : doc_.Options) options(o);

  for (const ppxProxyList& l : doc_.ProxyLists) {
    unknown(l.Unknown, "<ProxyList>");
    for (const ppxProxy& x : l.Proxies) proxy(x);
  }

  // Every chain claims its id before any member is resolved, so a chain may contain a chain
  // defined after it.
  std::vector<pending> chains;
  for (const ppxChainList& l : doc_.ChainLists) {
    unknown(l.Unknown, "<ChainList>");
    for (const ppxChain& c : l.Chains) chains.push_back(pending{chain(c), &c});
  }
  for (pending& p : chains) {
    chainMembers(p);
    profile_.Groups->push_back(std::move(p.g));
  }

  // Rules from all lists form one sequence, so only the overall last rule can become the Default
  // rule.
  std::vector<const ppxRule*> all;
  for (const ppxRuleList& l : doc_.RuleLists) {
    unknown(l.Unknown, "<RuleList>");
    for (const ppxRule& r : l.Rules) all.push_back(&r);
  }
  rules(all);

  const std::string os = ppxPlatformOS(doc_.Platform);
  // Warns only when the file's platform maps to an OS other than the host's and the rules hold
  // application entries.
  if (!os.empty() && os != host_ && appEntries_ > 0) {
    const char* name = ppxPlatformName(os);
    warn_.add(
        "this profile was written by Proxifier for {}: its {} application entries use {} "
        "program names and may need the names used on {}",
        name, appEntries_, name, ppxPlatformName(host_));
  }
}

void ppxImporter::options(const ppxOptions& o) {
  unknown(o.Unknown, "<Options>");
  model::DNS& dns = profile_.DNS;
  if (o.Resolve) {
    const ppxResolve& r = *o.Resolve;
    unknown(r.Unknown, "<Resolve>");
    // A missing element, or a value parseBool cannot read with false as default, counts as off.
    const bool a = r.AutoModeDetection && parseBool(r.AutoModeDetection->Enabled, false);
    const bool v = r.ViaProxy && parseBool(r.ViaProxy->Enabled, false);
    if (r.ViaProxy) {
      unknown(r.ViaProxy->Unknown, "<ViaProxy>");
      if (r.ViaProxy->TryLocalDNSFirst) {
        dns.TryLocalFirst = parseBool(r.ViaProxy->TryLocalDNSFirst->Enabled, false);
      }
    }
    // Auto detection wins over resolving through the proxy, which wins over local. Local is set
    // only when one of the two elements exists; with neither, the mode is left alone. For example,
    // auto detection off and ViaProxy enabled give "remote".
    if (a) {
      dns.Mode = "auto";
    } else if (v) {
      dns.Mode = "remote";
    } else if (r.AutoModeDetection || r.ViaProxy) {
      dns.Mode = "local";
    }
    if (r.ExclusionList) {
      const ppxExclusion& e = *r.ExclusionList;
      dns.OnlyListed = parseBool(e.OnlyFromListMode, false);
      ppxListResult listed = list({e.Text}, kHostEntries, "the name resolution list");
      std::vector<std::string> kept;
      for (const auto& [name, value] : e.Attrs) {
        // Attribute names are compared without case; each enabled one adds a fixed entry.
        const std::string l = base::toLowerUnicode(name);
        const char* entry = nullptr;
        if (l == "excludelocalhost") {
          entry = "localhost";
        } else if (l == "excludelocaldomain") {
          entry = "*.local";
        } else if (l == "excludeselfhostname") {
          entry = "%ComputerName%";
        } else if (l == "excludesimplehostnames") {
          entry = "%SimpleHostnames%";
        } else {
          warn_.add("unknown attribute {} of <ExclusionList> was ignored", name);
          continue;
        }
        if (parseBool(value, false)) kept.emplace_back(entry);
      }
      // In an inclusion list those entries would mean the opposite, so they are dropped.
      if (!kept.empty() && dns.OnlyListed) {
        warn_.add(
            "the name resolution list is an inclusion list (\"resolve ONLY the following\"), so "
            "its \"exclude localhost / computer name / simple names / *.local\" settings were "
            "not applied");
        kept.clear();
      }
      std::vector<std::string> entries;
      std::unordered_set<std::string> seen;
      // Listed entries come first, then the added ones, each kept once in first-seen order.
      for (auto* from : {&listed.entries, &kept}) {
        for (std::string& x : *from) {
          if (seen.insert(x).second) entries.push_back(std::move(x));
        }
      }
      dns.List = joinList(entries);
    }
    if (r.DNSUDPMode) {
      const std::string_view m = trim(*r.DNSUDPMode);
      // An empty value or "0" is accepted silently.
      if (!m.empty() && m != "0") {
        warn_.add("<DnsUdpMode> {} has no equivalent and was ignored", m);
      }
    }
  }
  model::Options& opt = profile_.Options;
  if (o.HandleDirectConnections) {
    opt.HandleDirect = parseBool(o.HandleDirectConnections->Enabled, false);
  }
  if (o.ConnectionLoopDetection) {
    opt.LoopDetection = parseBool(o.ConnectionLoopDetection->Enabled, false);
  }
  if (o.BlockUDP443) opt.BlockQUIC = parseBool(o.BlockUDP443->Enabled, false);
  // Set only when one of the two elements exists; true when either is enabled.
  if (o.ProcessServices || o.ProcessOtherUsers) {
    opt.OtherUsers = (o.ProcessServices && parseBool(o.ProcessServices->Enabled, false)) ||
                     (o.ProcessOtherUsers && parseBool(o.ProcessOtherUsers->Enabled, false));
  }
}

void ppxImporter::skip(const std::string& id, const std::string& reason) {
  // Only a non-empty id is recorded, so later references to it can give the reason.
  if (id.empty()) {
    warn_.add("a proxy without an id: {}; the proxy was skipped", reason);
    return;
  }
  skipped_.emplace(id, reason);
  warn_.add("proxy {}: {}; the proxy was skipped", quoteInput(id), reason);
}

void ppxImporter::proxy(const ppxProxy& x) {
  const std::string id(trim(x.ID));
  const std::string desc = id.empty() ? "a proxy without an id" : "proxy " + quoteInput(id);
  unknown(x.Unknown, desc);

  model::Proxy p;
  // The type is compared without case; SOCKS4 and SOCKS4A both become socks4 with the SOCKS4A flag
  // set.
  const std::string type = base::toUpperUnicode(trim(x.Type));
  if (type == "HTTP") {
    p.Type = "http";
  } else if (type == "HTTPS") {
    p.Type = "https";
  } else if (type == "SOCKS5") {
    p.Type = "socks5";
  } else if (type == "SOCKS4" || type == "SOCKS4A") {
    p.Type = "socks4";
    p.SOCKS4A = true;
  } else {
    skip(id, fmt::format("unknown proxy type {}", quoteInput(x.Type)));
    return;
  }
  std::string_view host = x.Address ? trim(*x.Address) : std::string_view();
  // Brackets around an IPv6 literal are removed: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) {
    skip(id, fmt::format("invalid address {}", quoteInput(host)));
    return;
  }
  p.Host = std::string(host);
  const std::string_view portText = x.Port ? trim(*x.Port) : std::string_view();
  auto port = portNumber(portText);
  if (!port) {
    skip(id, fmt::format("invalid port {}", quoteInput(portText)));
    return;
  }
  p.Port = *port;
  if (x.Label) p.Label = std::string(trim(*x.Label));

  if (x.Auth) {
    const ppxAuth& a = *x.Auth;
    unknown(a.Unknown, desc + " <Authentication>");
    const std::string user(trim(a.Username));
    // Without an enabled attribute, authentication is on when there is a user name.
    if (parseBool(a.Enabled.value_or(""), !user.empty())) {
      p.Username = user;
      if (!a.Password.empty()) {
        if (clearPasswords_) {
          p.Password = a.Password;
        } else {
          warn_.add(
              "{} ({}): the password is encrypted by Proxifier (encryption mode {}) and was not "
              "imported; re-enter the password, or re-export from Proxifier with encryption "
              "disabled",
              desc, hostPort(p.Host, p.Port), quoteInput(encryptionMode_));
        }
      }
      // socks4 has a user id instead of a user name and no password.
      if (p.Type == "socks4") {
        p.UserID = std::move(p.Username);
        p.Username.clear();
        p.Password.clear();
      }
    }
  }

  if (x.Options) {
    const std::string_view text = trim(*x.Options);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only plain decimal digits that fit in 64 bits are accepted.
    const bool digitsOnly =
        !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digitsOnly || ec != std::errc() || end != text.data() + text.size()) {
      warn_.add("{}: the options value {} is not a number and was ignored", desc, quoteInput(text));
    } else {
      // A value equal to the platform's plain value is dropped silently; any other is kept in the
      // notes with kPPXOptionsNote.
      const uint64_t plain = ppxPlatformOS(doc_.Platform) == "darwin" ? 0 : 48;
      if (value != plain) {
        p.Notes = fmt::format("{} {}.", kPPXOptionsNote, value);
        warn_.add(
            "{}: Proxifier options {} (0x{:X}) are not documented; the value was kept in the "
            "proxy's notes and is written back on export to .ppx",
            desc, value, value);
      }
    }
  }

  // The first definition keeps its id and is the one idMap_ leads to. A repeat, or a proxy without
  // an id, gets a fresh "p" id, and only a repeat warns.
  if (ids_.claim(id)) {
    p.ID = id;
    idMap_.emplace(id, id);
  } else {
    p.ID = ids_.fresh("p");
    if (!id.empty()) {
      warn_.add(
          "duplicate id {} (proxy {}): it was given id {}; rules and chains that use {} refer to "
          "the first definition",
          quoteInput(id), hostPort(p.Host, p.Port), p.ID, id);
    }
  }
  proxyTypes_.emplace(p.ID, p.Type);
  profile_.Proxies->push_back(std::move(p));
}

// Type matching is loose: "simple" exactly; anything containing "redund" becomes failover;
// anything containing "balanc" becomes loadbalance with the random strategy. Any other type falls
// back to a simple chain with a warning.
model::Group ppxImporter::chain(const ppxChain& c) {
  const std::string id(trim(c.ID));
  model::Group g;
  g.Name = std::string(trim(c.Name));
  if (g.Name.empty()) g.Name = "Chain " + id;
  unknown(c.Unknown, "chain " + quoteInput(g.Name));
  // An empty list, not an absent one, so chainMembers can push and an empty chain still exports as
  // a group.
  g.Members = std::vector<model::Member>{};
  const std::string type = ppxLowerTrim(c.Type);
  if (type == "simple") {
    g.Type = "chain";
  } else if (type.find("redund") != std::string::npos) {
    g.Type = "failover";
  } else if (type.find("balanc") != std::string::npos) {
    g.Type = "loadbalance";
    g.Strategy = "random";
  } else {
    g.Type = "chain";
    warn_.add("chain {} has an unknown type {}; it was imported as a simple chain",
              quoteInput(g.Name), quoteInput(c.Type));
  }
  if (ids_.claim(id)) {
    g.ID = id;
    idMap_.emplace(id, id);
  } else {
    g.ID = ids_.fresh("g");
    if (!id.empty()) {
      warn_.add(
          "duplicate id {} (chain {}): it was given id {}; rules that use {} refer to the first "
          "definition",
          quoteInput(id), quoteInput(g.Name), g.ID, id);
    }
  }
  return g;
}

// References resolve through idMap_, so a repeated id reaches its first definition. A member that
// names the chain itself, a skipped proxy or an unknown id is removed with a warning. Members
// without an enabled attribute are enabled.
void ppxImporter::chainMembers(pending& p) {
  model::Group& g = p.g;
  const std::string name = quoteInput(g.Name);
  for (const ppxMember& m : p.src->Members) {
    const std::string ref(trim(m.Ref));
    if (auto it = idMap_.find(ref); it != idMap_.end()) {
      if (it->second == g.ID) {
        warn_.add("chain {} contains itself; that entry was removed", name);
        continue;
      }
      g.Members->push_back(model::Member{it->second, parseBool(m.Enabled.value_or(""), true)});
    } else if (auto s = skipped_.find(ref); s != skipped_.end()) {
      warn_.add("chain {}: proxy {} was skipped ({}), so it was removed from the chain", name,
                quoteInput(ref), s->second);
    } else {
      warn_.add("chain {} refers to proxy id {}, which does not exist; the entry was removed", name,
                quoteInput(ref));
    }
  }
  // An empty chain is still added; the warning only says how such a chain behaves.
  if (g.Members->empty()) {
    warn_.add("chain {} is empty (Proxifier connects directly through an empty chain)", name);
    return;
  }
  if (g.Type != "chain") return;
  // Finds the last enabled member, or leaves size() when none is enabled, which keeps the next
  // loop from running. For [http on, socks on, x off], last is 1, and the enabled http at 0 warns.
  size_t last = g.Members->size();
  for (size_t i = g.Members->size(); i-- > 0;) {
    if ((*g.Members)[i].Enabled) {
      last = i;
      break;
    }
  }
  for (size_t i = 0; i < last && last < g.Members->size(); ++i) {
    const model::Member& m = (*g.Members)[i];
    if (!m.Enabled) continue;
    auto t = proxyTypes_.find(m.Ref);
    if (t != proxyTypes_.end() && t->second == "http") {
      warn_.add("chain {}: the HTTP proxy {} must be the last one in the chain", name,
                quoteInput(m.Ref));
    }
  }
}

ppxListResult ppxImporter::list(const std::vector<std::string>& texts, int kind,
                                const std::string& desc) {
  ppxListResult res;
  if (texts.size() > 1) {
    warn_.add("{}: the element appears {} times; the entries were combined", desc, texts.size());
  }
  size_t refused = 0;
  std::unordered_set<std::string> seen;
  for (const std::string& text : texts) {
    std::string prev;
    // The kind picks the tokenizing mode: host and port lists also split at blanks and tabs.
    for (listToken& t : tokenizeList(text, kind)) {
      if (t.missingSep) {
        warn_.add(
            "{}: {} and {} are separated by a line break or blank instead of ';'; they were read "
            "as two entries",
            desc, base::quote(clip(prev, 60)), base::quote(clip(t.text, 60)));
      }
      // Entries are compared after normalisation, so two spellings of one entry are kept once.
      // Refused entries only count toward unreadable.
      auto n = normalizeEntry(kind, t.text);
      if (!n) {
        warn_.add("{}: {}; the entry was skipped", desc, n.error().message());
        ++refused;
      } else if (seen.insert(*n).second) {
        res.entries.push_back(std::move(*n));
      }
      // The raw token, kept for the next missing-separator message.
      prev = std::move(t.text);
    }
  }
  res.unreadable = res.entries.empty() && refused > 0;
  return res;
}

void ppxImporter::rules(const std::vector<const ppxRule*>& all) {
  bool haveDefault = false;
  for (size_t i = 0; i < all.size(); ++i) {
    const ppxRule& src = *all[i];
    const size_t n = i + 1;
    model::Rule r;
    r.Name = std::string(trim(src.Name));
    const std::string desc = "rule " + quoteInput(r.Name.empty() ? fmt::format("#{}", n) : r.Name);
    unknown(src.Unknown, desc);
    r.Enabled = parseBool(src.Enabled.value_or(""), true);

    // Three parallel arrays indexed by k: applications, hosts, ports.
    const std::vector<std::string>* texts[] = {&src.Applications, &src.Targets, &src.Ports};
    const int kinds[] = {kAppEntries, kHostEntries, kPortEntries};
    const char* words[] = {"applications", "target hosts", "target ports"};
    std::string* fields[] = {&r.Apps, &r.Hosts, &r.Ports};
    bool unreadable[3] = {false, false, false};
    bool anyElement = false;
    bool anyEntry = false;
    for (int k = 0; k < 3; ++k) {
      if (!texts[k]->empty()) anyElement = true;
      ppxListResult got = list(*texts[k], kinds[k], desc + " " + words[k]);
      // Counts entries kept after normalisation and removal of repeats.
      if (k == 0) appEntries_ += got.entries.size();
      unreadable[k] = got.unreadable;
      anyEntry = anyEntry || !got.entries.empty();
      *fields[k] = joinList(got.entries);
    }
    if (r.Name.ends_with("[auto-created]")) r.AutoCreated = true;
    // A rule matches everything when it has no list element at all, or only empty ones. A list
    // whose entries were all refused does not count; that rule is disabled below instead.
    const bool everything =
        !anyElement || (!anyEntry && !unreadable[0] && !unreadable[1] && !unreadable[2]);
    // Only the overall last such rule becomes the Default rule; an earlier one is kept as an
    // ordinary rule with a warning.
    if (everything && n == all.size()) {
      r.Default = true;
      haveDefault = true;
      if (!r.Enabled) {
        warn_.add("the Default rule was marked disabled; the Default rule always applies");
        r.Enabled = true;
      }
      if (r.Name.empty()) r.Name = "Default";
    } else if (everything) {
      warn_.add(
          "{} has no applications, hosts or ports, so it matches everything and the rules after "
          "it never apply",
          desc);
    }
    if (r.Name.empty()) {
      r.Name = fmt::format("Rule {}", n);
      warn_.add("rule {} has no name; it was named {}", n, base::quote(r.Name));
    }
    for (int k = 0; k < 3; ++k) {
      // Each unreadable list disables the rule and adds a note with its raw text, clipped to 200
      // characters.
      if (!unreadable[k]) continue;
      r.Enabled = false;
      std::string joined;
      for (const std::string& t : *texts[k]) {
        if (!joined.empty()) joined += "; ";
        joined += t;
      }
      std::string note = fmt::format("Imported disabled: its {} could not be read ({}).", words[k],
                                     clip(joined, 200));
      r.Notes = r.Notes.empty() ? std::move(note) : r.Notes + " " + note;
      warn_.add("{} was disabled: none of its {} could be read", desc, words[k]);
    }
    // Runs after the Default flag is decided, since a missing action is handled differently for
    // the Default rule.
    action(r, src);
    profile_.Rules->push_back(std::move(r));
  }
  // Without a Default rule one is appended; the warning is skipped when the file had no rules at
  // all.
  if (haveDefault) return;
  if (!all.empty()) {
    warn_.add(
        "the last rule is not a Default rule (one with only a name and an action); a Default "
        "rule that connects directly was added");
  }
  model::Rule d;
  d.Name = "Default";
  d.Enabled = true;
  d.Default = true;
  d.Action.Type = "direct";
  profile_.Rules->push_back(std::move(d));
}

void ppxImporter::action(model::Rule& r, const ppxRule& src) {
  if (!src.Action) {
    if (r.Default) {
      r.Action.Type = "direct";
      warn_.add("the Default rule has no action; it connects directly");
    } else {
      brokenAction(r, "has no action", warn_);
    }
    return;
  }
  const std::string type = ppxLowerTrim(src.Action->Type);
  // Types are compared lower-cased and trimmed; proxy and chain actions both become a proxy action
  // on the profile id found in idMap_.
  if (type == "direct" || type == "block") {
    r.Action.Type = type;
    return;
  }
  if (type == "proxy" || type == "chain") {
    const std::string ref(trim(src.Action->Ref));
    if (auto it = idMap_.find(ref); it != idMap_.end()) {
      r.Action.Type = "proxy";
      r.Action.Ref = it->second;
    } else if (auto s = skipped_.find(ref); s != skipped_.end()) {
      brokenAction(
          r, fmt::format("uses {} {}, which was skipped ({})", type, quoteInput(ref), s->second),
          warn_);
    } else {
      brokenAction(
          r, fmt::format("refers to {} id {}, which does not exist", type, quoteInput(ref)), warn_);
    }
    return;
  }
  brokenAction(r, fmt::format("has an unknown action type {}", quoteInput(src.Action->Type)),
               warn_);
}

}  // namespace

std::string ppxPlatformOS(std::string_view platform) {
  // Accepts three spellings for macOS and "windows"; anything else, including an empty value,
  // gives "".
  const std::string p = ppxLowerTrim(platform);
  if (p == "mac" || p == "macos" || p == "macosx") return "darwin";
  if (p == "windows") return "windows";
  return {};
}

// ASCII bytes are copied. Every other byte becomes the code point of the same value, so 0xE9
// becomes U+00E9 and takes two UTF-8 bytes. With cp1252, bytes 0x80 to 0x9F go through kHigh
// wherever its entry is not 0. The reserve adds one eighth as a guess for multi-byte output.
std::string latin1ToUTF8(std::string_view bytes, bool cp1252) {
  // Windows-1252 at 0x80..0x9F; 0 marks the five bytes the code page leaves undefined.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    if (b < 0x80) {
      out += ch;
      continue;
    }
    char32_t r = b;
    if (cp1252 && b <= 0x9F && kHigh[b - 0x80] != 0) r = kHigh[b - 0x80];
    base::appendRune(out, r);
  }
  return out;
}

base::Result<std::string> ppxCharsetReader(std::string_view name, std::string_view input) {
  // Names are compared trimmed and lower-cased; names of UTF-8, UTF-16 and ASCII pass the input
  // through unchanged.
  const std::string n = ppxLowerTrim(name);
  if (n == "utf-8" || n == "utf8" || n == "ascii" || n == "us-ascii" || n == "utf-16" ||
      n == "utf-16be" || n == "utf-16le" || n == "unicode") {
    return std::string(input);
  }
  // The whole input is at most 20 MiB; the rest is read to its end in one piece.
  if (n == "windows-1252" || n == "cp1252") return latin1ToUTF8(input, true);
  if (n == "latin1" || n == "latin-1" || n == "l1" || n == "iso-8859-1" || n == "iso8859-1") {
    return latin1ToUTF8(input, false);
  }
  return base::fail(
      base::errorf("unsupported text encoding {} (save the profile as UTF-8)", quoteInput(name)));
}

base::Status decodePPX(std::string_view data, ppxDoc& doc) {
  // The whole input is made UTF-8 first; an input that is empty or only blanks is refused.
  std::string text = toUTF8(std::string(data));
  if (trim(text).empty()) return base::fail(base::Error::New("ppx: the file is empty"));

  size_t declEnd = 0;
  // A declared encoding other than UTF-8 re-decodes only the bytes after the declaration; the
  // declaration itself stays in the text.
  if (auto enc = ppxDeclaredEncoding(text, declEnd); enc && ppxLowerTrim(*enc) != "utf-8") {
    auto rest = ppxCharsetReader(*enc, std::string_view(text).substr(declEnd));
    if (!rest) return base::fail(base::errorf("ppx: {}", rest.error().message()));
    text.resize(declEnd);
    text += *rest;
  }

  return ppxReader(doc).read(text);
}

base::Result<ImportResult> importPPXOn(std::string_view data, std::string_view hostPlatform) {
  // The size is checked before any decoding or copying.
  if (data.size() > kMaxFileSize) return base::fail(std::string(kFileTooLarge));
  return guard("ppx", [&]() -> base::Result<ImportResult> {
    ppxDoc doc;
    if (auto st = decodePPX(data, doc); !st) return base::fail(st.error());
    ppxImporter imp(doc, hostPlatform);
    imp.run();
    finalize(imp.profile(), imp.warn());
    return ImportResult{std::move(imp.profile()), "ppx", imp.warn().out()};
  });
}

base::Result<ImportResult> ImportPPX(std::string_view data) {
  return importPPXOn(data, base::kPlatform);
}

}  // namespace orvo::proxy::importer
