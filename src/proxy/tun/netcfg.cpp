/*
 * Picks the plan builders by host OS: darwin gets the mac builders, windows gets no address or
 * route steps, and any other value gets the Linux builders; only darwin has physical-interface
 * steps. addressToCheck prefers the first reflected address and falls back to dns.
 */
#include "proxy/tun/netcfg.hpp"

namespace orvo::proxy::tun {

base::Addr addressToCheck(const base::Prefix& tunnel, const base::Addr& dns) {
  auto refl = reflAddrs(tunnel, dns);
  if (!refl.empty()) return refl.front();
  return dns;
}

void planWarn(const planEnv& env, const std::string& text) {
  if (env.warn) env.warn(text);
}

std::vector<step> planAddresses(const planEnv& env) {
  if (env.goos == "darwin") return macAddresses(env);
  if (env.goos == "windows") return {};
  return linAddresses(env);
}

std::vector<step> planRoutes(const planEnv& env) {
  if (env.goos == "darwin") return macRoutes(env);
  if (env.goos == "windows") return {};
  return linRoutes(env);
}

std::vector<step> planPhysical(const planEnv& env) {
  if (env.goos == "darwin") return macPhysical(env);
  return {};
}

}  // namespace orvo::proxy::tun
