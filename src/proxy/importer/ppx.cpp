#include "proxy/importer/ppx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <pugixml.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "proxy/importer/finalize.hpp"
#include "proxy/importer/lists.hpp"
#include "proxy/importer/util.hpp"

namespace orvo::proxy::importer {
namespace {

// ---- decoding ----

// All the character data directly inside an element, its pieces joined.
std::string ppxText(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

std::string ppxAttr(const pugi::xml_node& n, const char* name) {
  const pugi::xml_attribute a = n.attribute(name);
  return a ? std::string(a.value()) : std::string();
}

std::optional<std::string> ppxOptAttr(const pugi::xml_node& n, const char* name) {
  const pugi::xml_attribute a = n.attribute(name);
  if (!a) return std::nullopt;
  return std::string(a.value());
}

ppxFlag ppxFlagOf(const pugi::xml_node& n) { return ppxFlag{ppxAttr(n, "enabled")}; }

bool ppxIs(const pugi::xml_node& n, std::string_view name) { return name == n.name(); }

// Calls fn for every child element; the names fn does not take (it returns false) are
// collected in `unknown`.
template <class F>
void ppxChildren(const pugi::xml_node& n, std::vector<std::string>& unknown, F&& fn) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (!fn(c)) unknown.emplace_back(c.name());
  }
}

ppxResolve ppxDecodeResolve(const pugi::xml_node& n) {
  ppxResolve r;
  ppxChildren(n, r.Unknown, [&](const pugi::xml_node& c) {
    if (ppxIs(c, "AutoModeDetection")) {
      r.AutoModeDetection = ppxFlagOf(c);
    } else if (ppxIs(c, "ViaProxy")) {
      ppxViaProxy v;
      v.Enabled = ppxAttr(c, "enabled");
      ppxChildren(c, v.Unknown, [&](const pugi::xml_node& t) {
        if (!ppxIs(t, "TryLocalDnsFirst")) return false;
        v.TryLocalDNSFirst = ppxFlagOf(t);
        return true;
      });
      r.ViaProxy = std::move(v);
    } else if (ppxIs(c, "ExclusionList")) {
      ppxExclusion e;
      for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
        if (std::string_view(a.name()) == "OnlyFromListMode") {
          e.OnlyFromListMode = a.value();
        } else {
          e.Attrs.emplace_back(a.name(), a.value());
        }
      }
      e.Text = ppxText(c);
      r.ExclusionList = std::move(e);
    } else if (ppxIs(c, "DnsUdpMode")) {
      r.DNSUDPMode = ppxText(c);
    } else {
      return false;
    }
    return true;
  });
  return r;
}

ppxOptions ppxDecodeOptions(const pugi::xml_node& n) {
  ppxOptions o;
  const std::pair<const char*, std::optional<ppxFlag>*> flags[] = {
      {"HttpProxiesSupport", &o.HTTPProxiesSupport},
      {"HandleDirectConnections", &o.HandleDirectConnections},
      {"ConnectionLoopDetection", &o.ConnectionLoopDetection},
      {"ProcessServices", &o.ProcessServices},
      {"ProcessOtherUsers", &o.ProcessOtherUsers},
      {"BlockUDP443", &o.BlockUDP443},
  };
  ppxChildren(n, o.Unknown, [&](const pugi::xml_node& c) {
    if (ppxIs(c, "Resolve")) {
      o.Resolve = ppxDecodeResolve(c);
      return true;
    }
    if (ppxIs(c, "Encryption")) {
      o.Encryption = ppxAttr(c, "mode");
      return true;
    }
    for (const auto& [name, field] : flags) {
      if (ppxIs(c, name)) {
        *field = ppxFlagOf(c);
        return true;
      }
    }
    return false;
  });
  return o;
}

