/*
 * Reads and writes the classic pcap capture format for tests. readFrames loads a whole file into a
 * PcapCursor, takes the byte order from the magic number and returns each record's bytes with the
 * link type. readPcapIP then strips the Ethernet header from each frame down to its IP packet,
 * while readPcapFrames passes frames through for one exact link type. writePcapIP builds a
 * little-endian raw-IP capture in memory and writes it in one go. Every failure throws
 * std::runtime_error naming the path.
 */
#include "support/pcap.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvo::testing {

namespace {

// Both magics are accepted; time stamps are skipped, so their unit never matters when reading.
constexpr uint32_t kMagicMicros = 0xa1b2c3d4;
constexpr uint32_t kMagicNanos = 0xa1b23c4d;
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kLinkRaw = 101;

class PcapCursor {
 public:
  PcapCursor(const std::string& path, std::vector<uint8_t> data)
      : path_(path), data_(std::move(data)) {}

  bool atEnd() const { return at_ == data_.size(); }

  // at_ never passes data_.size(), so the subtraction cannot wrap; a read that would run past the
  // end throws rather than coming back short.
  void need(size_t n) const {
    if (data_.size() - at_ < n) throw std::runtime_error(path_ + ": a cut pcap record");
  }

  uint32_t u32() {
    need(4);
    auto b = [&](size_t i) { return uint32_t{data_[at_ + i]}; };
    // With swap_ set the first byte is the most significant; otherwise it is the least, so bytes
    // 01 00 00 00 read as 1.
    uint32_t v = swap_ ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3))
                       : (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0));
    at_ += 4;
    return v;
  }

  std::vector<uint8_t> take(size_t n) {
    need(n);
    std::vector<uint8_t> out(data_.begin() + long(at_), data_.begin() + long(at_ + n));
    at_ += n;
    return out;
  }

  void skip(size_t n) {
    need(n);
    at_ += n;
  }

  void setSwapped(bool s) { swap_ = s; }

 private:
  std::string path_;
  std::vector<uint8_t> data_;
  size_t at_ = 0;
  bool swap_ = false;  // the file's byte order is big-endian
};

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

}  // namespace

namespace {

// The frames of a capture and its link type.
std::vector<std::vector<uint8_t>> readFrames(const std::string& path, uint32_t& link) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  PcapCursor c(path, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
  uint32_t magic = c.u32();
  // The magic is first read little-endian; only a byte-swapped match switches the cursor, and so
  // every later field, to big-endian.
  if (magic != kMagicMicros && magic != kMagicNanos) {
    c.setSwapped(true);
    // Read back in the other order: the magic number's bytes are the file's order.
    uint32_t swapped = __builtin_bswap32(magic);
    if (swapped != kMagicMicros && swapped != kMagicNanos) {
      throw std::runtime_error(path + ": not a pcap file");
    }
  }
  c.skip(4 + 4 + 4 + 4);  // version, time zone, accuracy, snapshot length
  link = c.u32();
  std::vector<std::vector<uint8_t>> out;
  // Each record is an 8-byte time stamp, the captured length, the original length, then the
  // captured bytes.
  while (!c.atEnd()) {
    c.skip(8);  // time stamp
    uint32_t caught = c.u32();
    uint32_t length = c.u32();
    if (caught != length) throw std::runtime_error(path + ": a frame cut by the snapshot length");
    out.push_back(c.take(caught));
  }
  return out;
}

void needLink(const std::string& path, uint32_t link, bool ok) {
  if (!ok) throw std::runtime_error(path + ": link type " + std::to_string(link) + " is not read");
}

}  // namespace

std::vector<std::vector<uint8_t>> readPcapIP(const std::string& path) {
  uint32_t link = 0;
  auto frames = readFrames(path, link);
  needLink(path, link, link == kLinkEthernet || link == kLinkRaw);
  // Raw-IP frames already are the packets.
  if (link == kLinkRaw) return frames;
  std::vector<std::vector<uint8_t>> out;
  for (const auto& frame : frames) {
    // The type field follows the two six-byte addresses; each tag type moves it four bytes on, so
    // one tag puts it at 16 and the packet at 18. A frame of any other type, or too short for a
    // type, yields nothing.
    size_t at = 12;
    while (at + 2 <= frame.size()) {
      uint16_t type = uint16_t(frame[at] << 8 | frame[at + 1]);
      if (type == 0x8100 || type == 0x88a8) {
        at += 4;
        continue;
      }
      if (type == 0x0800 || type == 0x86dd) {
        out.emplace_back(frame.begin() + long(at + 2), frame.end());
      }
      break;
    }
  }
  return out;
}

std::vector<std::vector<uint8_t>> readPcapFrames(const std::string& path, uint32_t link) {
  uint32_t got = 0;
  auto frames = readFrames(path, got);
  needLink(path, got, got == link);
  return frames;
}

void writePcapIP(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
  std::string out;
  putLE32(out, kMagicMicros);
  out += std::string("\x02\x00\x04\x00", 4);  // version 2.4
  putLE32(out, 0);
  putLE32(out, 0);
  putLE32(out, 65535);
  putLE32(out, kLinkRaw);
  // Packet k gets the base second plus k milliseconds: millis 1500 gives one second more and
  // 500000 microseconds.
  uint32_t millis = 0;
  for (const auto& p : packets) {
    putLE32(out, 1700000000 + millis / 1000);
    putLE32(out, millis % 1000 * 1000);
    putLE32(out, uint32_t(p.size()));
    putLE32(out, uint32_t(p.size()));
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
    ++millis;
  }
  // A failed open also leaves the stream failed, so it too ends in the throw.
  std::ofstream f(path, std::ios::binary);
  f << out;
  if (!f.flush()) throw std::runtime_error(path + ": cannot write");
}

}  // namespace orvo::testing
