// A PacketConn over an asio UDP socket.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/io_direction.hpp"
#include "base/stream.hpp"

namespace orvo::base {

// - readFrom gives the datagram's size (a datagram longer than the buffer is cut to it)
//   and its sender's address (an IPv4 sender of a dual-stack socket in IPv4 form).
// - writeTo takes an address; a host name fails (callers resolve names). An IPv4 target of
//   an IPv6 socket is sent to its IPv4-mapped address. A connected socket (dialUdp) reads
//   only its peer's datagrams and sends only to its peer (another target fails).
// - Errors: ErrClosed() after or cut by close(), ErrTimeout() past the read deadline (Go
//   net.Conn semantics), ErrCanceled() through the awaiting coroutine's cancellation slot,
//   else osError(ec, "read"/"write").
// Not thread-safe: use it on its executor, one thread at a time.
class UdpPacketConn final : public PacketConn {
 public:
  // peer: the address a connected socket is connected to (dialUdp), nullopt for one that
  // is not.
  explicit UdpPacketConn(asio::ip::udp::socket socket, std::optional<AddrPort> peer = std::nullopt);

  asio::any_io_executor executor() const override { return ex_; }
  Task<Result<Datagram>> readFrom(asio::mutable_buffer buf) override;
  Task<Status> writeTo(asio::const_buffer buf, PacketAddr to) override;
  void close() override;
  Status setReadDeadline(std::optional<TimePoint> t) override;
  std::string localAddress() const override;
  Task<Status> waitReadable() override;
  std::optional<Result<Datagram>> tryReadFrom(asio::mutable_buffer buf) override;

  // The socket itself, for options.
  asio::ip::udp::socket& socket() { return socket_; }

 private:
  asio::any_io_executor ex_;
  asio::ip::udp::socket socket_;
  detail::IoDirection read_;
  detail::IoDirection write_;  // no deadline; closing and cancelling as for reads
  mutable std::string local_;  // looked up when first asked for a dialled socket
  bool v6_ = false;  // the socket's family: IPv4 targets go IPv4-mapped
  bool closed_ = false;
  bool knownIdle_ = false;  // the last try found nothing: waitReadable need not poll
  std::optional<AddrPort> peer_;  // set when the socket is connected
};

// A UDP socket bound to ep (port 0 picks a free port). Errors read as
// "listen udp 127.0.0.1:53: bind: address already in use".
Result<std::shared_ptr<UdpPacketConn>> listenUdp(asio::any_io_executor ex,
                                                 asio::ip::udp::endpoint ep);

// The receive buffer asked for on sockets that may carry many datagrams a second (the
// local port's UDP relay sockets, the sockets towards destinations). The system's default
// (208 KiB on Linux, some 250 small datagrams by the kernel's accounting) fills in about
// 12 ms at 20,000 datagrams a second, a stall an event loop can have under load; 4 MiB
// holds about 20 times that and stays below macOS's limit for one socket.
inline constexpr int kBusyReceiveBuffer = 4 << 20;

// Asks for a receive buffer of `bytes` (SO_RCVBUF) on s and gives the size the kernel then
// reports, which may differ from the request: Linux caps it at net.core.rmem_max (212,992
// unless raised), then doubles it to cover its own bookkeeping and reports the double;
// macOS refuses a size above its share of kern.ipc.maxsockbuf (about 7.1 MiB of the
// default 8 MiB) with "no buffer space available". Errors read as
// "setsockopt SO_RCVBUF: ...".
Result<int> setReceiveBuffer(asio::ip::udp::socket& s, int bytes);

// A UDP socket of to's family connected to it: each write sends one datagram there, each
// read gives one datagram from there, and the peer's refusals (ICMP port unreachable) fail
// the next read with "connection refused". Errors read as "dial udp 1.2.3.4:53: ...".
Result<std::shared_ptr<UdpPacketConn>> dialUdp(asio::any_io_executor ex, const AddrPort& to);

}  // namespace orvo::base
