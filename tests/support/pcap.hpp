// The classic pcap file format (microsecond or nanosecond stamps, either byte order), as far
// as tests need it: reading the IP packets of a capture made with tcpdump, and writing
// packets for tcpdump to read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::testing {

// The IP packets of a capture, in file order: whole frames of a raw-IP capture, and of an
// Ethernet capture the IPv4 and IPv6 frames (VLAN tags skipped) without their link header;
// other frames are left out. Throws std::runtime_error on an unreadable or malformed file,
// a cut record, or a link type other than Ethernet and raw IP.
std::vector<std::vector<uint8_t>> readPcapIP(const std::string& path);

// The link type of captures whose frames are a 12-byte virtio header followed by an IP
// packet, as read from a TUN device with offloads (LINKTYPE_USER0).
inline constexpr uint32_t kLinkVirtioIP = 147;

// The frames of a capture of link type link, whole and in file order. Throws
// std::runtime_error as readPcapIP does, and for a capture of another link type.
std::vector<std::vector<uint8_t>> readPcapFrames(const std::string& path, uint32_t link);

// Writes packets as a raw-IP capture (link type 101), stamped one millisecond apart.
// Throws std::runtime_error when the file cannot be written.
void writePcapIP(const std::string& path, const std::vector<std::vector<uint8_t>>& packets);

}  // namespace orvo::testing
