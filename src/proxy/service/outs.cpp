/*
 * Adapts an outbound set to the engine's Outbounds interface and supplies the factory that the
 * engine calls for each profile. outboundsFactory builds the set, starts its health checks on the
 * closer's executor and wraps it in outs. outs forwards dials, packet listens, selection, health
 * and latency to the set, looking each ref up on every call. Close hands the set to the shared
 * setCloser, whose task group closes it in the background and lets the service wait with join.
 */
#include "proxy/service/outs.hpp"

#include "base/task.hpp"
#include "base/text.hpp"
#include "proxy/outbound/check.hpp"
#include "proxy/outbound/proxy.hpp"

namespace orvo::proxy::service {

const base::Error& errNoSuchNode() {
  // Built once on first use and then shared by every caller.
  static const base::Error e = base::Error::New("that proxy or chain no longer exists");
  return e;
}

const base::Error& errBaseCannotResolve() {
  static const base::Error e = base::Error::New("internal: the base dialer cannot resolve names");
  return e;
}

namespace {

// Carries over only the PID, process name and host.
outbound::Meta metaOf(const core::DialMeta& m) {
  outbound::Meta out;
  out.PID = m.PID;
  out.Process = m.Process;
  out.Host = m.Host;
  return out;
}

// Closes the set, keeping it alive until that is done.
base::Task<void> closeSet(std::shared_ptr<outbound::Set> set) { co_await set->Close(); }

}  // namespace

void setCloser::close(std::shared_ptr<outbound::Set> set) {
  // The task group holds the coroutine, so close returns at once and join waits for the close
  // later.
  tasks_.spawn(ex_, "close the outbound set", closeSet(std::move(set)));
}

// Does not wait: the set may still be closing after this returns.
void outs::Close() { closer_->close(set_); }

base::Task<base::Result<core::Dialed>> outs::Dial(base::Call call, std::string ref,
                                                  std::string network, std::string address,
                                                  core::DialMeta meta) {
  // Looked up by ref on each call; a ref that is gone ends the dial before any network work.
  auto node = set_->Get(ref);
  if (!node) co_return base::fail(errNoSuchNode());
  // The dial meta reaches the node only through this derived call.
  base::Call dialCall = outbound::WithMeta(call, metaOf(meta));
  auto conn = co_await node->DialContext(dialCall, std::move(network), std::move(address));
  if (!conn) co_return base::fail(conn.error());
  core::Dialed out;
  // A connection with no recorded route gets an empty route instead of failing.
  out.route = outbound::RouteOf(conn->get()).value_or(std::vector<std::string>{});
  // The route now travels beside the stream: the layer that carried it is left out, so a
  // relayed connection does not keep a second copy for as long as it lives.
  if (auto* routed = dynamic_cast<outbound::routedConn*>(conn->get())) {
    out.conn = routed->innerStream();
  } else {
    out.conn = std::move(*conn);
  }
  co_return out;
}

base::Task<base::Result<base::PacketConnPtr>> outs::ListenPacket(base::Call call, std::string ref,
                                                                 core::DialMeta meta) {
  auto node = set_->Get(ref);
  if (!node) co_return base::fail(errNoSuchNode());
  base::Call dialCall = outbound::WithMeta(call, metaOf(meta));
  co_return co_await node->ListenPacket(dialCall);
}

bool outs::SupportsUDP(std::string_view ref) {
  auto node = set_->Get(ref);
  // False both for an unknown ref and for a node without UDP.
  return node && node->SupportsUDP();
}

base::Status outs::Select(std::string_view group, std::string_view member) {
  return set_->Select(group, member);
}

base::Task<base::Result<core::CheckReport>> outs::Check(base::Call call, model::Proxy proxy,
                                                        std::string target, bool udp) {
  outbound::CheckOptions opts;
  opts.Target = std::move(target);
  opts.UDP = udp;
  outbound::Report r =
      co_await outbound::Check(std::move(call), base_, std::move(proxy), std::move(opts));
  // Joins summary and recommendation with one space and trims the result, so an empty summary
  // leaves just the recommendation.
  if (!r.Recommendation.empty()) {
    r.Summary = std::string(base::trimSpaceUnicode(r.Summary + " " + r.Recommendation));
  }
  auto text = base::json::encode(r);
  if (!text) co_return base::fail(text.error());
  co_return base::json::RawJSON{std::move(*text)};
}

core::HealthRows outs::Health() {
  auto text = base::json::encode(set_->Health());
  // Rows hold texts, numbers and times only: writing them cannot fail.
  return base::json::RawJSON{text ? std::move(*text) : std::string("[]")};
}

base::Task<base::Result<std::chrono::nanoseconds>> outs::TestLatency(base::Call call,
                                                                     std::string ref,
                                                                     std::string url) {
  co_return co_await set_->TestLatency(std::move(call), std::move(ref), std::move(url));
}

std::function<base::Result<core::OutboundsPtr>(const model::Profile&, const outbound::BasePtr&)>
outboundsFactory(std::shared_ptr<setCloser> closer, std::function<void(std::string_view)> logf) {
  // closer and logf are captured by value, so every set this factory builds shares one closer and
  // one log sink.
  return [closer, logf](const model::Profile& profile,
                        const outbound::BasePtr& base) -> base::Result<core::OutboundsPtr> {
    // Checked before Build, so no set is created over a null base.
    if (!base) return base::fail(errBaseCannotResolve());
    outbound::Options opts;
    // The profile's ConnectTimeout is read as whole seconds: 10 becomes 10 s.
    opts.ConnectTimeout = std::chrono::seconds(profile.Options.ConnectTimeout);
    opts.Logf = logf;
    auto set = outbound::Set::Build(base, profile, std::move(opts));
    if (!set) return base::fail(set.error());
    // The checks end only when the set is closed.
    (*set)->StartHealthChecks(closer->executor(), base::Call::background());
    // The same closer and base go into outs, so its Close and Check use what the set was built
    // with.
    return std::make_shared<outs>(std::move(*set), closer, base);
  };
}

}  // namespace orvo::proxy::service
