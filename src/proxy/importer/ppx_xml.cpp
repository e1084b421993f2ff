// The XML writer of the Proxifier export: a plan laid out byte for byte as Proxifier for
// Windows or for macOS writes its profiles.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "proxy/importer/ppx.hpp"
#include "proxy/importer/ppx_plan.hpp"

namespace orvo::proxy::importer {
namespace {

// One XML document written line by line.
class xmlOut {
 public:
  // The indent unit and the form of a self-closing tag depend on the platform: macOS output
  // indents with four spaces and closes empty elements with "/>", Windows output uses a tab and "
  // />".
  explicit xmlOut(bool mac) : unit_(mac ? "    " : "\t"), closer_(mac ? "/>" : " />") {}

  using attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Every byte of the document passes through here, so the size limit is checked after each
  // append. Once the buffer passes kMaxPPXExport, the export stops with limitError carrying
  // kPPXTooLarge.
  void raw(std::string_view s) {
    buf_ += s;
    if (buf_.size() > kMaxPPXExport) throw limitError(std::string(kPPXTooLarge));
  }
  // Each open needs a later close of the same name; close only lowers the depth and writes the
  // name it is given, so a mismatch gives wrong nesting and wrong indentation.
  void open(std::string_view name, attrs a = {}) {
    start(name, a);
    raw(">\n");
    ++depth_;
  }
  void close(std::string_view name) {
    --depth_;
    indent();
    raw("</");
    raw(name);
    raw(">\n");
  }
  void empty(std::string_view name, attrs a = {}) {
    start(name, a);
    raw(closer_);
    raw("\n");
  }
  // An empty value is written as a self-closing element, not as an empty pair; for example,
  // text("Password", "") gives <Password /> on Windows. Element text is escaped with
  // attribute=false, so quotes and newlines stay literal.
  void text(std::string_view name, std::string_view value, attrs a = {}) {
    if (value.empty()) {
      empty(name, a);
      return;
    }
    start(name, a);
    raw(">");
    raw(xmlEscape(value, false));
    raw("</");
    raw(name);
    raw(">\n");
  }
  // Moves the document out and leaves the buffer moved-from, so it is called once, after the root
  // element is closed.
  std::string take() { return std::move(buf_); }

 private:
  void indent() {
    for (int i = 0; i < depth_; ++i) raw(unit_);
  }
  // Writes the indent, "<name" and each attribute as name="value", with the value escaped for
  // attribute context. The caller then adds ">" or the closer.
  void start(std::string_view name, attrs a) {
    indent();
    raw("<");
    raw(name);
    for (const auto& [k, v] : a) {
      raw(" ");
      raw(k);
      raw("=\"");
      raw(xmlEscape(v, true));
      raw("\"");
    }
  }
  std::string buf_;
  std::string_view unit_, closer_;
  int depth_ = 0;
};

std::string_view ppxBool(bool b) { return b ? "true" : "false"; }

// Lays out one plan as a profile document. It reads the options and DNS settings from the plan's
// profile and the numeric ids from plan.ids, and adds a warning for each setting it cannot
// express. It also counts the passwords it writes in plain text, so that write can warn about them
// once at the end.
class ppxWriter {
 public:
  ppxWriter(const ppxPlan& plan, warnings& w)
      : plan_(plan), src_(*plan.profile), mac_(plan.mac), warn_(w) {}

  std::string write();

 private:
  std::vector<std::string> dnsList(std::string_view list);
  void writeOptions(xmlOut& x);
  void writeProxy(xmlOut& x, const model::Proxy& p);
  void writeRule(xmlOut& x, const ppxOutRule& r);
  // An id that is missing from the map gives an empty string, which is then written as an empty
  // attribute or an empty element.
  std::string ppxID(const std::string& id) const {
    auto it = plan_.ids.find(id);
    return it == plan_.ids.end() ? std::string() : std::to_string(it->second);
  }

