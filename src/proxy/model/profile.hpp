// The profile: every setting of the routing engine, as stored in profile files and sent over
// the control channel. All records are plain values; whoever may change a profile works on its
// own deep copy.
//
// JSON form (rules in base/json.hpp): keys in the order of jsonFields below; a list that may be
// absent is an optional vector, written as null when absent unless the field is omitted when
// empty. Reading lays a document over the record's current values, which is how a profile file
// is read over Defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orvo::proxy::model {

// TLS settings of one proxy.
struct TLS {
  std::string ServerName;                        // "serverName", omitted when empty
  bool Insecure = false;                         // "insecure", omitted when empty
  std::optional<std::vector<std::string>> ALPN;  // "alpn", omitted when empty
  std::string Fingerprint;                       // "fingerprint", omitted when empty
};

// One proxy server.
struct Proxy {
  std::string ID;                    // "id"
  std::string Label;                 // "label", omitted when empty
  std::string Type;                  // "type"
  std::string Host;                  // "host"
  int64_t Port = 0;                  // "port"
  std::string Username;              // "username", omitted when empty
  std::string Password;              // "password", omitted when empty
  bool SOCKS4A = false;              // "socks4a", omitted when empty
  std::string UserID;                // "userId", omitted when empty
  std::string Auth;                  // "auth", omitted when empty
  std::string UserAgent;             // "userAgent", omitted when empty
  std::optional<bool> SendHostname;  // "sendHostname", omitted when absent
  std::string Cipher;                // "cipher", omitted when empty
  std::string SSHKey;                // "sshKey", omitted when empty
  std::string SSHHostKey;            // "sshHostKey", omitted when empty
  std::optional<model::TLS> TLS;     // "tls", omitted when absent
  bool UDP = false;                  // "udp", omitted when empty
  std::string Interface;             // "interface", omitted when empty
  std::string Notes;                 // "notes", omitted when empty
  std::string Imported;              // "imported", omitted when empty
};

// One entry of a group.
struct Member {
  std::string Ref;       // "ref"
  bool Enabled = false;  // "enabled"
};

// A chain or a policy group.
struct Group {
  std::string ID;                              // "id"
  std::string Name;                            // "name"
  std::string Type;                            // "type"
  std::optional<std::vector<Member>> Members;  // "members"
  std::string Selected;                        // "selected", omitted when empty
  std::string TestURL;                         // "testUrl", omitted when empty
  int64_t Interval = 0;                        // "interval" (seconds), omitted when empty
  int64_t Timeout = 0;                         // "timeout" (milliseconds), omitted when empty
  int64_t Tolerance = 0;                       // "tolerance" (milliseconds), omitted when empty
  bool DirectIfAllFail = false;                // "directIfAllFail", omitted when empty
  std::string Strategy;                        // "strategy", omitted when empty
};

struct Action {
  std::string Type;  // "type": "direct", "block" or "proxy"
  std::string Ref;   // "ref", omitted when empty
};

// One routing rule. Apps, Hosts, Ports and SSIDs are lists in the list grammar.
struct Rule {
  std::string ID;            // "id"
  std::string Name;          // "name"
  bool Enabled = false;      // "enabled"
  bool Default = false;      // "default", omitted when empty
  std::string Apps;          // "apps", omitted when empty
  std::string Hosts;         // "hosts", omitted when empty
  std::string Ports;         // "ports", omitted when empty
  std::string Network;       // "network", omitted when empty
  model::Action Action;      // "action"
  std::string RuleSet;       // "ruleSet", omitted when empty
  std::string SSIDs;         // "ssids", omitted when empty
  std::string Interface;     // "interface", omitted when empty
  std::string DNS;           // "dns", omitted when empty
  std::string QUIC;          // "quic", omitted when empty
  std::string Notes;         // "notes", omitted when empty
  bool AutoCreated = false;  // "autoCreated", omitted when empty
};

// Name resolution settings.
struct DNS {
  std::string Mode;                                 // "mode"
  bool TryLocalFirst = false;                       // "tryLocalFirst", omitted when empty
  bool OnlyListed = false;                          // "onlyListed", omitted when empty
  std::string List;                                 // "list"
  std::optional<std::vector<std::string>> Servers;  // "servers", omitted when empty
  std::string FakeIPv4;                             // "fakeIPv4"
  std::string FakeIPv6;                             // "fakeIPv6"
  bool BlockNonAddress = false;                     // "blockNonAddress", omitted when empty
  bool LeakProtection = false;                      // "leakProtection"
  std::string IPv6;                                 // "ipv6"

  bool operator==(const DNS&) const = default;
};

