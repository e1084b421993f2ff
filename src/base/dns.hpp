// DNS messages in the wire format of RFC 1035: the one codec through which the engine reads
// and writes DNS. Pure functions over bytes, no I/O.
//
// A Message is a plain value: copying it copies every name, record and option, so a copy
// may be changed without touching the original. Names keep the bytes and the capitals they
// came with; records of the types the engine works with carry typed data, every other
// record keeps its data as bytes, so that unpacking and packing again never loses a record.
#pragma once

#include <array>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/netaddr.hpp"

namespace orvo::base::dns {

// Record types the engine looks at.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;

inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kOpcodeQuery = 0;

inline constexpr uint8_t kRcodeSuccess = 0;
inline constexpr uint8_t kRcodeFormatError = 1;
inline constexpr uint8_t kRcodeServerFailure = 2;
inline constexpr uint8_t kRcodeNameError = 3;
inline constexpr uint8_t kRcodeRefused = 5;

// EDNS option codes (the options of an OPT record).
inline constexpr uint16_t kOptionPadding = 12;

inline constexpr size_t kHeaderLength = 12;
inline constexpr size_t kMaxLabelLength = 63;
// Of a name in its uncompressed wire form, the root label's zero byte included.
inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxMessageLength = 65535;

// A domain name as its uncompressed wire form: length-prefixed labels ending with the root
// label (a zero byte). Always valid: no label is longer than 63 bytes and the whole is at
// most 255 bytes. Labels may hold any byte; equality compares bytes, so "Example." and
// "example." differ (see equalFold). Names of up to 40 wire bytes, nearly all the names a
// computer asks for, are held without a heap allocation.
class Name {
 public:
  // The root name ".".
  Name() : wire_{0} {}

  // The wire form, the root label included.
  std::span<const uint8_t> wire() const { return {wire_.data(), wire_.size()}; }
  bool isRoot() const { return wire_.size() == 1; }

  // The presentation form, always ending with "." ("." for the root): "\." for a dot and
  // "\\" for a backslash inside a label, "\DDD" (three decimal digits) for a byte below 0x21
  // or above 0x7e; capitals as they are.
  std::string toString() const;
  void appendTo(std::string& out) const;

  // Whether both names are equal with ASCII letters compared without regard to case (the
  // DNS rule); other bytes compare exactly.
  bool equalFold(const Name& other) const;

  friend bool operator==(const Name& a, const Name& b) { return a.wire_ == b.wire_; }

 private:
  friend struct NameAccess;
  boost::container::small_vector<uint8_t, 40> wire_;
};

// Reads the presentation form: labels separated by dots, with "\DDD" (a decimal byte value
// up to 255) and "\X" (the character X, a dot or backslash included) inside labels. One
// trailing dot is optional, so "example.com" and "example.com." are the same name; "" and
// "." are the root. Fails on an empty label ("a..b", ".a"), a label over 63 bytes, a name
// over 255 bytes and a bad escape, saying which.
Result<Name> parseName(std::string_view text);

// The name as the engine decides and logs by it: the presentation form without its
// trailing dot and with ASCII capitals made small ("WwW.Example.COM." gives
// "www.example.com"; the root gives "").
std::string queryName(const Name& name);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;

  friend bool operator==(const Question&, const Question&) = default;
};

// Record data by type. A and AAAA records whose data is 4 and 16 bytes long carry their
// address; CNAME, PTR and NS records their target name; OPT records their options. Every
// other record, and an A or AAAA record of another length, keeps its data as bytes
// (RawData), with any compressed name inside (such as the names of SOA, MX or SRV data)
// written out in full, so the bytes stand alone.
struct AData {
  std::array<uint8_t, 4> addr{};
  friend bool operator==(const AData&, const AData&) = default;
};
struct AAAAData {
  std::array<uint8_t, 16> addr{};
  friend bool operator==(const AAAAData&, const AAAAData&) = default;
};
struct NameData {
  Name name;
  friend bool operator==(const NameData&, const NameData&) = default;
};
// One EDNS option: its code and its data.
struct Option {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const Option&, const Option&) = default;
};
struct OptData {
  std::vector<Option> options;
  friend bool operator==(const OptData&, const OptData&) = default;
};
struct RawData {
  std::vector<uint8_t> bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};
