// An outbound set that carries nothing: for tests of the service that only need the engine
// to take profiles. Every operation fails or does nothing; derive to watch one.
#pragma once

#include "proxy/core/engine.hpp"

namespace orvo::testing {

class QuietOuts : public proxy::core::Outbounds {
 public:
  base::Task<base::Result<proxy::core::CheckReport>> Check(base::Call, proxy::model::Proxy,
                                                           std::string, bool) override {
    co_return base::fail("no checks here");
  }
  void Close() override {}
  base::Task<base::Result<proxy::core::Dialed>> Dial(base::Call, std::string, std::string,
                                                     std::string, proxy::core::DialMeta) override {
    co_return base::fail("no dials here");
  }
  proxy::core::HealthRows Health() override { return proxy::core::HealthRows(); }
  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call, std::string,
                                                             proxy::core::DialMeta) override {
    co_return base::fail("no datagrams here");
  }
  base::Status Select(std::string_view, std::string_view) override { return base::ok(); }
  bool SupportsUDP(std::string_view) override { return false; }
  base::Task<base::Result<std::chrono::nanoseconds>> TestLatency(base::Call, std::string,
                                                                 std::string) override {
    co_return base::fail("no latency here");
  }
};

}  // namespace orvo::testing