// Capture and general options.
struct Options {
  std::string Mode;               // "mode"
  bool HandleDirect = false;      // "handleDirect"
  bool LoopDetection = false;     // "loopDetection"
  bool KillSwitch = false;        // "killSwitch"
  bool BlockQUIC = false;         // "blockQuic"
  bool OtherUsers = false;        // "otherUsers"
  int64_t ListenPort = 0;         // "listenPort"
  bool AllowLAN = false;          // "allowLan"
  std::string InboundUser;        // "inboundUser", omitted when empty
  std::string InboundPass;        // "inboundPass", omitted when empty
  int64_t ConnectTimeout = 0;     // "connectTimeout" (seconds)
  int64_t MaxConnections = 0;     // "maxConnections"
  std::string LogLevel;           // "logLevel"
  bool TrafficDump = false;       // "trafficDump"
  std::string ExcludeApps;        // "excludeApps"
  std::string ExcludeHosts;       // "excludeHosts"
  std::string SystemProxyBypass;  // "systemProxyBypass"

  bool operator==(const Options&) const = default;
};

// A named list of host entries, downloaded or typed in.
struct RuleSet {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string URL;       // "url", omitted when empty
  std::string Format;    // "format", omitted when empty
  std::string Entries;   // "entries", omitted when empty
  int64_t Interval = 0;  // "interval" (hours), omitted when empty
  std::string Updated;   // "updated", omitted when empty
  std::string ETag;      // "etag", omitted when empty
  std::string SHA256;    // "sha256", omitted when empty
};

// A downloaded list of proxies.
struct Subscription {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string URL;       // "url"
  int64_t Interval = 0;  // "interval" (hours), omitted when empty
  std::string Updated;   // "updated", omitted when empty
  std::string ETag;      // "etag", omitted when empty
  std::string Group;     // "group", omitted when empty
};

// The whole document.
struct Profile {
  int64_t Version = 0;                                     // "version"
  std::string Name;                                        // "name"
  std::optional<std::vector<Proxy>> Proxies;               // "proxies"
  std::optional<std::vector<Group>> Groups;                // "groups"
  std::optional<std::vector<Rule>> Rules;                  // "rules"
  model::DNS DNS;                                          // "dns"
  model::Options Options;                                  // "options"
  std::optional<std::vector<RuleSet>> RuleSets;            // "ruleSets", omitted when empty
  std::optional<std::vector<Subscription>> Subscriptions;  // "subscriptions", omitted when empty
};

// JSON fields of every record, in the order they are written (see base/json.hpp).

template <class F>
void jsonFields(F& f, TLS& t) {
  using base::json::kOmitEmpty;
  f.name("model.TLS");
  f("serverName", t.ServerName, kOmitEmpty);
  f("insecure", t.Insecure, kOmitEmpty);
  f("alpn", t.ALPN, kOmitEmpty);
  f("fingerprint", t.Fingerprint, kOmitEmpty);
}

template <class F>
void jsonFields(F& f, Proxy& p) {
  using base::json::kOmitEmpty;
  f.name("model.Proxy");
  f("id", p.ID);
  f("label", p.Label, kOmitEmpty);
  f("type", p.Type);
  f("host", p.Host);
  f("port", p.Port);
  f("username", p.Username, kOmitEmpty);
  f("password", p.Password, kOmitEmpty);
  f("socks4a", p.SOCKS4A, kOmitEmpty);
  f("userId", p.UserID, kOmitEmpty);
  f("auth", p.Auth, kOmitEmpty);
  f("userAgent", p.UserAgent, kOmitEmpty);
  f("sendHostname", p.SendHostname, kOmitEmpty);
  f("cipher", p.Cipher, kOmitEmpty);
  f("sshKey", p.SSHKey, kOmitEmpty);
  f("sshHostKey", p.SSHHostKey, kOmitEmpty);
  f("tls", p.TLS, kOmitEmpty);
  f("udp", p.UDP, kOmitEmpty);
  f("interface", p.Interface, kOmitEmpty);
  f("notes", p.Notes, kOmitEmpty);
  f("imported", p.Imported, kOmitEmpty);
}

template <class F>
void jsonFields(F& f, Member& m) {
  f.name("model.Member");
  f("ref", m.Ref);
  f("enabled", m.Enabled);
}

template <class F>
void jsonFields(F& f, Group& g) {
  using base::json::kOmitEmpty;
  f.name("model.Group");
  f("id", g.ID);
  f("name", g.Name);
  f("type", g.Type);
  f("members", g.Members);
  f("selected", g.Selected, kOmitEmpty);
  f("testUrl", g.TestURL, kOmitEmpty);
  f("interval", g.Interval, kOmitEmpty);
  f("timeout", g.Timeout, kOmitEmpty);
  f("tolerance", g.Tolerance, kOmitEmpty);
  f("directIfAllFail", g.DirectIfAllFail, kOmitEmpty);
  f("strategy", g.Strategy, kOmitEmpty);
}

