// The service's joints between the routing engine and its neighbours: the engine's view of
// an outbound set (outs) with the factory that builds one per profile, and the local proxy
// port's handler that turns each client request into an engine request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/netaddr.hpp"
#include "base/task.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/outbound/build.hpp"

namespace orvo::proxy::service {

namespace asio = boost::asio;

// Where the outbound sets the engine lets go are closed: each set's Close runs as a task of
// one group on one loop, and the owner (the service, as it ends) waits for them with join.
class setCloser {
 public:
  explicit setCloser(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Starts closing set; the task keeps it alive until that is done.
  void close(std::shared_ptr<outbound::Set> set);
  // Returns once every close started so far (and while it waits) has finished.
  base::Task<void> join() { return tasks_.join(); }
  // The loop the closes run on, where the sets' health checks run too.
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  asio::any_io_executor ex_;
  base::TaskGroup tasks_;
};

// The engine's Outbounds over one outbound set.
class outs final : public core::Outbounds {
 public:
  // closer: where the set's Close runs when the engine lets the set go; base: the socket
  // layer the set was built over, which the diagnostic uses too.
  outs(std::shared_ptr<outbound::Set> set, std::shared_ptr<setCloser> closer,
       outbound::BasePtr base)
      : set_(std::move(set)), closer_(std::move(closer)), base_(std::move(base)) {}

  // The step-by-step diagnostic of proxy through the base, with target and the UDP step
  // as given and every other option at its default. The report as JSON; a recommendation
  // is also appended to the summary. Never fails but for a report it cannot write.
  base::Task<base::Result<core::CheckReport>> Check(base::Call call, model::Proxy proxy,
                                                    std::string target, bool udp) override;
  void Close() override;
  // Dials through the proxy, chain or group ref with the meta as the call's outbound Meta;
  // the stream comes with its route (beside it: the layer that carried it is left out). An
  // id the set does not hold fails with "that proxy or chain no longer exists"; errors of
  // the dial pass unchanged.
  base::Task<base::Result<core::Dialed>> Dial(base::Call call, std::string ref,
                                              std::string network, std::string address,
                                              core::DialMeta meta) override;
  // The set's health rows as a JSON list.
  core::HealthRows Health() override;
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call, std::string ref,
                                                             core::DialMeta meta) override;
  base::Status Select(std::string_view group, std::string_view member) override;
  bool SupportsUDP(std::string_view ref) override;
  // The set's latency test of one node.
  base::Task<base::Result<std::chrono::nanoseconds>> TestLatency(base::Call call,
                                                                 std::string ref,
                                                                 std::string url) override;

  const std::shared_ptr<outbound::Set>& set() const { return set_; }

 private:
  std::shared_ptr<outbound::Set> set_;
  std::shared_ptr<setCloser> closer_;
  outbound::BasePtr base_;
};

// "that proxy or chain no longer exists"
const base::Error& errNoSuchNode();
// "internal: the base dialer cannot resolve names"
const base::Error& errBaseCannotResolve();

// The engine's outbound-set factory: builds the set of a profile over the engine's base
// with the profile's connect time-out and info lines to logf, starts its groups' health
// checks on the closer's loop (they end when the set is closed), and gives it as outs. Without
// a base it fails with errBaseCannotResolve(); Build's own errors pass unchanged.
std::function<base::Result<core::OutboundsPtr>(const model::Profile&, const outbound::BasePtr&)>
outboundsFactory(std::shared_ptr<setCloser> closer, std::function<void(std::string_view)> logf);

// The local proxy port's handler: each client request becomes an engine request ("system",
// or "lan" for a client that is not on a loopback address) dialled by DialInbound; a
// request the engine blocks fails with the port's own blocked error, so that the client
// gets the blocked answer.
class inboundHandler final : public inbound::Handler {
 public:
  // listener: the local port's own address.
  inboundHandler(std::shared_ptr<core::Engine> engine, base::AddrPort listener)
      : engine_(std::move(engine)), listener_(listener) {}

  // A destination that is not "host:port" fails with errBadDestination().
  base::Task<base::Result<base::StreamPtr>> Dial(base::Call call,
                                                 inbound::Request request) override;
  // A packet router of the engine for the association (its destinations are decided one
  // by one as datagrams reach them), on the calling coroutine's executor. Never fails.
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call,
                                                             inbound::Request request) override;

  // The engine request of a client request: its network and user, the client's address
  // (the zero address when unreadable), the listener, inbound "lan" for a valid client
  // address off loopback (127.0.0.0/8 also mapped into IPv6, ::1) else "system", the
  // destination's address or host name and its port (0 when not a number; an empty host
  // when the destination is not "host:port").
  core::Request request(const inbound::Request& request) const;

 private:
  std::shared_ptr<core::Engine> engine_;
  base::AddrPort listener_;
};

// "invalid destination address" (a destination that is not "host:port")
const base::Error& errBadDestination();

}  // namespace orvo::proxy::service
