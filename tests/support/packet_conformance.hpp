// The behaviour every PacketConn must have, written once and run over every datagram socket
// and layer: datagrams whole both ways, a datagram larger than the buffer, typed peers
// (names carried, refused or resolved), an idempotent close that fails a pending read,
// cancellation, and the read deadline. The datagram counterpart of stream_conformance.hpp.
//
// A test binary runs the suite over its sockets with one line per kind:
//
//   ORVO_PACKET_CONFORMANCE(Core,
//       testing::packetLayerCase("DirectPacketOverUdp4", testing::udp4Case(),
//           [](base::PacketConnPtr pc, const testing::PacketFarEnd& far) { ... }));
//
// A layer that needs a far end of its own (a proxy's relay that reads its header or
// cipher) gives a PacketCase whose make builds the socket and that far end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "base/stream.hpp"
#include "support/manual_clock.hpp"

namespace orvo::testing {

// What a layer does with a peer given as a host name.
enum class PacketNames {
  refused,   // a write to a name fails and sends nothing (a bare UDP socket)
  carried,   // the name goes to the far end as written, and comes back as a sender
  resolved,  // the name is looked up here (PacketFarEnd::name reaches the far end)
};

// Where the contract leaves a socket room.
struct PacketTraits {
  PacketNames names = PacketNames::refused;
  // For resolved names: the answer to a datagram sent to a name reads as coming from that
  // name as written (the packet router), rather than from the address it was sent to.
  bool answersUnderName = false;
  // setReadDeadline works; without it the deadline case is skipped.
  bool deadlines = true;
};

// The far end of the socket under test: what its datagrams reach and its replies come from.
struct PacketFarEnd {
  // Where the socket writes to reach the far end; its replies come from here.
  base::PacketAddr addr;
  // For PacketNames::resolved: a host name that leads to addr (with addr's port).
  std::string name;
  // Sends one datagram to the socket, as coming from `from` (for PacketNames::carried; the
  // other kinds answer from addr whatever it says). The socket has written to the far end
  // before (a relay or a router knows where to answer only then).
  std::function<base::Task<base::Status>(std::string payload, base::PacketAddr from)> send;
  // The next datagram the socket sent: its payload and the peer it was written to as the
  // far end saw it (a carried name as written; else the far end's address).
  std::function<base::Task<base::Result<std::pair<std::string, base::PacketAddr>>>()> receive;
};

// A socket under test and its far end; keep holds what both need alive (servers, an
// engine), and goes after the socket is closed.
struct PacketPair {
  base::PacketConnPtr a;
  PacketFarEnd far;
  std::shared_ptr<void> keep;
};

using PacketPairMaker = std::function<base::Task<base::Result<PacketPair>>()>;

// One kind of datagram socket for the suite.
struct PacketCase {
  std::string name;  // the test name's suffix: letters, digits and '_'
  PacketTraits traits;
  // Makes a pair on the calling coroutine's executor; a failure skips the kind (IPv6 may
  // be off here).
  PacketPairMaker make;
};

// The system's UDP sockets on loopback: unconnected over IPv4 and IPv6, and one dialled to
// its far end (dialUdp).
PacketCase udp4Case();
PacketCase udp6Case();
PacketCase dialedUdp4Case();

// A layer over the socket of another case, with the same far end: a = wrap(base's a, far).
using PacketWrap =
    std::function<base::PacketConnPtr(base::PacketConnPtr inner, const PacketFarEnd& far)>;
PacketCase packetLayerCase(std::string name, PacketCase base, PacketWrap wrap, PacketTraits traits);

class PacketConformance : public ::testing::TestWithParam<PacketCase> {
 protected:
  void SetUp() override;
  void TearDown() override;

  const PacketTraits& traits() const { return GetParam().traits; }

  // The time deadlines are measured on (the engine clock, standing still), and letting it
  // pass. Every deadline case goes through these two.
  base::TimePoint now() const { return clock_.now(); }
  base::Task<void> pass(base::Duration d);

  // The socket writes text to the far end, which must get it whole and addressed to it.
  base::Task<void> toFar(std::string text);
  // The far end sends text; the socket must read it whole, from the far end.
  base::Task<void> fromFar(std::string text);

  ManualClock clock_;  // first: the sockets' timers run on it
  boost::asio::io_context io_{1};
  PacketPair p_;
};

// The test name of a case (for INSTANTIATE_TEST_SUITE_P), and how gtest prints one.
std::string packetConformanceName(const ::testing::TestParamInfo<PacketCase>& info);
void PrintTo(const PacketCase& c, std::ostream* os);

}  // namespace orvo::testing

// Runs the suite over the cases given, under the prefix (a name of letters and digits), at
// namespace scope.
#define ORVO_PACKET_CONFORMANCE(prefix, ...)                                          \
  using ::orvo::testing::PacketConformance;                                           \
  INSTANTIATE_TEST_SUITE_P(prefix, PacketConformance, ::testing::Values(__VA_ARGS__), \
                           ::orvo::testing::packetConformanceName)
