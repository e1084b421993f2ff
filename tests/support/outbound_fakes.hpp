// A recording outbound::Base: the engine's sockets as the test scripts them. It records
// every call it gets (dials with their call's deadline, interface and Meta, datagram
// listens, lookups) and answers each dial as scripted for its address: a memory pipe whose
// far end goes to a server coroutine, an error, a refusal, a dial that hangs until its
// call ends, one that connects late or slowly; datagram listens get the scripted
// PacketConn, a loopback UDP socket otherwise. Anything unscripted may go on to another
// Base (`through`, the system's sockets for peer tests). Safe to use from several loops
// at once; the test reads the records once they are idle.
//
//   auto base = std::make_shared<testing::RecordingBase>();
//   base->servers["10.0.0.1:1080"] = [](base::StreamPtr s) { return playPeer(...); };
//   base->failures["10.0.0.2:1080"] = someError;
//   base->answers["a.test"] = std::vector<base::Addr>{...};
//   ... EXPECT_EQ(base->dialed(), ...);
//
// Header-only: it needs the outbound library, which only the binaries that include it link.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/memory_pipe.hpp"
#include "base/task.hpp"
#include "base/udp.hpp"
#include "proxy/outbound/dialer.hpp"

namespace orvo::testing {

namespace asio = boost::asio;

// The error of a dial the system failed with errno `code`.
inline base::Error sysError(int code, std::string_view address) {
  return base::wrapf(
      base::osError(boost::system::error_code(code, boost::system::system_category()), "connect"),
      "dial tcp {}", address);
}

class RecordingBase : public proxy::outbound::Base {
 public:
  // What serves the far end of a dialled connection.
  using Server = std::function<base::Task<void>(base::StreamPtr)>;
  // How a dial goes.
  enum class Way {
    connect,      // succeeds at once
    refuse,       // fails at once with ECONNREFUSED
    hang,         // waits until the call ends
    lateConnect,  // succeeds once the test calls letLate(), ignoring the call's end
    slowConnect,  // succeeds after `delay` unless the call ends first
  };
  struct Script {
    Way way = Way::connect;
    base::Duration delay{};
  };
  struct Dial {
    std::string network;
    std::string address;
    std::string iface;
    std::optional<base::TimePoint> deadline;
    base::TimePoint at;
    proxy::outbound::Meta meta;
    bool cancelledAfter = false;  // the dial's call had ended when the dial returned
  };
  struct Listen {
    std::string network;
    std::string address;
    std::string iface;
  };

  // A dial to an address goes by the first that names it: `failures` (fails with that
  // error), `scripts`, `servers` (connects to it), `through`, else `unscripted`. A dial
  // that connects gets a memory pipe (with `pipe`'s options) whose far end goes to the
  // address's server; with no server the far end is dropped and the near end is kept in
  // `returned`.
  std::map<std::string, base::Error> failures;
  std::map<std::string, Script> scripts;
  std::map<std::string, Server> servers;
  std::shared_ptr<Base> through;
  Script unscripted{Way::hang};  // nobody answers
  base::PipeOptions pipe;
  // Lookups answer from here, else go `through`, else fail with "no such host".
  std::map<std::string, base::Result<std::vector<base::Addr>>> answers;
  // Datagram listens get this socket, else go `through`, else get a loopback UDP socket.
  base::PacketConnPtr packetConn;
  std::function<void(const std::string& address)> onDial;  // called as each dial starts

  std::vector<Dial> dials;
  std::vector<Listen> listens;
  std::vector<std::string> lookups;  // host and interface, "host%iface"
  std::vector<base::StreamPtr> returned;

  // Lets the lateConnect dials through.
  void letLate() { late_.second(); }

