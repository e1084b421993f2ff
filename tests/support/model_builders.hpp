// The profile's records as tests build them: the fields every test sets, named in the
// order a profile's JSON lists them; a test sets anything further on the result.
//
//   model::Proxy office = testing::proxyRecord("p2", "http", "office-proxy.example", 3128);
//   office.Label = "Office";
//   model::Rule r = testing::ruleRecord("r1", "Via office", "proxy", "p2");
//   r.Hosts = "+.example.com";
//
// Header-only: the model library comes from the test binary that includes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proxy/model/profile.hpp"

namespace orvo::testing {

inline proxy::model::Proxy proxyRecord(std::string id, std::string type, std::string host,
                                       int64_t port) {
  proxy::model::Proxy p;
  p.ID = std::move(id);
  p.Type = std::move(type);
  p.Host = std::move(host);
  p.Port = port;
  return p;
}

// Members that are all enabled, in order.
inline std::vector<proxy::model::Member> enabledMembers(std::vector<std::string> refs) {
  std::vector<proxy::model::Member> out;
  for (auto& ref : refs) out.push_back({std::move(ref), true});
  return out;
}

inline proxy::model::Group groupRecord(std::string id, std::string name, std::string type,
                                       std::vector<proxy::model::Member> members) {
  proxy::model::Group g;
  g.ID = std::move(id);
  g.Name = std::move(name);
  g.Type = std::move(type);
  g.Members = std::move(members);
  return g;
}

// An enabled rule with its action ("direct", "block" or "proxy", a proxy's or group's id in
// ref) and no conditions.
inline proxy::model::Rule ruleRecord(std::string id, std::string name, std::string action,
                                     std::string ref = "") {
  proxy::model::Rule r;
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.Enabled = true;
  r.Action.Type = std::move(action);
  r.Action.Ref = std::move(ref);
  return r;
}

}  // namespace orvo::testing