ppxProxy ppxDecodeProxy(const pugi::xml_node& n) {
  ppxProxy p;
  p.ID = ppxAttr(n, "id");
  p.Type = ppxAttr(n, "type");
  ppxChildren(n, p.Unknown, [&](const pugi::xml_node& c) {
    if (ppxIs(c, "Address")) {
      p.Address = ppxText(c);
    } else if (ppxIs(c, "Port")) {
      p.Port = ppxText(c);
    } else if (ppxIs(c, "Options")) {
      p.Options = ppxText(c);
    } else if (ppxIs(c, "Label")) {
      p.Label = ppxText(c);
    } else if (ppxIs(c, "Authentication")) {
      ppxAuth a;
      a.Enabled = ppxOptAttr(c, "enabled");
      ppxChildren(c, a.Unknown, [&](const pugi::xml_node& t) {
        if (ppxIs(t, "Username")) {
          a.Username = ppxText(t);
        } else if (ppxIs(t, "Password")) {
          a.Password = ppxText(t);
        } else {
          return false;
        }
        return true;
      });
      p.Auth = std::move(a);
    } else {
      return false;
    }
    return true;
  });
  return p;
}

ppxChain ppxDecodeChain(const pugi::xml_node& n) {
  ppxChain ch;
  ch.ID = ppxAttr(n, "id");
  ch.Type = ppxAttr(n, "type");
  ppxChildren(n, ch.Unknown, [&](const pugi::xml_node& c) {
    if (ppxIs(c, "Name")) {
      ch.Name = ppxText(c);
    } else if (ppxIs(c, "Proxy")) {
      ch.Members.push_back(ppxMember{ppxOptAttr(c, "enabled"), ppxText(c)});
    } else {
      return false;
    }
    return true;
  });
  return ch;
}

ppxRule ppxDecodeRule(const pugi::xml_node& n) {
  ppxRule r;
  r.Enabled = ppxOptAttr(n, "enabled");
  ppxChildren(n, r.Unknown, [&](const pugi::xml_node& c) {
    if (ppxIs(c, "Name")) {
      r.Name = ppxText(c);
    } else if (ppxIs(c, "Applications")) {
      r.Applications.push_back(ppxText(c));
    } else if (ppxIs(c, "Targets")) {
      r.Targets.push_back(ppxText(c));
    } else if (ppxIs(c, "Ports")) {
      r.Ports.push_back(ppxText(c));
    } else if (ppxIs(c, "Action")) {
      r.Action = ppxAction{ppxAttr(c, "type"), ppxText(c)};
    } else {
      return false;
    }
    return true;
  });
  return r;
}

