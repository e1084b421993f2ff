// The engine's own DNS: the profile's servers, else the system's, else (while the TUN
// capture runs) two public resolvers, else the operating system's resolver. One upstream
// client per server text, made on first use and dialled through the base dialer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/call.hpp"
#include "base/dns.hpp"
#include "base/error.hpp"
#include "dnsproxy/upstream.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/service/base_dialer.hpp"

namespace orvo::proxy::service {

// "no system DNS servers"
const base::Error& errNoSystemDNS();
// "no usable DNS servers"
const base::Error& errNoUsableDNS();

class resolver final : public core::Resolver {
 public:
  // The system's default DNS servers; blocks (it runs on the blocking pool).
  using SystemServers = std::function<base::Result<std::vector<std::string>>(base::Call)>;

  // The servers used while the TUN capture runs and no other server is known.
  static constexpr std::string_view kFallback1 = "1.1.1.1";
  static constexpr std::string_view kFallback2 = "9.9.9.9";
  // The time limit of one exchange with one server.
  static constexpr std::chrono::seconds kTimeout{5};

  // b: every client dials through it. system: the system's default servers (null: those of
  // sysnet::GetSystemDNS).
  explicit resolver(std::shared_ptr<baseDialer> b, SystemServers system = nullptr);

  // The profile's DNS servers: trimmed, empty entries and "system" (any case) dropped,
  // order kept. The cached clients stay.
  void configure(const std::vector<std::string>& servers);
  // While the TUN capture runs (bound) the physical network's servers; closes every cached
  // client.
  void capture(bool bound, std::vector<std::string> servers);
  // The clients of the chosen list in order; an empty list (and no error) when there is
  // none, so that callers take the system's way; errNoUsableDNS() when a list was chosen
  // but none of its clients can be made.
  base::Result<std::vector<dnsproxy::UpstreamPtr>> upstreams();

  // The first reply without an error, whatever its code; else the last error.
  base::Task<base::Result<base::dns::Message>> Exchange(base::Call call,
                                                        base::dns::Message query) override;
  // An address literal is its own answer; with no list the operating system's resolver
  // answers; else the A and then the AAAA records, in reply order, repeats kept.
  base::Task<base::Result<std::vector<base::Addr>>> LookupIP(base::Call call,
                                                             std::string host) override;

 private:
  std::shared_ptr<baseDialer> b_;
  SystemServers system_;
  std::mutex mu_;  // guards the four below
  std::vector<std::string> servers_;
  std::vector<std::string> sys_;
  bool bound_ = false;
  std::map<std::string, dnsproxy::UpstreamPtr, std::less<>> ups_;
};

}  // namespace orvo::proxy::service
