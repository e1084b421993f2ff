// A scripted runner for the TUN capture. A test that uses it links orvo_proxy_tun.
#pragma once

#include <string>
#include <vector>

#include "proxy/tun/runner.hpp"
#include "support/fake_runner.hpp"

namespace orvo::testing {

// Plays a CommandScript as the TUN capture's ExecRunner would report each reply.
class FakeTunRunner final : public proxy::tun::Runner {
 public:
  CommandScript script;

  base::RunOutput Run(const base::Call& call, const std::string& name,
                      const std::vector<std::string>& args) override {
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    return proxy::tun::finishRun(std::move(argv), script.play(call, name, args));
  }
};

}  // namespace orvo::testing
