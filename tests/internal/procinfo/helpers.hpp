// Values and waits shared by the process identification tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/netaddr.hpp"
#include "internal/procinfo/procinfo.hpp"
#include "internal/procinfo/socktable.hpp"
#include "support/wait_until.hpp"

namespace orvo::internal::procinfo {

// Failures show an Info as its JSON.
inline void PrintTo(const Info& i, std::ostream* os) { *os << *base::json::encode(i); }

}  // namespace orvo::internal::procinfo

namespace orvo::internal::procinfo::testing {

// "127.0.0.1:80", "[::]:53"; "" is the empty endpoint.
inline base::AddrPort ap(const std::string& text) {
  if (text.empty()) return {};
  auto a = base::parseAddrPort(text);
  if (!a) throw std::invalid_argument("bad endpoint in a test: " + text);
  return *a;
}

// A table entry as a kernel table would give it (endpoints normalised).
inline sockEntry entry(proto p, const std::string& local, const std::string& remote,
                       uint8_t state, int32_t pid, bool dual = false) {
  sockEntry e;
  e.proto = p;
  base::AddrPort l = ap(local);
  base::AddrPort r = ap(remote);
  e.local = normAddrPort(l.addr(), l.port());
  e.remote = normAddrPort(r.addr(), r.port());
  e.state = state;
  e.pid = pid;
  e.uid = 501;
  e.dual = dual;
  return e;
}

inline query makeQuery(proto p, const std::string& local, const std::string& remote) {
  auto q = newQuery(p, ap(local), ap(remote));
  if (!q) throw std::invalid_argument(q.error().message());
  return *q;
}

// Spins until pred holds: for a thread that must reach a wait before the test goes on (no
// timer is involved). Fails the test after a limit far beyond any real wait.
template <class Pred>
void waitUntil(Pred pred) {
  if (!orvo::testing::waitUntil(pred)) throw std::runtime_error("waited in vain");
}

}  // namespace orvo::internal::procinfo::testing
