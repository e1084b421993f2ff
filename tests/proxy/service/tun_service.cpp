// The real program under a moved root, for the tests that run it whole inside a network
// namespace: tun_service <root> <arguments of the program...>. Every service path (the
// data folder with its journals and token, the control socket, the log) hangs off root;
// the system settings are this computer's, which "ip netns exec" narrows to the namespace.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cmd/proxyd/commands.hpp"

using namespace orvo;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
#ifdef __GLIBC__
  // As the program itself sets it, so that memory figures taken here are the program's.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
#endif
  cmd::proxyd::Deps deps{internal::engine::NewProcess(argv[0]), nullptr};
  deps.Proc.Host.Root = argv[1];
  internal::engine::Main(cmd::proxyd::NewApp(deps), deps.Proc,
                         std::vector<std::string>(argv + 2, argv + argc));
}