  const ppxPlan& plan_;
  const model::Profile& src_;
  bool mac_;
  warnings& warn_;
  size_t plainPasswords_ = 0;
};

// Turns the name-resolution list into host patterns and keeps only the first occurrence of each. A
// suffix entry yields two patterns: value "shop.test" gives "shop.test" and "*.shop.test". A
// keyword "ads" gives "*ads*". Entries that parseHost rejects are dropped without a warning. Other
// parsed kinds are left out with a warning.
std::vector<std::string> ppxWriter::dnsList(std::string_view list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto keep = [&](std::string s) {
    if (seen.insert(s).second) out.push_back(std::move(s));
  };
  ppxEachItem(list, [&](const std::string& item) {
    auto h = parseHost(item);
    if (!h) return;
    switch (h->kind) {
      case hostKind::exactName:
      case hostKind::wildcard:
      case hostKind::computerName:
      case hostKind::simpleHostnames:
        keep(h->text);
        break;
      case hostKind::suffix:
        keep(h->value);
        keep("*." + h->value);
        break;
      case hostKind::keyword:
        keep("*" + h->value + "*");
        break;
      default:
        warn_.add("name resolution list: {} was left out (Proxifier's list holds host names only)",
                  h->text);
    }
  });
  return out;
}

void ppxWriter::writeOptions(xmlOut& x) {
  const model::DNS& dns = src_.DNS;
  const model::Options& o = src_.Options;
  x.open("Options");
  x.open("Resolve");
  x.empty("AutoModeDetection", {{"enabled", ppxBool(dns.Mode == "auto")}});
  // On macOS, ViaProxy always gets a TryLocalDnsFirst child. On Windows the child is written only
  // when TryLocalFirst is set; otherwise ViaProxy is self-closing.
  if (mac_ || dns.TryLocalFirst) {
    x.open("ViaProxy", {{"enabled", ppxBool(dns.Mode == "remote")}});
    x.empty("TryLocalDnsFirst", {{"enabled", ppxBool(dns.TryLocalFirst)}});
    x.close("ViaProxy");
  } else {
    x.empty("ViaProxy", {{"enabled", ppxBool(dns.Mode == "remote")}});
  }
  const std::vector<std::string> entries = dnsList(dns.List);
  const std::string text = joinList(entries);
  if (mac_) {
    // Each macOS flag is true only when the list is an exclusion list (OnlyListed is false) and
    // holds that exact entry; "localhost" in the list sets ExcludeLocalhost. The entries also stay
    // in the ExclusionList text.
    auto has = [&](std::string_view e) {
      return !dns.OnlyListed && std::find(entries.begin(), entries.end(), e) != entries.end();
    };
    x.text("ExclusionList", text,
           {{"OnlyFromListMode", ppxBool(dns.OnlyListed)},
            {"ExcludeSimpleHostnames", ppxBool(has("%SimpleHostnames%"))},
            {"ExcludeLocalhost", ppxBool(has("localhost"))},
            {"ExcludeSelfHostname", ppxBool(has("%ComputerName%"))},
            {"ExcludeLocalDomain", ppxBool(has("*.local"))}});
  } else {
    x.text("ExclusionList", text, {{"OnlyFromListMode", ppxBool(dns.OnlyListed)}});
    x.text("DnsUdpMode", "0");
  }
  x.close("Resolve");
  x.empty("Encryption", {{"mode", "disabled"}});
  bool http = false;
  // HTTP support is turned on when any written proxy has type "http". Proxies of type "https" do
  // not count.
  for (const model::Proxy* p : plan_.proxies) {
    if (p->Type == "http") http = true;
  }
  if (mac_) {
    x.empty("HttpProxiesSupport", {{"enabled", ppxBool(http)}});
    x.empty("HandleDirectConnections", {{"enabled", ppxBool(o.HandleDirect)}});
    x.empty("ConnectionLoopDetection", {{"enabled", ppxBool(o.LoopDetection)}});
    x.empty("ProcessServices", {{"enabled", ppxBool(o.OtherUsers)}});
    x.empty("ProcessOtherUsers", {{"enabled", ppxBool(o.OtherUsers)}});
    x.empty("BlockUDP443", {{"enabled", ppxBool(o.BlockQUIC)}});
  } else {
    x.empty("ConnectionLoopDetection",
            {{"enabled", ppxBool(o.LoopDetection)}, {"resolve", "true"}});
    x.empty("ProcessOtherUsers", {{"enabled", ppxBool(o.OtherUsers)}});
    x.empty("ProcessServices", {{"enabled", ppxBool(o.OtherUsers)}});
    x.empty("HandleDirectConnections", {{"enabled", ppxBool(o.HandleDirect)}});
    x.empty("HttpProxiesSupport", {{"enabled", ppxBool(http)}});
  }
  x.close("Options");
  // A warning is given for any server list other than no list, an empty list, or the single entry
  // "system".
  if (dns.Servers && !dns.Servers->empty() &&
      !(dns.Servers->size() == 1 && dns.Servers->front() == "system")) {
    warn_.add("the DNS servers were not exported (Proxifier uses the system's DNS servers)");
  }
  if (o.KillSwitch) warn_.add("the kill switch has no Proxifier equivalent and was not exported");
}

void ppxWriter::writeProxy(xmlOut& x, const model::Proxy& p) {
  // The default options value is 0 for the darwin platform and 48 otherwise. A note that holds
  // kPPXOptionsNote followed by digits overrides it: trailing text "112 more" after the marker
  // gives 112. Digits that from_chars cannot fully parse, such as a value too large for uint64_t,
  // keep the default.
  uint64_t options = ppxPlatformOS(plan_.platform) == "darwin" ? 0 : 48;
  if (const size_t at = p.Notes.find(kPPXOptionsNote); at != std::string::npos) {
    const std::string_view rest =
        trim(std::string_view(p.Notes).substr(at + kPPXOptionsNote.size()));
    // find_first_not_of returns npos when the rest is all digits; min clamps that to the length of
    // the rest.
    const size_t digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
    uint64_t v = 0;
    if (digits > 0) {
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, v);
      if (ec == std::errc() && end == rest.data() + digits) options = v;
    }
  }
  const std::string name = ppxProxyName(p);
  // The NTLM warning takes the place of the User-Agent warning, so a proxy that has both gets only
  // the NTLM message.
  if (p.Auth == "ntlm") {
    warn_.add(
        "proxy {}: NTLM authentication was not exported; turn on \"Use NTLM\" for it in "
        "Proxifier",
        name);
  } else if (!p.UserAgent.empty()) {
    warn_.add("proxy {}: the custom User-Agent was not exported", name);
  }
  if (!p.Interface.empty())
    warn_.add("proxy {}: the network interface setting was not exported", name);

