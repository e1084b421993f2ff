/*
 * Stores the values that travel with one dial call and reads them back. Each setter adds one
 * private key type to the call with withValue, and each reader looks that type up with value<T>()
 * and returns a default when it is absent. Because every key is its own type, the values never
 * collide.
 */
#include "proxy/outbound/dialer.hpp"

#include <utility>

namespace orvo::proxy::outbound {

namespace {

// The keys of the call-scoped values: one type each, used only through the functions of
// this file.
struct ifaceKey {
  std::string name;
};
struct noDirectFallbackKey {
  bool on = true;
};
struct hopTimeoutKey {
  base::Duration timeout{};
};
struct metaKey {
  Meta meta;
};

}  // namespace

base::Call WithInterface(const base::Call& call, std::string name) {
  // An empty name adds no key, so an interface set further out stays visible.
  if (name.empty()) return call;
  return call.withValue(ifaceKey{std::move(name)});
}

base::Call WithoutDirectFallback(const base::Call& call) {
  return call.withValue(noDirectFallbackKey{true});
}

base::Call WithMeta(const base::Call& call, Meta meta) {
  return call.withValue(metaKey{std::move(meta)});
}

base::Call withHopTimeout(const base::Call& call, base::Duration d) {
  // A duration of zero or less adds no key, so an outer hop time-out stays in force.
  if (d <= base::Duration::zero()) return call;
  return call.withValue(hopTimeoutKey{d});
}

std::string InterfaceFrom(const base::Call& call) {
  const auto* v = call.value<ifaceKey>();
  return v ? v->name : std::string();
}

Meta MetaFrom(const base::Call& call) {
  const auto* v = call.value<metaKey>();
  return v ? v->meta : Meta{};
}

bool DirectFallbackAllowed(const base::Call& call) {
  const auto* v = call.value<noDirectFallbackKey>();
  // A missing key allows fallback; only WithoutDirectFallback adds the key, and always with on
  // set.
  return !(v && v->on);
}

std::optional<base::TimePoint> hopDeadline(const base::Call& call) {
  const auto* v = call.value<hopTimeoutKey>();
  if (!v || v->timeout <= base::Duration::zero()) return std::nullopt;
  // The deadline counts from each call to this function, so two calls give two different
  // deadlines.
  return base::Clock::now() + v->timeout;
}

}  // namespace orvo::proxy::outbound
