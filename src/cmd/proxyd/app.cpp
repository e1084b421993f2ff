// The program as the frame sees it.
#include <fmt/format.h>

#include "cmd/proxyd/commands.hpp"
#include "proxy/service/service.hpp"

namespace orvo::cmd::proxyd {

namespace engine = internal::engine;
namespace svc = internal::svc;

namespace {

// Help lines start their description in the 66th column.
constexpr size_t kHelpColumn = 65;

// Pads the command to kHelpColumn - 2 characters after the two leading blanks, so every
// description starts at index 65, the same column the continuation line in usageText uses; a
// command longer than 63 characters gets no padding and its description follows it directly.
std::string helpLine(std::string_view command, std::string_view description) {
  return fmt::format("  {:<{}}{}\n", command, kHelpColumn - 2, description);
}

}  // namespace

svc::Spec serviceSpec() {
  svc::Spec spec;
  spec.Name = "orvo-proxy-manager";
  spec.Label = "com.orvo.proxymanager";
  spec.DisplayName = "Orvo Proxy Manager Service";
  spec.Description = "Orvo Proxy Manager: routes each app's connections through proxies by rules";
  spec.Args = {"service", "run"};
  return spec;
}

std::string usageText() {
  std::string text =
      "\nHelper the app runs as the signed-in user (Windows and Linux, where the system proxy "
      "is per user):\n";
  text += helpLine("proxyd user-proxy set --manual 127.0.0.1:7890 --state <file>",
                   "point this user's proxy settings at the local port");
  text += helpLine("proxyd user-proxy restore --state <file>", "put them back");
  text += "\nAdministrator:\n";
  text += helpLine("proxyd cleanup", "stop the service and undo what it changed");
  // kHelpColumn blanks put this continuation under the descriptions above it; unlike the helpLine
  // lines, it ends without a newline.
  text += std::string(kHelpColumn, ' ') + "(routes, DNS and system proxy settings)";
  return text;
}

engine::App NewApp(const Deps& deps) {
  engine::App app;
  app.Spec = serviceSpec();
  app.Name = "Orvo Proxy Manager engine";
  app.Usage = usageText();
  // The same place goes into the setup options and the cleanup closure, so the service and the
  // cleanup command work on one root and one system host.
  proxy::service::Place place{app.Spec, deps.Proc.Host.Root, deps.System};
  proxy::service::Options options;
  options.place = place;
  app.Setup = proxy::service::setupHook(options);
  app.Cleanup = [place](engine::LogFn log) { return proxy::service::Cleanup(place, log); };
  app.Commands["user-proxy"] = [deps](std::vector<std::string> args) {
    return userProxy(deps, args);
  };
  // fn captures app.Cleanup by value here, so Cleanup must be assigned before this line; capturing
  // it earlier would store an empty function, and cleanup would then only stop the service.
  app.Commands["cleanup"] = [deps, spec = app.Spec, fn = app.Cleanup](std::vector<std::string>) {
    return cleanup(deps, spec, fn);
  };
  return app;
}

}  // namespace orvo::cmd::proxyd