template <class F>
void jsonFields(F& f, Action& a) {
  using base::json::kOmitEmpty;
  f.name("model.Action");
  f("type", a.Type);
  f("ref", a.Ref, kOmitEmpty);
}

template <class F>
void jsonFields(F& f, Rule& r) {
  using base::json::kOmitEmpty;
  f.name("model.Rule");
  f("id", r.ID);
  f("name", r.Name);
  f("enabled", r.Enabled);
  f("default", r.Default, kOmitEmpty);
  f("apps", r.Apps, kOmitEmpty);
  f("hosts", r.Hosts, kOmitEmpty);
  f("ports", r.Ports, kOmitEmpty);
  f("network", r.Network, kOmitEmpty);
  f("action", r.Action);
  f("ruleSet", r.RuleSet, kOmitEmpty);
  f("ssids", r.SSIDs, kOmitEmpty);
  f("interface", r.Interface, kOmitEmpty);
  f("dns", r.DNS, kOmitEmpty);
  f("quic", r.QUIC, kOmitEmpty);
  f("notes", r.Notes, kOmitEmpty);
  f("autoCreated", r.AutoCreated, kOmitEmpty);
}

template <class F>
void jsonFields(F& f, DNS& d) {
  using base::json::kOmitEmpty;
  f.name("model.DNS");
  f("mode", d.Mode);
  f("tryLocalFirst", d.TryLocalFirst, kOmitEmpty);
  f("onlyListed", d.OnlyListed, kOmitEmpty);
  f("list", d.List);
  f("servers", d.Servers, kOmitEmpty);
  f("fakeIPv4", d.FakeIPv4);
  f("fakeIPv6", d.FakeIPv6);
  f("blockNonAddress", d.BlockNonAddress, kOmitEmpty);
  f("leakProtection", d.LeakProtection);
  f("ipv6", d.IPv6);
}

template <class F>
void jsonFields(F& f, Options& o) {
  using base::json::kOmitEmpty;
  f.name("model.Options");
  f("mode", o.Mode);
  f("handleDirect", o.HandleDirect);
  f("loopDetection", o.LoopDetection);
  f("killSwitch", o.KillSwitch);
  f("blockQuic", o.BlockQUIC);
  f("otherUsers", o.OtherUsers);
  f("listenPort", o.ListenPort);
  f("allowLan", o.AllowLAN);
  f("inboundUser", o.InboundUser, kOmitEmpty);
  f("inboundPass", o.InboundPass, kOmitEmpty);
  f("connectTimeout", o.ConnectTimeout);
  f("maxConnections", o.MaxConnections);
  f("logLevel", o.LogLevel);
  f("trafficDump", o.TrafficDump);
  f("excludeApps", o.ExcludeApps);
  f("excludeHosts", o.ExcludeHosts);
  f("systemProxyBypass", o.SystemProxyBypass);
}

template <class F>
void jsonFields(F& f, RuleSet& r) {
  using base::json::kOmitEmpty;
  f.name("model.RuleSet");
  f("id", r.ID);
  f("name", r.Name);
  f("url", r.URL, kOmitEmpty);
  f("format", r.Format, kOmitEmpty);
  f("entries", r.Entries, kOmitEmpty);
  f("interval", r.Interval, kOmitEmpty);
  f("updated", r.Updated, kOmitEmpty);
  f("etag", r.ETag, kOmitEmpty);
  f("sha256", r.SHA256, kOmitEmpty);
}

template <class F>
void jsonFields(F& f, Subscription& s) {
  using base::json::kOmitEmpty;
  f.name("model.Subscription");
  f("id", s.ID);
  f("name", s.Name);
  f("url", s.URL);
  f("interval", s.Interval, kOmitEmpty);
  f("updated", s.Updated, kOmitEmpty);
  f("etag", s.ETag, kOmitEmpty);
  f("group", s.Group, kOmitEmpty);
}

template <class F>
void jsonFields(F& f, Profile& p) {
  using base::json::kOmitEmpty;
  f.name("model.Profile");
  f("version", p.Version);
  f("name", p.Name);
  f("proxies", p.Proxies);
  f("groups", p.Groups);
  f("rules", p.Rules);
  f("dns", p.DNS);
  f("options", p.Options);
  f("ruleSets", p.RuleSets, kOmitEmpty);
  f("subscriptions", p.Subscriptions, kOmitEmpty);
}

// The default profile under the given name. Every call returns fresh values.
Profile Defaults(std::string name);

}  // namespace orvo::proxy::model
