// A second process for the network identity tests: reads the current network of this
// computer as the process sees it and prints it as JSON on one line. Usage:
//   network_helper          the reading of Local()
//   network_helper no-ip    the same with "ip" not found on the search path
#include <cstdio>
#include <string>

#include "internal/sysnet/host.hpp"
#include "internal/sysnet/network.hpp"

using namespace orvo;
using namespace orvo::internal::sysnet;

int main(int argc, char** argv) {
  Host host = NewHost();
  if (argc > 1 && std::string(argv[1]) == "no-ip") {
    auto look = host.LookPath;
    host.LookPath = [look](const std::string& name) -> base::Result<std::string> {
      if (name == "ip") return base::fail("exec: \"ip\": executable file not found in $PATH");
      return look(name);
    };
  }
  auto reading = CurrentNetwork(host, base::Call());
  if (!reading) {
    std::fprintf(stderr, "%s\n", reading.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", base::json::encode(*reading)->c_str());
  return 0;
}
