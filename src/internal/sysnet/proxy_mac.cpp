/*
 * Reads and writes the macOS proxy of each network service by running networksetup and parsing its
 * text output. Capture lists the services, then reads the web, secure web and SOCKS proxies, the
 * auto proxy URL and the bypass domains of each enabled service. Apply and restore turn a
 * ProxyConfig, or a captured list, into networksetup argument lists and run them in order. Every
 * run goes through networksetup(), which also treats known error lines in the output as failures.
 * parseSCDict reads nested "{ ... }" property-list text into dictionaries, with "<array>" blocks
 * as lists.
 */
#include "internal/sysnet/proxy_mac.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/runner.hpp"
#include "internal/sysnet/snapshot.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

// The maximum lengths of output quoted in error messages.
constexpr size_t kQuotedOutput = 200;
constexpr size_t kQuotedDict = 120;

// The caller's text ends with a space, giving "...networksetup proxy output: ..."; an empty text
// reads "networksetup output".
base::Error unexpectedOutput(std::string_view what, std::string_view output) {
  return base::errorf("sysnet: unexpected networksetup {}output: {}", what,
                      base::quote(cut(oneLine(output), kQuotedOutput)));
}

// The three options for one proxy type: get reads it, set takes a host and a port, and state
// switches it on or off.
struct ProxyKind {
  std::string_view get;
  std::string_view set;
  std::string_view state;
};
constexpr ProxyKind kWebProxy{"-getwebproxy", "-setwebproxy", "-setwebproxystate"};
constexpr ProxyKind kSecureProxy{"-getsecurewebproxy", "-setsecurewebproxy",
                                 "-setsecurewebproxystate"};
constexpr ProxyKind kSocksProxy{"-getsocksfirewallproxy", "-setsocksfirewallproxy",
                                "-setsocksfirewallproxystate"};

Args args(std::string_view option, const std::string& service, std::string_view value) {
  return {std::string(option), service, std::string(value)};
}

// "-setproxybypassdomains", service and the domains, or "Empty" for none.
Args bypassDomains(const std::string& service, const std::vector<std::string>& domains) {
  Args a{"-setproxybypassdomains", service};
  if (domains.empty()) {
    a.emplace_back("Empty");
  } else {
    a.insert(a.end(), domains.begin(), domains.end());
  }
  return a;
}

}  // namespace

// Returns the first trimmed line that looks like an error, or empty for none. The run itself may
// report success while its output carries one of these lines.
std::string networksetupError(std::string_view output) {
  for (const auto& line : lines(output)) {
    std::string t = trim(line);
    if (t.starts_with("** Error") || t.starts_with("Error:") ||
        t.find("AuthorizationCreate() failed") != std::string::npos ||
        t.find("requires admin privileges") != std::string::npos ||
        t.ends_with("is not a recognized network service.")) {
      return t;
    }
  }
  return {};
}

// A run error is returned as it is. An error line in the output becomes a command error that
// carries the path, the arguments and the output.
base::Result<std::string> networksetup(const Host& host, const base::Call& call, const Args& args) {
  std::string path(kNetworksetup);
  auto r = host.run(call, path, args);
  if (r.err) return base::fail(r.err);
  if (std::string line = networksetupError(r.out); !line.empty()) {
    return base::fail(commandError(CommandError(path, args, r.out, base::Error::New(line))));
  }
  return std::move(r.out);
}

// Lines up to and including the header are skipped. "*Wi-Fi" is disabled and goes only into all,
// as "Wi-Fi". "Ethernet" goes into enabled and all, with only trailing blanks cut. Output without
// the header fails.
base::Result<macServiceNames> parseNetworkServices(std::string_view output) {
  auto all = lines(output);
  auto header = std::find_if(all.begin(), all.end(), [](const std::string& l) {
    return trim(l).starts_with("An asterisk (*) denotes");
  });
  if (header == all.end()) return base::fail(unexpectedOutput("-listallnetworkservices ", output));
  macServiceNames names;
  for (auto it = header + 1; it != all.end(); ++it) {
    std::string line = *it;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (trim(line).empty()) continue;
    if (line.starts_with('*')) {
      names.all.push_back(trim(std::string_view(line).substr(1)));
    } else {
      names.enabled.push_back(line);
      names.all.push_back(line);
    }
  }
  return names;
}