void ppxDecodeRoot(const pugi::xml_node& root, ppxDoc& doc) {
  doc.Version = ppxAttr(root, "version");
  doc.Platform = ppxAttr(root, "platform");
  doc.ProductID = ppxAttr(root, "product_id");
  doc.ProductMinVer = ppxAttr(root, "product_minver");
  size_t proxies = 0;
  ppxChildren(root, doc.Unknown, [&](const pugi::xml_node& c) {
    if (ppxIs(c, "Options")) {
      doc.Options.push_back(ppxDecodeOptions(c));
    } else if (ppxIs(c, "ProxyList")) {
      ppxProxyList& l = doc.ProxyLists.emplace_back();
      ppxChildren(c, l.Unknown, [&](const pugi::xml_node& p) {
        if (!ppxIs(p, "Proxy")) return false;
        if (++proxies > kMaxPPXProxies) {
          throw limitError(fmt::format("the file holds more than {} proxies", kMaxPPXProxies));
        }
        l.Proxies.push_back(ppxDecodeProxy(p));
        return true;
      });
    } else if (ppxIs(c, "ChainList")) {
      ppxChainList& l = doc.ChainLists.emplace_back();
      ppxChildren(c, l.Unknown, [&](const pugi::xml_node& ch) {
        if (!ppxIs(ch, "Chain")) return false;
        l.Chains.push_back(ppxDecodeChain(ch));
        return true;
      });
    } else if (ppxIs(c, "RuleList")) {
      ppxRuleList& l = doc.RuleLists.emplace_back();
      ppxChildren(c, l.Unknown, [&](const pugi::xml_node& r) {
        if (!ppxIs(r, "Rule")) return false;
        l.Rules.push_back(ppxDecodeRule(r));
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
}

// The encoding named by an XML declaration at the start of the text; nullopt without one.
std::optional<std::string> ppxDeclaredEncoding(std::string_view text, size_t& declEnd) {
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

size_t ppxLineAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return static_cast<size_t>(
             std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(offset), '\n')) +
         1;
}

// Whether a reader error at `offset` lies in the last, unfinished construct of the text.
bool ppxAtEnd(std::string_view text, pugi::xml_parse_status status, size_t offset) {
  // The reader stops on the last character of a text cut short, or in the unfinished tag.
  if (status == pugi::status_no_document_element) return true;
  const size_t end = text.find_last_not_of(" \t\r\n") + 1;
  if (offset + 1 >= end) return true;
  return text.substr(offset).find_first_of("<>") == std::string_view::npos;
}

// ---- the conversion ----

const char* ppxPlatformName(std::string_view os) {
  if (os == "windows") return "Windows";
  if (os == "darwin") return "macOS";
  if (os == "linux") return "Linux";
  return "";
}

std::string ppxLowerTrim(std::string_view s) { return base::toLowerUnicode(trim(s)); }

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
  for (const ppxOptions& o : doc_.Options) {
    if (o.Encryption) encryptionMode_ = ppxLowerTrim(*o.Encryption);
  }
  clearPasswords_ = encryptionMode_ == "disabled";
  for (const ppxOptions& o : doc_.Options) options(o);

  for (const ppxProxyList& l : doc_.ProxyLists) {
    unknown(l.Unknown, "<ProxyList>");
    for (const ppxProxy& x : l.Proxies) proxy(x);
  }

  std::vector<pending> chains;
  for (const ppxChainList& l : doc_.ChainLists) {
    unknown(l.Unknown, "<ChainList>");
    for (const ppxChain& c : l.Chains) chains.push_back(pending{chain(c), &c});
  }
  for (pending& p : chains) {
    chainMembers(p);
    profile_.Groups->push_back(std::move(p.g));
  }

  std::vector<const ppxRule*> all;
  for (const ppxRuleList& l : doc_.RuleLists) {
    unknown(l.Unknown, "<RuleList>");
    for (const ppxRule& r : l.Rules) all.push_back(&r);
  }
  rules(all);

  const std::string os = ppxPlatformOS(doc_.Platform);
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
    const bool a = r.AutoModeDetection && parseBool(r.AutoModeDetection->Enabled, false);
    const bool v = r.ViaProxy && parseBool(r.ViaProxy->Enabled, false);
    if (r.ViaProxy) {
      unknown(r.ViaProxy->Unknown, "<ViaProxy>");
      if (r.ViaProxy->TryLocalDNSFirst) {
        dns.TryLocalFirst = parseBool(r.ViaProxy->TryLocalDNSFirst->Enabled, false);
      }
    }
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
      if (!kept.empty() && dns.OnlyListed) {
        warn_.add(
            "the name resolution list is an inclusion list (\"resolve ONLY the following\"), so "
            "its \"exclude localhost / computer name / simple names / *.local\" settings were "
            "not applied");
        kept.clear();
      }
      std::vector<std::string> entries;
      std::unordered_set<std::string> seen;
      for (auto* from : {&listed.entries, &kept}) {
        for (std::string& x : *from) {
          if (seen.insert(x).second) entries.push_back(std::move(x));
        }
      }
      dns.List = joinList(entries);
    }
    if (r.DNSUDPMode) {
      const std::string_view m = trim(*r.DNSUDPMode);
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
  if (o.ProcessServices || o.ProcessOtherUsers) {
    opt.OtherUsers = (o.ProcessServices && parseBool(o.ProcessServices->Enabled, false)) ||
                     (o.ProcessOtherUsers && parseBool(o.ProcessOtherUsers->Enabled, false));
  }
}

void ppxImporter::skip(const std::string& id, const std::string& reason) {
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
    const bool digitsOnly =
        !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digitsOnly || ec != std::errc() || end != text.data() + text.size()) {
      warn_.add("{}: the options value {} is not a number and was ignored", desc, quoteInput(text));
    } else {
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

model::Group ppxImporter::chain(const ppxChain& c) {
  const std::string id(trim(c.ID));
  model::Group g;
  g.Name = std::string(trim(c.Name));
  if (g.Name.empty()) g.Name = "Chain " + id;
  unknown(c.Unknown, "chain " + quoteInput(g.Name));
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
  if (g.Members->empty()) {
    warn_.add("chain {} is empty (Proxifier connects directly through an empty chain)", name);
    return;
  }
  if (g.Type != "chain") return;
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
    for (listToken& t : tokenizeList(text, kind)) {
      if (t.missingSep) {
        warn_.add(
            "{}: {} and {} are separated by a line break or blank instead of ';'; they were read "
            "as two entries",
            desc, base::quote(clip(prev, 60)), base::quote(clip(t.text, 60)));
      }
      auto n = normalizeEntry(kind, t.text);
      if (!n) {
        warn_.add("{}: {}; the entry was skipped", desc, n.error().message());
        ++refused;
      } else if (seen.insert(*n).second) {
        res.entries.push_back(std::move(*n));
      }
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
      if (k == 0) appEntries_ += got.entries.size();
      unreadable[k] = got.unreadable;
      anyEntry = anyEntry || !got.entries.empty();
      *fields[k] = joinList(got.entries);
    }
    if (r.Name.ends_with("[auto-created]")) r.AutoCreated = true;
    const bool everything =
        !anyElement || (!anyEntry && !unreadable[0] && !unreadable[1] && !unreadable[2]);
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
    action(r, src);
    profile_.Rules->push_back(std::move(r));
  }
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
  const std::string p = ppxLowerTrim(platform);
  if (p == "mac" || p == "macos" || p == "macosx") return "darwin";
  if (p == "windows") return "windows";
  return {};
}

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
  std::string text = toUTF8(std::string(data));
  if (trim(text).empty()) return base::fail(base::Error::New("ppx: the file is empty"));

  size_t declEnd = 0;
  if (auto enc = ppxDeclaredEncoding(text, declEnd); enc && ppxLowerTrim(*enc) != "utf-8") {
    auto rest = ppxCharsetReader(*enc, std::string_view(text).substr(declEnd));
    if (!rest) return base::fail(base::errorf("ppx: {}", rest.error().message()));
    text.resize(declEnd);
    text += *rest;
  }

  pugi::xml_document xml;
  const unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;
  const pugi::xml_parse_result res =
      xml.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  pugi::xml_node root;
  for (pugi::xml_node c = xml.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_doctype) {
      return base::fail(base::errorf(
          "ppx: the file is not valid XML (line {}: a document type declaration is not allowed)",
          ppxLineAt(text, static_cast<size_t>(std::max<ptrdiff_t>(c.offset_debug(), 0)))));
    }
    if (c.type() == pugi::node_element) {
      root = c;
      break;
    }
  }
  // A root of another name is refused whatever follows it.
  if (root && std::string_view(root.name()) != "ProxifierProfile") {
    return base::fail(
        base::errorf("ppx: not a Proxifier profile (expected element <ProxifierProfile>, found "
                     "<{}>)",
                     root.name()));
  }
  if (!res) {
    const size_t offset = static_cast<size_t>(std::max<ptrdiff_t>(res.offset, 0));
    if (res.status == pugi::status_out_of_memory || res.status == pugi::status_internal_error) {
      return base::fail(base::errorf("ppx: {}", res.description()));
    }
    if (ppxAtEnd(text, res.status, offset)) {
      return base::fail(base::Error::New("ppx: the file ends before the profile does"));
    }
    std::string what = base::toLowerUnicode(res.description());
    return base::fail(base::errorf("ppx: the file is not valid XML (line {}: {})",
                                   ppxLineAt(text, offset), what));
  }
  if (!root) return base::fail(base::Error::New("ppx: the file ends before the profile does"));
  ppxDecodeRoot(root, doc);
  return {};
}

base::Result<ImportResult> importPPXOn(std::string_view data, std::string_view hostPlatform) {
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
