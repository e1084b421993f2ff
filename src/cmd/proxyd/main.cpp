// proxyd: the engine's executable.
#include "cmd/proxyd/commands.hpp"
#include "internal/sysnet/backends.hpp"

int main(int argc, char** argv) {
  // Before any journal is opened, so that every recorded kind can be restored.
  orvo::internal::sysnet::registerSystemBackends();
  orvo::cmd::proxyd::Deps deps{orvo::internal::engine::NewProcess(argc > 0 ? argv[0] : ""),
                               nullptr};
  orvo::internal::engine::Main(orvo::cmd::proxyd::NewApp(deps), argc, argv);
}