base::Result<macServiceNames> macServices(const Host& host, const base::Call& call) {
  auto out = networksetup(host, call, {"-listallnetworkservices"});
  if (!out) return base::fail(out.error());
  return parseNetworkServices(*out);
}

// " Yes " and "ON" count as on; any other value, including "0", "No" and empty, counts as off.
bool macYes(std::string_view value) {
  std::string v = base::toLowerUnicode(base::trimSpaceUnicode(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// The Enabled line is required. A missing Server stays empty, and a Port that does not parse
// becomes 0.
base::Result<macProxyEntry> parseMacProxyEntry(std::string_view output) {
  macProxyEntry entry;
  bool sawEnabled = false;
  for (const auto& line : lines(output)) {
    auto kv = keyValue(line);
    if (!kv) continue;
    if (kv->key == "Enabled") {
      entry.Enabled = macYes(kv->value);
      sawEnabled = true;
    } else if (kv->key == "Server") {
      entry.Server = kv->value;
    } else if (kv->key == "Port") {
      entry.Port = atoi(kv->value).value_or(0);
    }
  }
  if (!sawEnabled) return base::fail(unexpectedOutput("proxy ", output));
  return entry;
}

// The URL line is required; "(null)" is stored as an empty URL.
base::Result<macAutoProxy> parseMacAutoProxy(std::string_view output) {
  macAutoProxy autoProxy;
  bool sawURL = false;
  for (const auto& line : lines(output)) {
    auto kv = keyValue(line);
    if (!kv) continue;
    if (kv->key == "URL") {
      sawURL = true;
      if (kv->value != "(null)") autoProxy.url = kv->value;
    } else if (kv->key == "Enabled") {
      autoProxy.on = macYes(kv->value);
    }
  }
  if (!sawURL) return base::fail(unexpectedOutput("-getautoproxyurl ", output));
  return autoProxy;
}

// The "There aren't any" line comes with a straight or a curly apostrophe; both are skipped, so a
// service with no domains gives an empty list.
std::vector<std::string> parseMacList(std::string_view output) {
  std::vector<std::string> out;
  for (const auto& line : lines(output)) {
    std::string t = trim(line);
    if (t.empty() || t.starts_with("There aren't any") || t.starts_with("There aren’t any")) {
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Five networksetup runs per service; any failed run or parse fails the whole service.
base::Result<macServiceProxy> macReadServiceProxy(const Host& host, const base::Call& call,
                                                  const std::string& service) {
  macServiceProxy s;
  s.Service = service;
  for (auto [kind, entry] : {std::pair{&kWebProxy, &s.Web}, std::pair{&kSecureProxy, &s.Secure},
                             std::pair{&kSocksProxy, &s.SOCKS}}) {
    auto out = networksetup(host, call, {std::string(kind->get), service});
    if (!out) return base::fail(out.error());
    auto parsed = parseMacProxyEntry(*out);
    if (!parsed) return base::fail(parsed.error());
    *entry = *parsed;
  }
  auto out = networksetup(host, call, {"-getautoproxyurl", service});
  if (!out) return base::fail(out.error());
  auto autoProxy = parseMacAutoProxy(*out);
  if (!autoProxy) return base::fail(autoProxy.error());
  s.AutoURL = autoProxy->url;
  s.AutoOn = autoProxy->on;
  out = networksetup(host, call, {"-getproxybypassdomains", service});
  if (!out) return base::fail(out.error());
  s.Bypass = parseMacList(*out);
  return s;
}

// A service that cannot be read is left out. The first such error is returned only when no service
// could be read, and no enabled services at all gives an empty list and success.
base::Result<std::vector<macServiceProxy>> macCaptureProxy(const Host& host,
                                                           const base::Call& call) {
  auto names = macServices(host, call);
  if (!names) return base::fail(names.error());
  std::vector<macServiceProxy> out;
  base::Error firstFailure;
  for (const auto& service : names->enabled) {
    auto s = macReadServiceProxy(host, call, service);
    if (s) {
      out.push_back(std::move(*s));
    } else if (!firstFailure) {
      firstFailure = base::wrapf(s.error(), "read proxy of {}", base::quote(service));
    }
  }
  if (out.empty() && firstFailure) return base::fail(firstFailure);
  return out;
}

// "proxy:3128" gives -setwebproxy <service> proxy 3128; an empty or unsplittable address only
// switches the state off.
Args macSetOrOff(std::string_view setOption, std::string_view stateOption,
                 const std::string& service, const std::string& address) {
  if (!address.empty()) {
    if (auto hp = splitHostPort(address)) {
      return {std::string(setOption), service, hp->host, std::to_string(hp->port)};
    }
  }
  return args(stateOption, service, "off");
}

// Mode off leaves the bypass domains alone. Mode pac writes them only when there are some. Mode
// manual always writes them, with "Empty" clearing the list. Any other mode adds no command for
// the service.
std::vector<Args> macProxyCommands(const std::vector<std::string>& services,
                                   const ProxyConfig& cfg) {
  std::vector<std::string> domains = macBypass(cfg.Bypass);
  std::vector<Args> cmds;
  for (const auto& s : services) {
    if (cfg.ProxyMode == "off") {
      cmds.push_back(args(kWebProxy.state, s, "off"));
      cmds.push_back(args(kSecureProxy.state, s, "off"));
      cmds.push_back(args(kSocksProxy.state, s, "off"));
      cmds.push_back(args("-setautoproxystate", s, "off"));
    } else if (cfg.ProxyMode == "pac") {
      cmds.push_back(args("-setautoproxyurl", s, cfg.PACURL));
      cmds.push_back(args(kWebProxy.state, s, "off"));
      cmds.push_back(args(kSecureProxy.state, s, "off"));
      cmds.push_back(args(kSocksProxy.state, s, "off"));
      if (!domains.empty()) cmds.push_back(bypassDomains(s, domains));
    } else if (cfg.ProxyMode == "manual") {
      cmds.push_back(macSetOrOff(kWebProxy.set, kWebProxy.state, s, cfg.HTTP));
      cmds.push_back(macSetOrOff(kSecureProxy.set, kSecureProxy.state, s, cfg.HTTPS));
      cmds.push_back(macSetOrOff(kSocksProxy.set, kSocksProxy.state, s, cfg.SOCKS));
      cmds.push_back(args("-setautoproxystate", s, "off"));
      cmds.push_back(bypassDomains(s, domains));
    }
  }
  return cmds;
}

// Only the names of the captured services are used, and the first failed command ends the apply.
base::Status macApplyProxy(const Host& host, const base::Call& call,
                           const std::vector<macServiceProxy>& services, const ProxyConfig& cfg) {
  std::vector<std::string> names;
  for (const auto& s : services) names.push_back(s.Service);
  for (const auto& cmd : macProxyCommands(names, cfg)) {
    if (auto out = networksetup(host, call, cmd); !out) return base::fail(out.error());
  }
  return base::ok();
}

// A server with a port above 0 is set, then switched off when it was disabled. Otherwise only the
// state is written: Server "proxy", Port 0, Enabled gives "on"; an empty Server gives "off".
std::vector<Args> macRestoreEntry(std::string_view setOption, std::string_view stateOption,
                                  const std::string& service, const macProxyEntry& entry) {
  if (!entry.Server.empty() && entry.Port > 0) {
    std::vector<Args> cmds{
        {std::string(setOption), service, entry.Server, std::to_string(entry.Port)}};
    if (!entry.Enabled) cmds.push_back(args(stateOption, service, "off"));
    return cmds;
  }
  return {args(stateOption, service, entry.Enabled && !entry.Server.empty() ? "on" : "off")};
}

// Without a service list (nullopt) every captured service is restored; with one, services that no
// longer exist are skipped. An empty captured URL only switches the auto proxy off.
std::vector<Args> macRestoreProxyCommands(const std::vector<macServiceProxy>& services,
                                          const std::optional<std::set<std::string>>& existing) {
  std::vector<Args> cmds;
  auto add = [&](std::vector<Args> more) {
    for (auto& c : more) cmds.push_back(std::move(c));
  };
  for (const auto& s : services) {
    if (existing && !existing->contains(s.Service)) continue;
    add(macRestoreEntry(kWebProxy.set, kWebProxy.state, s.Service, s.Web));
    add(macRestoreEntry(kSecureProxy.set, kSecureProxy.state, s.Service, s.Secure));
    add(macRestoreEntry(kSocksProxy.set, kSocksProxy.state, s.Service, s.SOCKS));
    if (!s.AutoURL.empty()) {
      cmds.push_back(args("-setautoproxyurl", s.Service, s.AutoURL));
      if (!s.AutoOn) cmds.push_back(args("-setautoproxystate", s.Service, "off"));
    } else {
      cmds.push_back(args("-setautoproxystate", s.Service, "off"));
    }
    cmds.push_back(bypassDomains(s.Service, s.Bypass));
  }
  return cmds;
}

// A failed service listing leaves existing empty, so no service is skipped. Failed commands are
// collected and the rest still run.
base::Status macRestoreProxy(const Host& host, const base::Call& call,
                             const std::vector<macServiceProxy>& services) {
  std::optional<std::set<std::string>> existing;
  if (auto names = macServices(host, call)) {
    existing.emplace(names->all.begin(), names->all.end());
  }
  std::vector<base::Error> errs;
  for (const auto& cmd : macRestoreProxyCommands(services, existing)) {
    if (auto out = networksetup(host, call, cmd); !out) errs.push_back(out.error());
  }
  if (auto err = base::join(errs)) return base::fail(err);
  return base::ok();
}

// The older entries are kept, and appendMissing, keyed by service name, takes entries from newer.
std::vector<macServiceProxy> mergeMacProxy(std::vector<macServiceProxy> older,
                                           const std::vector<macServiceProxy>& newer) {
  appendMissing(older, newer, [](const macServiceProxy& s) { return s.Service; });
  return older;
}

// Keys that parse as integers are ordered by number, so "10", "2", "0" give the order 0, 2, 10.
// Keys that do not parse are dropped.
scList scArray(const scDict& level) {
  std::vector<std::pair<long long, const scValue*>> indexed;
  for (const auto& [key, value] : level) {
    if (auto i = atoi(key)) indexed.emplace_back(*i, &value);
  }
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  scList out;
  for (const auto& [i, value] : indexed) out.push_back(*value);
  return out;
}

// Parses with a stack of open blocks: a line ending "{" opens one, "key : value" goes into the
// innermost, and "}" closes it into its parent under its key. "<dictionary> {", "A : 1", "B :
// <array> {", "0 : x", "}", "}" gives {A: "1", B: ["x"]}.
base::Result<scDict> parseSCDict(std::string_view text) {
  struct frame {
    std::string key;
    bool array = false;
    scDict items;
  };
  std::vector<frame> open;
  std::optional<scDict> result;
  constexpr std::string_view kSep = " : ";
  for (const auto& raw : lines(text)) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    if (line == "}") {
      if (open.empty()) return base::fail("sysnet: unbalanced } in property list");
      frame closed = std::move(open.back());
      open.pop_back();
      scValue value;
      if (closed.array) {
        value.v = scArray(closed.items);
      } else {
        value.v = closed.items;
      }
      if (!open.empty()) {
        open.back().items[closed.key] = std::move(value);
      } else if (!closed.array && !result) {
        result = std::move(closed.items);
      }
      continue;
    }
    auto sep = line.find(kSep);
    // line is not empty here, because empty lines were skipped above.
    if (line.back() == '{') {
      frame f;
      std::string rest = line;
      if (sep != std::string::npos) {
        f.key = trim(std::string_view(line).substr(0, sep));
        rest = trim(std::string_view(line).substr(sep + kSep.size()));
      }
      f.array = rest.starts_with("<array>");
      open.push_back(std::move(f));
      continue;
    }
    // A "key : value" line outside every block is ignored.
    if (sep != std::string::npos && !open.empty()) {
      open.back().items[trim(std::string_view(line).substr(0, sep))] =
          scValue{trim(std::string_view(line).substr(sep + kSep.size()))};
    }
  }
  // Fails when no top-level dictionary was closed, including text whose blocks are never closed.
  if (!result) {
    return base::fail(base::errorf("sysnet: no property list in {}",
                                   base::quote(cut(oneLine(text), kQuotedDict))));
  }
  return std::move(*result);
}

}  // namespace orvo::internal::sysnet