  // The address of each dial, in order.
  std::vector<std::string> dialed() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& d : dials) out.push_back(d.address);
    return out;
  }

  base::Task<base::Result<base::StreamPtr>> DialContext(base::Call call, std::string network,
                                                        std::string address) override {
    size_t i = 0;
    std::optional<base::Error> failure;
    Script script = unscripted;
    Server server;
    bool forward = false;
    {
      std::lock_guard lock(mu_);
      i = dials.size();
      Dial d;
      d.network = network;
      d.address = address;
      d.iface = proxy::outbound::InterfaceFrom(call);
      d.deadline = call.deadline();
      d.at = base::Clock::now();
      d.meta = proxy::outbound::MetaFrom(call);
      dials.push_back(std::move(d));
      if (auto f = failures.find(address); f != failures.end()) {
        failure = f->second;
      } else if (auto s = scripts.find(address); s != scripts.end()) {
        script = s->second;
        if (auto sv = servers.find(address); sv != servers.end()) server = sv->second;
      } else if (auto sv = servers.find(address); sv != servers.end()) {
        script = Script{};
        server = sv->second;
      } else {
        forward = through != nullptr;
      }
    }
    if (onDial) onDial(address);
    base::Result<base::StreamPtr> r = base::fail(base::ErrCanceled());
    if (failure) {
      r = base::fail(*failure);
    } else if (forward) {
      r = co_await through->DialContext(call, network, address);
    } else {
      r = co_await answer(call, address, script.way, script.delay, server);
    }
    {
      std::lock_guard lock(mu_);
      dials[i].cancelledAfter = call.done();
    }
    co_return r;
  }

  base::Task<base::Result<base::PacketConnPtr>> ListenPacket(base::Call call, std::string network,
                                                             std::string address) override {
    {
      std::lock_guard lock(mu_);
      Listen l;
      l.network = network;
      l.address = address;
      l.iface = proxy::outbound::InterfaceFrom(call);
      listens.push_back(std::move(l));
    }
    if (packetConn) co_return packetConn;
    if (through) co_return co_await through->ListenPacket(call, network, address);
    auto ex = co_await asio::this_coro::executor;
    auto pc = base::listenUdp(ex, {asio::ip::make_address("127.0.0.1"), 0});
    if (!pc) co_return base::fail(pc.error());
    co_return base::PacketConnPtr(*pc);
  }

  base::Task<base::Result<std::vector<base::Addr>>> LookupHost(base::Call call,
                                                               std::string host) override {
    std::optional<base::Result<std::vector<base::Addr>>> answer;
    {
      std::lock_guard lock(mu_);
      lookups.push_back(host + "%" + proxy::outbound::InterfaceFrom(call));
      if (auto it = answers.find(host); it != answers.end()) answer = it->second;
    }
    if (answer) co_return *answer;
    if (through) co_return co_await through->LookupHost(call, host);
    co_return base::fail(base::errorf("lookup {}: no such host", host));
  }

 private:
  // (The script comes apart: an aggregate argument of an awaited call is what g++ 12
  // destroys twice.)
  base::Task<base::Result<base::StreamPtr>> answer(base::Call call, std::string address, Way way,
                                                   base::Duration delay, Server server) {
    auto ex = co_await asio::this_coro::executor;
    switch (way) {
      case Way::refuse:
        co_return base::fail(sysError(ECONNREFUSED, address));
      case Way::hang:
        co_return base::fail(base::wrapf(co_await call.wait(), "dial tcp {}", address));
      case Way::lateConnect:
        co_await late_.first.wait();
        break;
      case Way::slowConnect:
        if (auto st = co_await base::sleepFor(call, delay); !st) {
          co_return base::fail(base::wrapf(st.error(), "dial tcp {}", address));
        }
        break;
      case Way::connect:
        break;
    }
    co_return connect(ex, server);
  }

  base::StreamPtr connect(const asio::any_io_executor& ex, const Server& server) {
    auto [near, far] = base::memoryPipe(ex, pipe);
    if (server) {
      asio::co_spawn(ex, serve(server, far), asio::detached);
    } else {
      std::lock_guard lock(mu_);
      returned.push_back(near);
    }
    return near;
  }

  // Runs a server that owns what it captured: its function object lives as long as it runs.
  static base::Task<void> serve(Server server, base::StreamPtr far) {
    co_await server(std::move(far));
  }

  mutable std::mutex mu_;
  std::pair<base::Call, base::Call::CancelFn> late_ = base::Call::background().withCancel();
};

}  // namespace orvo::testing
