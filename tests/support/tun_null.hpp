// Stand-ins around the TUN packet stack for fuzzing and benchmarks (header-only; the binary
// links the tun library): a device whose writes go nowhere (each passed to a check first), a
// listener at a fixed address that accepts nothing, and a handler that does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/socket_stream.hpp"
#include "proxy/tun/device.hpp"
#include "proxy/tun/tun.hpp"

namespace orvo::testing {

class NullTunDevice final : public proxy::tun::device {
 public:
  explicit NullTunDevice(boost::asio::any_io_executor ex,
                         std::function<void(std::span<const uint8_t>)> check = {})
      : ex_(std::move(ex)), check_(std::move(check)) {}
  boost::asio::any_io_executor executor() const override { return ex_; }
  using proxy::tun::device::write;
  base::Task<base::Result<size_t>> read(std::span<uint8_t>, proxy::tun::vnetHeader&) override {
    co_return base::fail(base::ErrClosed());
  }
  base::Result<size_t> write(std::span<const uint8_t> p, const proxy::tun::vnetHeader&) override {
    if (check_) check_(p);
    return p.size();
  }
  const std::string& name() const override { return name_; }
  base::Status close() override { return base::ok(); }

 private:
  boost::asio::any_io_executor ex_;
  std::function<void(std::span<const uint8_t>)> check_;
  std::string name_ = "null0";
};

class NullTunListener final : public base::Listener {
 public:
  NullTunListener(boost::asio::any_io_executor ex, std::string address)
      : ex_(std::move(ex)), address_(std::move(address)) {}
  boost::asio::any_io_executor executor() const override { return ex_; }
  base::Task<base::Result<base::StreamPtr>> accept(boost::asio::any_io_executor) override {
    co_return base::fail(base::ErrClosed());
  }
  void close() override {}
  std::string address() const override { return address_; }

 private:
  boost::asio::any_io_executor ex_;
  std::string address_;
};

class NullTunHandler final : public proxy::tun::Handler {
 public:
  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call, std::vector<uint8_t>,
                                                           proxy::tun::Meta) override {
    co_return base::fail("no DNS here");
  }
  base::Task<void> HandleTCP(base::StreamPtr, proxy::tun::Meta) override { co_return; }
  base::Task<void> HandleUDP(proxy::tun::UDPSessionPtr, proxy::tun::Meta) override { co_return; }
};

}  // namespace orvo::testing