using RecordData = std::variant<RawData, AData, AAAAData, NameData, OptData>;

// A resource record. For OPT (type 41) the class field is the UDP payload size and the TTL
// field holds the extended rcode, the EDNS version and the flags (see Edns).
struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;
  uint32_t ttl = 0;
  RecordData data;

  // The address of an A or AAAA record with typed data; the invalid address otherwise.
  Addr address() const;

  friend bool operator==(const Record&, const Record&) = default;
};

// An A record for an IPv4 address or an AAAA record for an IPv6 one (an IPv4-mapped address
// stays IPv6), class IN. Precondition: the address is valid.
Record addressRecord(Name name, uint32_t ttl, const Addr& addr);

// The fields an OPT record keeps in its class and TTL fields.
struct Edns {
  uint16_t udpSize = 0;       // the class field
  uint8_t extendedRcode = 0;  // the TTL's top byte: bits 4 to 11 of the full rcode
  uint8_t version = 0;        // the TTL's second byte
  uint16_t flags = 0;         // the TTL's low half; 0x8000 is DNSSEC OK
  friend bool operator==(const Edns&, const Edns&) = default;
};
// The EDNS fields of an OPT record (any record's class and TTL read that way).
Edns edns(const Record& opt);
// An OPT record: owner the root, type OPT, the fields in class and TTL, these options.
Record optRecord(const Edns& fields, std::vector<Option> options = {});

// The header's fields. opcode and rcode hold 4 bits on the wire; zero is the reserved Z bit,
// kept so that nothing a peer sent is lost.
struct Header {
  uint16_t id = 0;
  bool response = false;            // QR
  uint8_t opcode = kOpcodeQuery;    // 0 to 15
  bool authoritative = false;       // AA
  bool truncated = false;           // TC
  bool recursionDesired = false;    // RD
  bool recursionAvailable = false;  // RA
  bool zero = false;                // Z
  bool authenticData = false;       // AD
  bool checkingDisabled = false;    // CD
  uint8_t rcode = kRcodeSuccess;    // 0 to 15; higher bits travel in an OPT record

  friend bool operator==(const Header&, const Header&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  friend bool operator==(const Message&, const Message&) = default;
};

// Reads a whole message. Compression pointers must point back to an earlier name (a pointer
// past the end, forward or into the name being read is refused, so no input loops); labels
// are at most 63 bytes and names 255; the header's counts must match the records that
// follow, with no byte left over. The error says what was wrong and at which offset, e.g.
// "dns: answer 2 of 2 at offset 45: name: label of 64 bytes at offset 47 (at most 63)".
Result<Message> unpack(std::span<const uint8_t> bytes);

struct UnpackOptions {
  // A record that cannot be read (cut off by the end of the message, or malformed) ends
  // the reading instead of failing it: the records before it are kept, every later one
  // (later sections included) is left out, and bytes left over are no error. For answers
  // that arrive cut short, of which the first records are still of use. The header and the
  // questions must read as always.
  bool keepRecordsBeforeFault = false;
};
Result<Message> unpack(std::span<const uint8_t> bytes, const UnpackOptions& options);

// Writes the message, compressing owner names, question names, the names of CNAME, PTR and
// NS data and those in SOA, MX and the other data of RFC 1035 whose names may be
// compressed; names match for compression byte for byte, so every name keeps its capitals.
// Fails on a field that does not fit (opcode or rcode over 15, more than 65535 entries in a
// section, data over 65535 bytes, a message over 65535 bytes) and on typed data under
// another type (AData in a record whose type is not A, and so on).
Result<std::vector<uint8_t>> pack(const Message& message);

// The length pack gives for the message (compression included), without keeping the bytes;
// fails as pack does.
Result<size_t> packedLength(const Message& message);

// The mnemonic of a response code (RFC 6895: "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
// "NOTIMP", "REFUSED", ... "BADCOOKIE"); a code without one gives its decimal number.
std::string rcodeName(unsigned rcode);

// A query for the name (presentation form, made fully qualified) and type: class IN,
// recursion desired, a random id from the secure random source, nothing else. Fails when
// the name does not read (parseName).
Result<Message> newQuery(std::string_view name, uint16_t type);

}  // namespace orvo::base::dns