  // A SOCKS4 proxy writes its UserID as the username and no password. Every other type writes
  // Username and Password.
  const bool socks4 = p.Type == "socks4";
  const std::string& user = socks4 ? p.UserID : p.Username;
  const std::string pass = socks4 ? std::string() : p.Password;
  const std::string id = ppxID(p.ID);
  // Any type other than socks4, socks5 or https, unknown types included, is written as HTTP.
  const std::string_view type = p.Type == "socks4"   ? "SOCKS4"
                                : p.Type == "socks5" ? "SOCKS5"
                                : p.Type == "https"  ? "HTTPS"
                                                     : "HTTP";
  const std::string optText = std::to_string(options);
  const std::string port = std::to_string(p.Port);
  // The Authentication element is skipped when both the user and the password are empty. Each
  // non-empty password written adds one to plainPasswords_.
  auto auth = [&] {
    if (user.empty() && pass.empty()) return;
    x.open("Authentication", {{"enabled", "true"}});
    x.text("Username", user);
    x.text("Password", pass);
    x.close("Authentication");
    if (!pass.empty()) ++plainPasswords_;
  };
  x.open("Proxy", {{"id", id}, {"type", type}});
  std::string_view host = p.Host;
  // A bracketed host such as "[::1]" is written as "::1". "[]" stays as it is, because the size
  // must exceed 2.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The order of the children differs per platform. Only Windows writes the Label; write reports
  // once that labels were dropped on macOS.
  if (mac_) {
    x.text("Address", host);
    x.text("Port", port);
    x.text("Options", optText);
    auth();
  } else {
    x.text("Options", optText);
    x.text("Port", port);
    x.text("Address", host);
    auth();
    if (!p.Label.empty()) x.text("Label", p.Label);
  }
  x.close("Proxy");
}

// An empty ref gives a self-closing Action that carries only its type; otherwise the ref's numeric
// id is the element text. Empty lists are left out, but Name is always written, self-closing when
// empty.
void ppxWriter::writeRule(xmlOut& x, const ppxOutRule& r) {
  x.open("Rule", {{"enabled", ppxBool(r.enabled)}});
  auto act = [&] {
    if (r.ref.empty()) {
      x.empty("Action", {{"type", r.action}});
    } else {
      x.text("Action", ppxID(r.ref), {{"type", r.action}});
    }
  };
  auto listText = [&](std::string_view name, const std::string& v) {
    if (!v.empty()) x.text(name, v);
  };
  if (mac_) {
    x.text("Name", r.name);
    listText("Applications", r.apps);
    listText("Targets", r.targets);
    listText("Ports", r.port);
    act();
  } else {
    act();
    listText("Ports", r.port);
    listText("Targets", r.targets);
    listText("Applications", r.apps);
    x.text("Name", r.name);
  }
  x.close("Rule");
}

// Writes, in order, the declaration, the root element with platform-specific product attributes,
// the options, the proxies, the chains and the rules. Warnings are added as each section finishes,
// so if limitError is thrown, the warnings added before it remain in w.
std::string ppxWriter::write() {
  xmlOut x(mac_);
  x.raw("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n");
  x.open("ProxifierProfile", {{"version", "102"},
                              {"platform", plan_.platform},
                              {"product_id", mac_ ? "2" : "0"},
                              {"product_minver", mac_ ? "310" : "400"}});
  writeOptions(x);
  x.open("ProxyList");
  bool labels = false;
  for (const model::Proxy* p : plan_.proxies) {
    writeProxy(x, *p);
    labels = labels || !p->Label.empty();
  }
  x.close("ProxyList");
  if (mac_ && labels) warn_.add("proxy labels were not exported (Proxifier for Mac has no labels)");
  // With no chains, ChainList is written as a single self-closing element.
  if (plan_.chains.empty()) {
    x.empty("ChainList");
  } else {
    x.open("ChainList");
    for (const ppxOutChain& c : plan_.chains) {
      x.open("Chain", {{"id", ppxID(c.id)}, {"type", c.typ}});
      x.text("Name", c.name);
      for (const ppxHop& h : c.hops) {
        x.text("Proxy", ppxID(h.ref), {{"enabled", ppxBool(h.enabled)}});
      }
      x.close("Chain");
    }
    x.close("ChainList");
    // Each chain whose type is not "simple" gets its own warning, naming the chain.
    for (const ppxOutChain& c : plan_.chains) {
      if (c.typ == "simple") continue;
      warn_.add(
          "Proxifier's type names for redundancy and load-balancing chains are not documented; "
          "if Proxifier shows chain {} as a simple chain, set its type there",
          quoteInput(c.name));
    }
  }
  x.open("RuleList");
  for (const ppxOutRule& r : plan_.rules) writeRule(x, r);
  x.close("RuleList");
  x.close("ProxifierProfile");
  if (plainPasswords_ > 0) {
    warn_.add(
        "the exported file contains {} password(s) in plain text (password encryption is "
        "disabled); keep it private, and turn encryption on in Proxifier after importing",
        plainPasswords_);
  }
  return x.take();
}

}  // namespace

