/*
 * Sends plan building to the macOS, Windows or Linux builders according to env.goos, and holds
 * helpers they share: the address a route check looks up, warning delivery and IPv4 mask text.
 */
#include "proxy/tun/plan.hpp"

#include <fmt/format.h>

namespace orvo::proxy::tun {

base::Addr addressToCheck(const base::Prefix& tunnel, const base::Addr& dns) {
  auto refl = reflAddrs(tunnel, dns);
  if (!refl.empty()) return refl.front();
  return dns;
}

void planWarn(const planEnv& env, const std::string& text) {
  if (env.warn) env.warn(text);
}

std::string dottedMask(int bits) {
  uint32_t m = bits <= 0 ? 0 : (bits >= 32 ? 0xffffffffU : ~((1U << (32 - bits)) - 1));
  return fmt::format("{}.{}.{}.{}", m >> 24, (m >> 16) & 0xff, (m >> 8) & 0xff, m & 0xff);
}

std::vector<step> planAddresses(const planEnv& env) {
  if (env.goos == "darwin") return macAddresses(env);
  if (env.goos == "windows") return winAddresses(env);
  return linAddresses(env);
}

std::vector<step> planRoutes(const planEnv& env) {
  if (env.goos == "darwin") return macRoutes(env);
  if (env.goos == "windows") return winRoutes(env);
  return linRoutes(env);
}

std::vector<step> planPhysical(const planEnv& env) {
  if (env.goos == "darwin") return macPhysical(env);
  if (env.goos == "windows") return winPhysical(env);
  return {};
}

}  // namespace orvo::proxy::tun
