// The engine's control methods: what Register adds to the control channel (the status, the
// profiles and their store, imports and exports, proxy lists, connections, the log,
// statistics and series, rule tests, DNS, proxy checks and latencies, group choices,
// health, the process list and the capture mode). They talk to the engine through its
// public operations only and turn its values and errors into the channel's: this library
// stands between the engine (proxy/core, which knows nothing of the channel) and the
// channel's server (internal/rpc). The methods hold little logic of their own: each decodes
// its parameters, takes the profile-change lock when it changes the profile, calls the
// engine, its store, tracker or log, the outbound set or a hook of the service, and shapes
// the result. While a method holds the profile-change lock, the store and the engine's
// *Locked operations run on the blocking pool. A CaptureFailed payload is answered as
// CAPTURE_FAILED; the JSON documents of Outbounds::Check and Health are answered as they
// are. This header holds the pieces with rules of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/task.hpp"
#include "internal/rpc/rpc.hpp"
#include "proxy/core/engine.hpp"
#include "proxy/core/match.hpp"

namespace orvo::proxy::core {

namespace rpc = internal::rpc;

// The service's callbacks that the control methods use: the engine's, and the capture state
// that "status.get" merges in; any may be absent.
struct ControlHooks : Hooks {
  std::function<std::map<std::string, rpc::Value>()> State;
};

// Adds the engine's control methods to the server. The handlers hold the engine: the
// engine's Emit must not hold the server in turn (bind it weakly).
[[nodiscard]] base::Task<void> Register(std::shared_ptr<rpc::Server> server,
                                        std::shared_ptr<Engine> engine, ControlHooks hooks);

// One latency measurement of "proxies.latency".
struct res {
  std::string ID;     // "id"
  int64_t Ms = 0;     // "ms": whole milliseconds, also for a failed test
  std::string Error;  // "error", omitted when empty
};

template <class F>
void jsonFields(F& f, res& r) {
  f.name("core.res");
  f("id", r.ID);
  f("ms", r.Ms);
  f("error", r.Error, base::json::kOmitEmpty);
}

// What one rule test stands for. The process: pid, its name the last path element of app;
// an app holding "/" or "\" is its path too, and when it ends with ".app" (any case) its app
// bundle path; otherwise an app with two or more "." that does not end with ".exe" (any
// case) is a bundle identifier. The host is trimmed and lower-cased: an address (an
// IPv4-mapped one taken as IPv4) goes to IP, anything else to Host. An empty network is
// "tcp".
matchInput testInput(std::string_view app, int64_t pid, std::string_view host, int64_t port,
                     std::string_view network, std::string ssid);

// The name of a profile imported as new: name trimmed, else the last element of the file
// name without its extension (from the element's last "." on).
std::string importName(std::string_view name, std::string_view fileName);

}  // namespace orvo::proxy::core
