#include "internal/sysnet/dns.hpp"

#include "base/text.hpp"
#include "internal/sysnet/util.hpp"

namespace orvo::internal::sysnet {

namespace {

constexpr std::string_view kResolvConf = "/etc/resolv.conf";

// Fields split at ASCII white space.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& raw : lines(text)) {
    std::string_view line = base::trimSpaceUnicode(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::vector<std::string_view> f = fields(line);
    if (f.size() < 2 || f[0] != "nameserver") continue;
    for (std::string& ip : parseIPs({std::string(f[1])})) out.push_back(std::move(ip));
  }
  return out;
}

base::Result<SystemDNS> linuxGetDNS(const Host& host) {
  auto text = host.fs().ReadFile(host.path(kResolvConf));
  if (!text) return base::fail(base::wrapf(text.error(), "sysnet: read {}", kResolvConf));
  SystemDNS out;
  out.Backend = "resolv.conf";
  out.Defaults = dedupe(parseResolvConf(*text));
  return out;
}

base::Result<SystemDNS> GetSystemDNS(const Host& host, const base::Call&) {
  if (host.OS == "linux") return linuxGetDNS(host);
  return base::fail(host.unsupported("system DNS"));
}

base::Result<SystemDNS> GetSystemDNS(const base::Call& call) { return GetSystemDNS(Local(), call); }

}  // namespace orvo::internal::sysnet
