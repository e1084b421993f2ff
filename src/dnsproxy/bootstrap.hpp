// The bootstrap resolver: the addresses of upstream servers given by host name, asked of a
// fixed list of bootstrap servers (plain DNS servers by IP address, or the system's
// resolver) in order, and cached per host name between the TTL's bounds. A stale entry is
// served while one refresh a name runs in the background; a failure is remembered briefly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/netaddr.hpp"
#include "base/task.hpp"
#include "dnsproxy/upstream.hpp"

namespace orvo::dnsproxy {

// The bootstrap servers when the options name none: two public resolvers, plain DNS on
// port 53.
inline constexpr std::array<std::string_view, 2> kBuiltinBootstrap = {"1.1.1.1", "9.9.9.9"};

// "no addresses": a server gave no address of either family.
const base::Error& ErrNoAddresses();

// What one bootstrap server gave for a name.
struct resolved {
  std::vector<base::Addr> addrs;
  uint32_t ttl = 0;  // seconds
};

// What an answer to a query of type (A or AAAA) gives: "answer <mnemonic>" for a code other
// than NOERROR; else the addresses of the answer section's records of that type, and the
// smallest TTL among them (4294967295 when there is none).
base::Result<resolved> addressesOf(const base::dns::Message& answer, uint16_t type);

// One bootstrap server.
class bootResolver {
 public:
  virtual ~bootResolver() = default;
  // Releases what the server holds (its idle connections).
  virtual void close() = 0;
  // Its name in error texts.
  virtual std::string name() const = 0;
  // The addresses of host (a host name without trailing dot) within the call.
  virtual base::Task<base::Result<resolved>> resolve(base::Call call, std::string host) = 0;
};
using bootResolverPtr = std::shared_ptr<bootResolver>;

// A DNS server (a plain upstream over UDP with its TCP twin, or over TCP): A and AAAA asked
// at once. An answer code other than NOERROR gives "answer <mnemonic>"; only records of
// the asked type count, and the TTL is the smallest one kept. Addresses of one family
// suffice, whatever the other query gave.
class dnsResolver final : public bootResolver {
 public:
  explicit dnsResolver(UpstreamPtr u) : u_(std::move(u)) {}
  void close() override { u_->Close(); }
  std::string name() const override { return u_->Address(); }
  base::Task<base::Result<resolved>> resolve(base::Call call, std::string host) override;

 private:
  UpstreamPtr u_;
};

// The operating system's resolver (getaddrinfo on the lookup pool, given up with the
// call): IPv4 addresses first, each family in the system's order, TTL 300 s.
class systemResolver final : public bootResolver {
 public:
  void close() override {}
  std::string name() const override { return "system"; }
  base::Task<base::Result<resolved>> resolve(base::Call call, std::string host) override;
};

// The addresses a lookup gives: shared, so that serving a cached entry copies nothing.
using addrList = std::shared_ptr<const std::vector<base::Addr>>;

// The cache in front of the servers; shared by the upstreams that use it, any loop.
class bootstrap {
 public:
  // How long a failure is answered at once, and old addresses stay fresh after one; the
  // bounds of an entry's lifetime.
  static constexpr base::Duration kFailureHold = std::chrono::seconds(5);
  static constexpr uint32_t kMinTTL = 60;
  static constexpr uint32_t kMaxTTL = 3600;

  bootstrap(std::vector<bootResolverPtr> servers, base::Duration timeout,
            std::function<base::TimePoint()> now);
  ~bootstrap();
  bootstrap(const bootstrap&) = delete;
  bootstrap& operator=(const bootstrap&) = delete;

  // The addresses of host (normal form, parseUpstream's): fresh ones from the cache; stale
  // ones at once while a refresh runs; a failure of the last 5 s at once; otherwise the
  // result of the refresh, unless the call ends first ("timed out" at its deadline, the
  // refresh going on). host is awaited where it is made.
  base::Task<base::Result<addrList>> lookup(base::Call call, std::string_view host);

  // The servers asked in order: while more than one is left and the call has a deadline,
  // each gets the time left divided by the servers left; failures "<name>: <error>" joined
  // one a line; none asked once the call has ended.
  base::Task<base::Result<resolved>> resolve(base::Call call, std::string host);

  // Releases the servers' connections; lookups still work.
  void close();

  // Refreshes running now (tests).
  size_t refreshing() const { return tasks_.running(); }

 private:
  struct entry;
  struct state;
  static base::Task<void> refresh(std::shared_ptr<state> st, std::string host,
                                  std::shared_ptr<entry> e, base::Call::CancelFn raise,
                                  base::Call call, base::Call::CancelFn release);

  std::shared_ptr<state> st_;
  base::TaskGroup tasks_;
};
using bootstrapPtr = std::shared_ptr<bootstrap>;

// A bootstrap over the servers in parseBootstrapServer's grammar, each dialled with dial
// and no bootstrap of its own: "bootstrap %q: %w" for a refused one, "no bootstrap servers"
// for none.
base::Result<bootstrapPtr> newBootstrap(const std::vector<std::string>& servers, DialFunc dial,
                                        base::Duration timeout,
                                        std::function<base::TimePoint()> now);

}  // namespace orvo::dnsproxy
