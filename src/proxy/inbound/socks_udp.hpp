// The SOCKS5 UDP association: a relay socket of the client's own, on which its datagrams,
// each behind the SOCKS5 UDP header, leave through one datagram relay of the Handler per
// destination, and on which the answers come back behind a header naming their sender. It
// lives as long as the client's TCP connection (session::socks5UDP).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/call.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/netaddr.hpp"
#include "base/stream.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "proxy/inbound/server.hpp"
#include "proxy/inbound/session.hpp"

namespace orvo::proxy::inbound {

// Most destinations of one association; the 65th evicts the quietest.
inline constexpr size_t kMaxUDPDestinations = 64;
// The largest datagram received from the client or from a destination.
inline constexpr size_t kMaxDatagram = 65535;
// The longest SOCKS5 UDP header: RSV (2), FRAG, ATYP, a name's length byte and 255 bytes,
// the port. Answers are received this far into their buffer, so that the header goes in
// front of the payload without moving it.
inline constexpr size_t kUDPHeadRoom = 2 + 1 + 1 + 1 + 255 + 2;

// A client's datagram: its destination and where the payload starts.
struct udpRequest {
  base::PacketAddr dst;
  size_t payload = 0;
};

// Reads the SOCKS5 UDP header of a datagram from the client: fewer than 4 bytes, RSV not
// zero or a fragment (FRAG not zero) fail with "malformed datagram header"; the address
// fails as decodeAddr does.
base::Result<udpRequest> parseUDPRequest(std::span<const uint8_t> datagram);

// Writes the SOCKS5 UDP header that names `from` into the bytes just before `payload` (at
// most kUDPHeadRoom of them) and returns where it begins. A name that is an address literal
// is written as that address, any other as ATYP 3 with its first 255 bytes; an IPv4 or
// IPv4-mapped address as ATYP 1, other IPv6 as ATYP 4 (no zone); an invalid peer as
// 0.0.0.0 port 0.
uint8_t* putUDPHeader(uint8_t* payload, const base::PacketAddr& from);

// One association. Every task of it (serving, sweeping, one answering task per
// destination) runs on the client connection's loop, as do the relay socket and the
// Handler's datagram relays, so its state needs no lock.
class association : public std::enable_shared_from_this<association> {
 public:
  // One destination.
  struct upstream {
    base::PacketAddr dst;  // as the client wrote it; the key in ups_
    base::PacketConnPtr pc;
    base::TimePoint last;  // the last datagram either way, on the engine clock
  };
  using upstreamPtr = std::shared_ptr<upstream>;

  // expect: what the client announced when it was an address; clientIP: the IP of its TCP
  // connection (zone kept) when it has one. src and user go into every Request.
  association(asio::any_io_executor ex, base::Call call, std::shared_ptr<const serverShared> sh,
              base::PacketConnPtr pc, std::optional<base::AddrPort> expect,
              std::optional<base::Addr> clientIP, std::string src, std::string user);

  // Starts the serving task, which starts the sweeping task.
  void start();
  // Ends the association: closed to new destinations, every destination's relay closed,
  // the relay socket closed; waits for every task.
  base::Task<void> finish();

  // Whether a datagram from this source is the client's; the first accepted source
  // becomes the client.
  bool accept(const base::PacketAddr& source);
  // The destination's upstream, made through the Handler (and its answering task
  // started) when there is none; "use of closed network connection" once closed.
  base::Task<base::Result<upstreamPtr>> upstreamFor(base::PacketAddr dst);
  // Forgets the upstream when it is still the one of its destination, and closes it.
  void remove(const upstreamPtr& up);
  // Marks the association closed and closes every upstream.
  void close();

  // For tests.
  size_t destinations() const { return ups_.size(); }
  const std::optional<base::PacketAddr>& client() const { return client_; }

 private:
  static base::Task<void> serve(std::shared_ptr<association> a);
  static base::Task<void> answers(std::shared_ptr<association> a, upstreamPtr up);
  static base::Task<void> janitor(std::shared_ptr<association> a, base::Call done);
  void logf(std::string line) const {
    if (sh_->o.Logf) sh_->o.Logf(line);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<const serverShared> sh_;
  base::PacketConnPtr pc_;  // the relay socket
  std::optional<base::AddrPort> expect_;
  std::optional<base::Addr> clientIP_;
  std::string src_;
  std::string user_;
  base::TaskGroup tasks_;
  base::AsyncMutex sending_;  // answering tasks take turns on the relay socket

  std::optional<base::PacketAddr> client_;
  std::unordered_map<base::PacketAddr, upstreamPtr> ups_;
  bool closed_ = false;
};

}  // namespace orvo::proxy::inbound
