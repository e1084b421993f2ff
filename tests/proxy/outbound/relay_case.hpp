// The datagram conformance case of a proxy's datagram layer whose far end is a relay on a
// loopback UDP socket (a SOCKS5 association's relay, a Shadowsocks server): the relay
// reads the layer's framing and answers in it, as a server would, without sending
// anything on.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/udp.hpp"
#include "proxy/outbound/target.hpp"
#include "support/packet_conformance.hpp"

namespace orvo::proxy::outbound::testcases {

namespace asio = boost::asio;

// How a relay reads and writes the layer's datagrams.
struct RelayFraming {
  // A datagram from the relay to the layer: payload from peer.
  std::function<std::string(const base::PacketAddr& peer, const std::string& payload)> encode;
  // A datagram from the layer: its payload and the peer it is for; nullopt for one the
  // relay cannot read (the case then fails).
  std::function<std::optional<std::pair<std::string, base::PacketAddr>>(const std::string&)> decode;
};

// The layer under test over its own socket, sending to the relay at `relay`, and what it
// needs kept alive beside it (a control connection's far end).
struct Layered {
  base::PacketConnPtr pc;
  std::shared_ptr<void> keep;
};
using RelayLayer = std::function<Layered(base::PacketConnPtr inner, base::AddrPort relay)>;

// The SOCKS form of a peer, as both layers' headers carry it.
inline std::string socksAddr(const base::PacketAddr& peer) {
  std::vector<uint8_t> out;
  targetOf(peer).value().appendSOCKS(out);
  return {out.begin(), out.end()};
}

inline base::Task<base::Result<testing::PacketPair>> relayPair(RelayLayer layer,
                                                               RelayFraming framing) {
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto relay = base::listenUdp(ex, loopback);
  if (!relay) co_return base::fail(relay.error());
  auto inner = base::listenUdp(ex, loopback);
  if (!inner) co_return base::fail(inner.error());
  auto relayAddr = base::parseAddrPort((*relay)->localAddress());
  auto innerAddr = base::parseAddrPort((*inner)->localAddress());
  if (!relayAddr || !innerAddr) co_return base::fail(base::Error::New("no loopback address"));

  testing::PacketPair p;
  Layered made = layer(*inner, *relayAddr);
  p.a = made.pc;
  // The peer the layer writes to: carried to the relay only, never sent to.
  p.far.addr = base::AddrPort(base::parseAddr("127.0.0.1").value(), 7);
  std::shared_ptr<base::UdpPacketConn> r = *relay;
  const base::PacketAddr client = *innerAddr;
  p.far.send = [r, client, framing](std::string payload,
                                    base::PacketAddr from) -> base::Task<base::Status> {
    std::string d = framing.encode(from, payload);
    co_return co_await r->writeTo(asio::buffer(d), client);
  };
  p.far.receive =
      [r, framing]() -> base::Task<base::Result<std::pair<std::string, base::PacketAddr>>> {
    std::vector<char> buf(70000);
    auto got = co_await r->readFrom(asio::buffer(buf));
    if (!got) co_return base::fail(got.error());
    auto read = framing.decode(std::string(buf.data(), got->size));
    if (!read) co_return base::fail(base::Error::New("the relay cannot read the datagram"));
    co_return std::move(*read);
  };
  p.keep = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
      r, std::move(made.keep));
  co_return p;
}

inline testing::PacketCase relayCase(std::string name, RelayLayer layer, RelayFraming framing) {
  testing::PacketTraits traits;
  traits.names = testing::PacketNames::carried;
  return {std::move(name), traits, [layer, framing] { return relayPair(layer, framing); }};
}

}  // namespace orvo::proxy::outbound::testcases
