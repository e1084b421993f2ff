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
//   an IPv6 socket is sent to its IPv4-mapped address.
// - Errors: ErrClosed() after or cut by close(), ErrTimeout() past the read deadline (Go
//   net.Conn semantics), ErrCanceled() through the awaiting coroutine's cancellation slot,
//   else osError(ec, "read"/"write").
// Not thread-safe: use it on its executor, one thread at a time.
class UdpPacketConn final : public PacketConn {
 public:
  explicit UdpPacketConn(asio::ip::udp::socket socket);

  asio::any_io_executor executor() const override { return ex_; }
  Task<Result<Datagram>> readFrom(asio::mutable_buffer buf) override;
  Task<Status> writeTo(asio::const_buffer buf, PacketAddr to) override;
  void close() override;
  Status setReadDeadline(std::optional<TimePoint> t) override;
  std::string localAddress() const override { return local_; }

  // The socket itself, for options.
  asio::ip::udp::socket& socket() { return socket_; }

 private:
  asio::any_io_executor ex_;
  asio::ip::udp::socket socket_;
  detail::IoDirection read_;
  detail::IoDirection write_;  // no deadline; closing and cancelling as for reads
  std::string local_;
  bool v6_ = false;  // the socket's family: IPv4 targets go IPv4-mapped
  bool closed_ = false;
};

// A UDP socket bound to ep (port 0 picks a free port). Errors read as
// "listen udp 127.0.0.1:53: bind: address already in use".
Result<std::shared_ptr<UdpPacketConn>> listenUdp(asio::any_io_executor ex,
                                                 asio::ip::udp::endpoint ep);

}  // namespace orvo::base