// Copies runs of printable ASCII directly, then decodes one rune at a time. "&", "<" and ">" are
// always escaped; '"' is escaped only in attributes. Newline, CR and tab become numeric references
// in attributes (a tab becomes "&#9;") and stay literal in text. Any other rune outside the listed
// ranges is dropped, such as control characters, surrogates and U+FFFE or U+FFFF.
std::string xmlEscape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Runs of printable ASCII that need no escape are copied whole.
    size_t plain = i;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x7F || c == '&' || c == '<' || c == '>' || c == '"') break;
      ++plain;
    }
    out.append(text, i, plain - i);
    i = plain;
    if (i == text.size()) break;
    const base::DecodedRune d = base::decodeRune(text.substr(i));
    const char32_t r = d.rune;
    const std::string_view bytes = text.substr(i, d.width);
    i += d.width;
    switch (r) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += attribute ? "&quot;" : "\"";
        continue;
      case '\n':
      case '\r':
      case '\t':
        if (attribute) {
          out += fmt::format("&#{};", static_cast<int>(r));
        } else {
          out += static_cast<char>(r);
        }
        continue;
      default:
        break;
    }
    if ((r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
        (r >= 0x10000 && r <= 0x10FFFF)) {
      // An invalid byte decodes as U+FFFD of width 1: it is written as that character.
      if (r == base::kRuneError && bytes != "\xEF\xBF\xBD") {
        base::appendRune(out, r);
      } else {
        out += bytes;
      }
    }
  }
  return out;
}

// Each call uses a fresh writer, so the password count covers this export only.
std::string writePPX(const ppxPlan& plan, warnings& w) {
  ppxWriter writer(plan, w);
  return writer.write();
}

}  // namespace orvo::proxy::importer
