// The platform records of a tunnel: Linux's, the record of a system this build has no TUN
// device for, and hostPlatform, which gives the one of this build's system.
#include <fmt/format.h>
#include <limits.h>
#include <net/if.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <vector>

#include "base/platform.hpp"
#include "proxy/tun/tunnel.hpp"

namespace orvo::proxy::tun {

namespace {

base::Error errnoError(std::string_view op) {
  return base::osError({errno, boost::system::system_category()}, op);
}

// A TCP listener whose accepted connections are spread over loops in turn.
class spreadListener final : public base::Listener {
 public:
  spreadListener(base::ListenerPtr inner, std::function<asio::any_io_executor()> next)
      : inner_(std::move(inner)), next_(std::move(next)) {}
  asio::any_io_executor executor() const override { return inner_->executor(); }
  base::Task<base::Result<base::StreamPtr>> accept(asio::any_io_executor on) override {
    return inner_->accept(next_ ? next_() : std::move(on));
  }
  void close() override { inner_->close(); }
  std::string address() const override { return inner_->address(); }

 private:
  base::ListenerPtr inner_;
  std::function<asio::any_io_executor()> next_;
};

base::Result<std::string> procSelfExe() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return base::fail(errnoError("readlink /proc/self/exe"));
  return std::string(buf.data(), static_cast<size_t>(n));
}

// What every system's record shares: its name, TCP listeners whose accepted connections
// go to nextLoop() in turn, nextLoop's loops as the stack's work loops, the retry pause.
platform portablePlatform(std::string goos, std::function<asio::any_io_executor()> nextLoop) {
  platform p;
  p.goos = std::move(goos);
  p.workLoops = nextLoop;
  p.listen = [next = std::move(nextLoop)](
                 asio::any_io_executor ex, const std::string&,
                 const base::AddrPort& addr) -> base::Result<base::ListenerPtr> {
    auto acceptor = base::listenTcp(std::move(ex), addr.toEndpoint<asio::ip::tcp>());
    if (!acceptor) return base::fail(acceptor.error());
    auto l = std::make_shared<base::TcpListener>(std::move(*acceptor));
    return std::make_shared<spreadListener>(std::move(l), next);
  };
  p.retryDelay = kRetryDelay;
  return p;
}

}  // namespace

platform linuxPlatform(std::function<asio::any_io_executor()> nextLoop) {
  platform p = portablePlatform("linux", std::move(nextLoop));
  p.open = [](asio::any_io_executor ex, const Config& cfg) {
    return openLinuxDevice(std::move(ex), cfg.Name);
  };
  p.ifIndex = [](const std::string& name) -> base::Result<int> {
    const unsigned idx = ::if_nametoindex(name.c_str());
    if (idx == 0) return base::fail(errnoError("if_nametoindex"));
    return static_cast<int>(idx);
  };
  p.phys = [](const base::Call& call, base::Runner& runner, const ownDeviceTest& own) {
    return physicalInterface(call, "linux", runner, own, sysInterfaces);
  };
  p.pinger = [](currentIface cur) { return newPinger(std::move(cur)); };
  p.exe = procSelfExe;
  return p;
}

platform unsupportedPlatform(std::string goos, std::function<asio::any_io_executor()> nextLoop) {
  platform p = portablePlatform(std::move(goos), std::move(nextLoop));
  p.open = [os = p.goos](asio::any_io_executor, const Config&) -> base::Result<devicePtr> {
    return base::fail(fmt::format("tun: no TUN device for {} in this build", os));
  };
  p.ifIndex = [os = p.goos](const std::string&) -> base::Result<int> {
    return base::fail(fmt::format("tun: no interface index lookup for {} in this build", os));
  };
  return p;
}

platform hostPlatform(std::function<asio::any_io_executor()> nextLoop) {
  if (base::kPlatform == "linux") return linuxPlatform(std::move(nextLoop));
  return unsupportedPlatform(std::string(base::kPlatform), std::move(nextLoop));
}

}  // namespace orvo::proxy::tun
