// proxyd: the engine's executable.
#include <algorithm>
#include <thread>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cmd/proxyd/commands.hpp"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // glibc gives every thread that allocates its own arena, up to 8 per core; the blocking
  // pool's threads each fault in one for a few small allocations (some 2 MB in all). As many
  // arenas as event loops keeps the loops apart and lets the pool share them.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
#endif
  orvo::cmd::proxyd::Deps deps{orvo::internal::engine::NewProcess(argc > 0 ? argv[0] : ""),
                               nullptr};
  orvo::internal::engine::Main(orvo::cmd::proxyd::NewApp(deps), argc, argv);
}
