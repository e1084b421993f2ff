// The service's tunnels on this computer: tun::Tunnel behind the runningTunnel seam.
#include "proxy/service/tun_glue.hpp"
#include "proxy/tun/tunnel.hpp"

namespace orvo::proxy::service {

namespace {

// A thin adapter: each method forwards to the tun::Tunnel it holds, which stays alive as long as
// any runningTunnelPtr to this does.
class hostTunnel final : public runningTunnel {
 public:
  explicit hostTunnel(tun::TunnelPtr t) : t_(std::move(t)) {}

  base::Task<base::Status> Rebind(base::Call call, tun::Iface iface) override {
    return t_->Rebind(std::move(call), std::move(iface));
  }
  base::Task<base::Status> Close() override { return t_->Close(); }
  tun::TunnelStats Stats() const override { return t_->Stats(); }
  std::string Name() const override { return t_->Name(); }
  tun::Iface Physical() const override { return t_->Physical(); }

 private:
  tun::TunnelPtr t_;
};

base::Task<base::Result<runningTunnelPtr>> startHostTunnel(
    base::Call call, tun::HandlerPtr handler, tun::Config cfg,
    std::function<boost::asio::any_io_executor()> nextLoop) {
  // A host platform is made for each start from the loop source.
  tun::platform host = tun::hostPlatform(std::move(nextLoop));
  base::Task<base::Result<tun::TunnelPtr>> starting =
      tun::Tunnel::Start(std::move(call), std::move(handler), std::move(cfg), std::move(host));
  base::Result<tun::TunnelPtr> started = co_await std::move(starting);
  // A start error is passed on unchanged; only success is wrapped behind the seam.
  if (!started) co_return base::fail(started.error());
  co_return runningTunnelPtr(std::make_shared<hostTunnel>(std::move(*started)));
}

}  // namespace

startTunnelFn hostTunnels(std::function<boost::asio::any_io_executor()> nextLoop) {
  // nextLoop is copied into the returned function and again into each start, so every tunnel it
  // starts gets its own copy.
  return [nextLoop](base::Call call, tun::HandlerPtr handler, tun::Config cfg) {
    return startHostTunnel(std::move(call), std::move(handler), std::move(cfg), nextLoop);
  };
}

}  // namespace orvo::proxy::service
