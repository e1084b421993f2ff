/*
 * Tests the DNS codec and name handling in base/dns. `describe` renders a whole `Message` as text,
 * so each decoding check compares one string. Captured exchanges from a test data file are
 * unpacked, packed and unpacked again, then checked against expected renderings. Hand-written hex
 * messages cover edge cases and each `unpack` error, and `pack` and `packedLength` are checked to
 * refuse oversized messages with identical errors. Further tests cover name parsing, escaping,
 * printing, case-folded comparison, `newQuery`, the address and OPT record builders, and
 * `rcodeName`.
 */
#include "base/dns.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.hpp"
#include "support/source_tree.hpp"

namespace orvo::base::dns {
namespace {

using testing::fromHex;
using testing::hex;

// Known types print as their mnemonic; any other number falls back to "TYPE" and its decimal
// value, so 0xff00 prints "TYPE65280", as the unknown-type case in UnpackAcceptsEdges expects.
std::string typeText(uint16_t type) {
  // Function-local static, built once on the first call and shared by every later call.
  static const std::map<uint16_t, std::string> kNames{
      {kTypeA, "A"},     {kTypeNS, "NS"},     {kTypeCNAME, "CNAME"}, {kTypeSOA, "SOA"},
      {kTypePTR, "PTR"}, {kTypeMX, "MX"},     {kTypeTXT, "TXT"},     {kTypeAAAA, "AAAA"},
      {kTypeSRV, "SRV"}, {kTypeOPT, "OPT"},   {kTypeHTTPS, "HTTPS"}};
  auto it = kNames.find(type);
  return it != kNames.end() ? it->second : fmt::format("TYPE{}", type);
}

// One line per header, question and record, in the manner of dig, for tables of what a
// message holds.
std::string describe(const Message& m) {
  const Header& h = m.header;
  // The id prints as four lowercase hex digits, so 0x6317 becomes "6317"; opcode and rcode print
  // in decimal, and rcode here is only the header's 4-bit field.
  std::string out = fmt::format("id={:04x} opcode={} rcode={}", h.id, h.opcode, h.rcode);
  // Flags are listed in header bit order and only set ones are appended, each after a space; a
  // header with only RD set renders as "id=abcd opcode=0 rcode=0 rd".
  const std::pair<bool, const char*> flags[] = {
      {h.response, "qr"},       {h.authoritative, "aa"},      {h.truncated, "tc"},
      {h.recursionDesired, "rd"}, {h.recursionAvailable, "ra"}, {h.zero, "z"},
      {h.authenticData, "ad"},  {h.checkingDisabled, "cd"}};
  for (const auto& [set, name] : flags) {
    if (set) out += fmt::format(" {}", name);
  }
  // Each question line shows owner name, type text and class as a plain number, so class IN prints
  // as 1.
  for (const auto& q : m.questions) {
    out += fmt::format("\nq {} {} {}", q.name.toString(), typeText(q.type), q.cls);
  }
  // Appends one line per record, tagged with its section ("an", "ns" or "ar"); it captures out by
  // reference, so every call extends the same string.
  auto records = [&](const char* section, const std::vector<Record>& rs) {
    for (const auto& r : rs) {
      out += fmt::format("\n{} {} {} ", section, r.name.toString(), typeText(r.type));
      // An OPT record carries EDNS fields in place of class and TTL, so those are decoded through
      // edns and printed instead of raw class and TTL numbers.
      if (r.type == kTypeOPT) {
        const Edns e = edns(r);
        out += fmt::format("udp={} extended-rcode={} version={} flags={:04x} ", e.udpSize,
                           e.extendedRcode, e.version, e.flags);
      } else {
        out += fmt::format("{} {} ", r.cls, r.ttl);
      }
      // The data variant decides the tail: addresses print through address(), name data prints the
      // name, OPT data lists options, and anything else is taken as RawData; std::get throws if
      // the variant holds some other alternative.
      if (std::holds_alternative<AData>(r.data) || std::holds_alternative<AAAAData>(r.data)) {
        out += r.address().toString();
      } else if (const auto* n = std::get_if<NameData>(&r.data)) {
        out += n->name.toString();
      } else if (const auto* opt = std::get_if<OptData>(&r.data)) {
        out += "options";
        // Each option prints as code:[hex], e.g. a cookie option of code 10 with 8 bytes prints "
        // 10:[cf 03 b6 30 cf d9 f0 13]".
        for (const auto& o : opt->options) out += fmt::format(" {}:[{}]", o.code, hex(o.data));
      } else {
        out += fmt::format("raw [{}]", hex(std::get<RawData>(r.data).bytes));
      }
    }
  };
  // Sections are rendered in wire order: answers, authorities, additionals.
  records("an", m.answers);
  records("ns", m.authorities);
  records("ar", m.additionals);
  return out;
}

// Turns a name literal into a Name or throws with the parse error's message, so a mistyped literal
// fails the test at once instead of yielding a value to compare.
Name name(std::string_view text) {
  auto n = parseName(text);
  if (!n) throw std::invalid_argument(n.error().message());
  return *n;
}

// Spells a name's uncompressed wire form as spaced hex, used to build expected raw SOA, MX and SRV
// data where names must appear in full.
std::string wireHex(std::string_view text) {
  const Name n = name(text);
  return hex(std::vector<uint8_t>(n.wire().begin(), n.wire().end()));
}

// The exchanges in testdata/dns_captures.txt: kdig asking dnsmasq and unbound, captured once
// by testdata/capture_dns.sh. Keyed "<label> query" and "<label> answer".
const std::map<std::string, std::vector<uint8_t>>& captures() {
  // An immediately invoked lambda fills a function-local static, so the file is opened and parsed
  // once and later calls return the same map; a missing file throws instead of giving an empty
  // table.
  static const auto table = [] {
    std::map<std::string, std::vector<uint8_t>> out;
    std::ifstream in(testing::sourceDir() / "tests/base/testdata/dns_captures.txt");
    if (!in) throw std::runtime_error("tests/base/testdata/dns_captures.txt is missing");
    std::string line;
    while (std::getline(in, line)) {
      // Blank lines and lines starting with '#' are skipped; on other lines only three
      // whitespace-separated tokens are read, so each message's hex must be one token without
      // spaces.
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string label, kind, bytes;
      fields >> label >> kind >> bytes;
      // The key is label and kind joined by one space, e.g. "dnsmasq-cname answer"; a repeated key
      // overwrites the earlier line.
      out[label + " " + kind] = fromHex(bytes);
    }
    return out;
  }();
  return table;
}

TEST(DnsCodec, CapturedExchangesSurvivePackAndUnpack) {
  // Requires at least 30 captures, so an empty or truncated data file fails here instead of
  // letting the loop below pass vacuously.
  ASSERT_GE(captures().size(), 30u);
  for (const auto& [label, wire] : captures()) {
    SCOPED_TRACE(label);
    // Decoded messages are compared, not bytes, since pack may lay out names differently from the
    // peer; only the second decode must equal the first.
    auto m = unpack(wire);
    ASSERT_TRUE(m) << m.error().message();
    auto packed = pack(*m);
    ASSERT_TRUE(packed) << packed.error().message();
    auto again = unpack(*packed);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *m) << describe(*again) << "\n--- differs from ---\n" << describe(*m);
    // Names compress at least as well as the peers compressed them.
    EXPECT_LE(packed->size(), wire.size());
    // packedLength must predict exactly the byte count pack produces for the same message.
    auto length = packedLength(*m);
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, packed->size());
  }
}

TEST(DnsCodec, CapturedExchangesDecode) {
  struct Case {
    std::string capture;
    std::string expected;
  };
  // Prefix shared by the unbound query cases, whose OPT lines differ only in flags and options.
  const std::string opt = "ar . OPT udp=4096 extended-rcode=0 version=0 ";
  // Names inside SOA, MX and SRV data come out in full, whether the peer compressed them
  // (unbound) or not (dnsmasq); other data stays byte for byte.
  const std::vector<Case> cases = {
      {"dnsmasq-a-edns answer",
       "id=6317 opcode=0 rcode=0 qr aa rd ra\n"
       "q www.dnsm.test. A 1\n"
       "an www.dnsm.test. A 1 0 127.0.0.1\n"
       "ar . OPT udp=1232 extended-rcode=0 version=0 flags=0000 options"},
      {"dnsmasq-aaaa-mixed-case answer",
       "id=50f6 opcode=0 rcode=0 qr aa rd ra\n"
       "q WwW.DnSm.TeSt. AAAA 1\n"
       "an WwW.DnSm.TeSt. AAAA 1 0 ::1"},
      {"dnsmasq-cname answer",
       "id=48fc opcode=0 rcode=0 qr aa rd ra\n"
       "q alias.dnsm.test. A 1\n"
       "an alias.dnsm.test. CNAME 1 0 www.dnsm.test.\n"
       "an www.dnsm.test. A 1 0 127.0.0.1"},
      {"dnsmasq-mx answer",
       "id=1da2 opcode=0 rcode=0 qr aa rd ra\n"
       "q dnsm.test. MX 1\n"
       "an dnsm.test. MX 1 0 raw [00 0a " + wireHex("mail.dnsm.test") + "]"},
      {"dnsmasq-srv answer",
       "id=6387 opcode=0 rcode=0 qr aa rd ra\n"
       "q _sip._udp.dnsm.test. SRV 1\n"
       "an _sip._udp.dnsm.test. SRV 1 0 raw [00 01 00 02 13 c4 " + wireHex("www.dnsm.test") + "]\n"
       "ar www.dnsm.test. A 1 0 127.0.0.1\n"
       "ar www.dnsm.test. AAAA 1 0 ::1"},
      {"dnsmasq-refused answer",
       "id=3bd8 opcode=0 rcode=5 qr rd ra\n"
       "q other.example. A 1"},
      {"unbound-a-cookie query",
       "id=9724 opcode=0 rcode=0 rd ad\n"
       "q www.example.test. A 1\n" +
           opt + "flags=0000 options 10:[cf 03 b6 30 cf d9 f0 13]"},
      {"unbound-aaaa-subnet query",
       "id=2d15 opcode=0 rcode=0 rd ad\n"
       "q www.example.test. AAAA 1\n" +
           opt + "flags=8000 options 8:[00 01 18 00 c0 00 02]"},
      {"unbound-txt-padding query",
       "id=18b8 opcode=0 rcode=0 rd ad\n"
       "q txt.example.test. TXT 1\n" +
           opt + "flags=0000 options 12:[" + hex(std::vector<uint8_t>(64)) + "]"},
      {"unbound-nxdomain answer",
       "id=6850 opcode=0 rcode=3 qr aa rd ra\n"
       "q nx.example.test. A 1\n"
       "ns example.test. SOA 1 60 raw [" + wireHex("ns.example.test") + " " +
           wireHex("hostmaster.example.test") +
           " 00 00 00 01 00 00 0e 10 00 00 02 58 00 01 51 80 00 00 00 3c]"},
      {"unbound-mx answer",
       "id=b47f opcode=0 rcode=0 qr aa rd ra\n"
       "q example.test. MX 1\n"
       "an example.test. MX 1 300 raw [00 0a " + wireHex("mail.example.test") + "]"},
      {"unbound-https answer",
       "id=3e1d opcode=0 rcode=0 qr aa rd ra\n"
       "q svc.example.test. HTTPS 1\n"
       "an svc.example.test. HTTPS 1 300 "
       "raw [00 01 00 00 01 00 06 02 68 32 02 68 33 00 04 00 04 7f 00 00 01]"},
      {"unbound-ptr answer",
       "id=3c63 opcode=0 rcode=0 qr aa rd ra\n"
       "q 1.0.0.127.in-addr.arpa. PTR 1\n"
       "an 1.0.0.127.in-addr.arpa. PTR 1 10800 localhost.\n"
       "an 1.0.0.127.in-addr.arpa. PTR 1 3600 www.example.test."},
  };

  // at() throws if a label in the table is absent from the captures file, so a renamed capture
  // fails loudly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    auto m = unpack(captures().at(c.capture));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(describe(*m), c.expected);
  }
}


// A header with these counts, id abcd and RD set.
std::string header(int qd, int an, int ns, int ar) {
  // Flags word 0100 sets only RD. Each count is four hex digits, e.g. header(1, 0, 0, 0) gives
  // "abcd 0100 0001 0000 0000 0000 ".
  return fmt::format("abcd 0100 {:04x} {:04x} {:04x} {:04x} ", qd, an, ns, ar);
}

// n labels of length len, each of that many "a"s, as hex.
std::string labels(int n, int len) {
  // Each label is a length byte followed by that many 0x61 bytes; labels(2, 1) gives "01610161".
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:02x}", len);
    for (int j = 0; j < len; ++j) out += "61";
  }
  return out;
}

// Three labels of 63 bytes and one of 61: with the root label, a name of 255 bytes.
const std::string kLongest = labels(3, 63) + labels(1, 61) + "00";

// Compression is matched byte for byte, so names differing only in case share no suffix; the
// expected bytes fix every pointer the packer must choose.
TEST(DnsCodec, PackCompressesByteForByte) {
  Message m;
  m.header = Header{.id = 0x1234, .response = true, .recursionDesired = true,
                    .recursionAvailable = true};
  m.questions.push_back({name("WwW.Example.COM."), kTypeA, kClassIN});
  m.answers.push_back({name("WwW.Example.COM."), kTypeCNAME, kClassIN, 60,
                       NameData{name("cdn.Example.COM.")}});
  // A TTL of 1, which packs as 00 00 00 01 in the A record.
  m.answers.push_back(addressRecord(name("cdn.Example.COM."), 1, *parseAddr("192.0.2.1")));
  // Other capitals: no name above shares a suffix with it byte for byte.
  m.authorities.push_back({name("example.com."), kTypeNS, kClassIN, 3600,
                           NameData{name("ns.example.com.")}});
  // Only udpSize is set, so the OPT class field packs as 04 d0 (1232) and the TTL and data length
  // as zeros.
  m.additionals.push_back(optRecord({.udpSize = 1232}));

  // Header 81 80 sets QR, RD and RA. Pointer c0 10 is offset 16, the "Example" label inside the
  // question. Pointer c0 2d is offset 45: the CNAME starts at 33, and a 2-byte pointer plus 10
  // bytes of fixed fields put its data at 45. The lowercase NS owner matches neither capitalised
  // name, so it is written in full at 67 (0x43).
  const std::string expected =
      "12 34 81 80 00 01 00 02 00 01 00 01 "
      // 12: the question, in full.
      "03 57 77 57 07 45 78 61 6d 70 6c 65 03 43 4f 4d 00 00 01 00 01 "
      // 33: the CNAME's owner points at the question; its target's suffix too.
      "c0 0c 00 05 00 01 00 00 00 3c 00 06 03 63 64 6e c0 10 "
      // 51: the A record's owner points into the CNAME's data.
      "c0 2d 00 01 00 01 00 00 00 01 00 04 c0 00 02 01 "
      // 67: the NS record's owner in full; its target points at it.
      "07 65 78 61 6d 70 6c 65 03 63 6f 6d 00 00 02 00 01 00 00 0e 10 00 05 02 6e 73 c0 43 "
      // 95: OPT.
      "00 00 29 04 d0 00 00 00 00 00 00";
  auto packed = pack(m);
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(hex(*packed), expected);
  // packedLength must equal the actual packed size here too.
  EXPECT_EQ(*packedLength(m), packed->size());
  auto back = unpack(*packed);
  ASSERT_TRUE(back) << back.error().message();
  // Equality after the round trip shows letter case in names survives pack and unpack.
  EXPECT_EQ(*back, m);
}

// A name is compared for compression only with names written before it, never with its own
// labels still being written: here the bytes that the last message packed left behind
// would complete "0.0.127.in-addr.arpa" from its first label.
TEST(DnsCodec, PackNeverPointsIntoTheNameBeingWritten) {
  auto earlier = newQuery("1.0.127.in-addr.arpa", kTypePTR);
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(pack(*earlier));
  auto query = newQuery("1.0.0.127.in-addr.arpa", kTypePTR);
  ASSERT_TRUE(query);
  auto packed = pack(*query);
  ASSERT_TRUE(packed);
  // substr(36) skips the 12-byte header, each byte being three characters of spaced hex; the name
  // must follow in full with no c0 pointer byte anywhere.
  EXPECT_EQ(hex(*packed).substr(36), "01 31 01 30 01 30 03 31 32 37 07 69 6e 2d 61 64 64 72 04 61 72 "
                                     "70 61 00 00 0c 00 01");
  auto back = unpack(*packed);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *query);
}

TEST(DnsCodec, UnpackAcceptsEdges) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string expected;
  };
  // "fff0" sets QR, opcode 15, AA, TC, RD, RA, Z, AD and CD with rcode 0. A and AAAA data of the
  // wrong length decode as raw bytes rather than failing. In the last case, c013 points at offset
  // 19, the "b" label, whose name itself ends in pointer c00c.
  const std::vector<Case> cases = {
      {"header alone", header(0, 0, 0, 0), "id=abcd opcode=0 rcode=0 rd"},
      {"every header bit", "abcd fff0 0000 0000 0000 0000",
       "id=abcd opcode=15 rcode=0 qr aa tc rd ra z ad cd"},
      {"name of 255 bytes", header(1, 0, 0, 0) + kLongest + "0001 0001",
       "id=abcd opcode=0 rcode=0 rd\nq " + name(std::string(63, 'a') + "." +
                                                std::string(63, 'a') + "." +
                                                std::string(63, 'a') + "." + std::string(61, 'a'))
                                               .toString() +
           " A 1"},
      {"A and AAAA data of other lengths stay bytes",
       header(0, 2, 0, 0) + "00 0001 0001 0000003c 0005 0102030405 00 001c 0001 0000003c 0004 "
                            "7f000001",
       "id=abcd opcode=0 rcode=0 rd\n"
       "an . A 1 60 raw [01 02 03 04 05]\n"
       "an . AAAA 1 60 raw [7f 00 00 01]"},
      {"unknown type and class, empty data", header(0, 1, 0, 0) + "00 ff00 00fe 00000000 0000",
       "id=abcd opcode=0 rcode=0 rd\nan . TYPE65280 254 0 raw []"},
      {"pointer to a pointer",
       header(3, 0, 0, 0) + "0161 00 0001 0001 0162 c00c 0001 0001 0163 c013 0001 0001",
       "id=abcd opcode=0 rcode=0 rd\nq a. A 1\nq b.a. A 1\nq c.b.a. A 1"},
  };
  // Each case must both decode and render exactly as expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = unpack(fromHex(c.bytes));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(describe(*m), c.expected);
  }
}

TEST(DnsCodec, UnpackRefusesMalformed) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;
  };
  const std::string q = "0161 00 0001 0001 ";  // a. A IN, 7 bytes
  // Errors name the section, item index and count, and item offset, then where the fault lies.
  // Pointers must point strictly backward: 12 to 12 and 14 to 12 are loops, while c012 targets 18,
  // the second question after the 6-byte first one. Byte 0x80 is reported as a 128-byte label. The
  // 256-byte name fails at 204 (12 + 3×64), where its fourth label begins. Through a pointer, "b"
  // plus the 255-byte name makes 257, for the question at 12 + 255 + 4 = 271.
  const std::vector<Case> cases = {
      {"short header", "0102 0304 0506 07",
       "dns: message of 7 bytes is shorter than its 12-byte header"},
      {"pointer to itself", header(1, 0, 0, 0) + "c00c 0001 0001",
       "dns: question 1 of 1 at offset 12: name: compression pointer at offset 12 to 12 makes a "
       "loop"},
      {"pointer back into its own labels", header(1, 0, 0, 0) + "0161 c00c 0001 0001",
       "dns: question 1 of 1 at offset 12: name: compression pointer at offset 14 to 12 makes a "
       "loop"},
      {"pointer forward", header(2, 0, 0, 0) + "c012 0001 0001 " + q,
       "dns: question 1 of 2 at offset 12: name: compression pointer at offset 12 points forward "
       "(to 18)"},
      {"pointer past the end", header(1, 0, 0, 0) + "c0ff 0001 0001",
       "dns: question 1 of 1 at offset 12: name: compression pointer at offset 12 points past the "
       "end of the message (to 255 of 18 bytes)"},
      {"pointer cut short", header(1, 0, 0, 0) + "c0",
       "dns: question 1 of 1 at offset 12: name: the message ends inside the compression pointer "
       "at offset 12"},
      {"label of 64", header(1, 0, 0, 0) + labels(1, 64) + "00 0001 0001",
       "dns: question 1 of 1 at offset 12: name: label of 64 bytes at offset 12 (at most 63)"},
      {"reserved label type", header(1, 0, 0, 0) + "80 0001 0001",
       "dns: question 1 of 1 at offset 12: name: label of 128 bytes at offset 12 (at most 63)"},
      {"name of 256", header(1, 0, 0, 0) + labels(3, 63) + labels(1, 62) + "00 0001 0001",
       "dns: question 1 of 1 at offset 12: name: longer than 255 bytes at offset 204"},
      {"name of 257 through a pointer",
       header(2, 0, 0, 0) + kLongest + "0001 0001 0162 c00c 0001 0001",
       "dns: question 2 of 2 at offset 271: name: longer than 255 bytes at offset 204"},
      {"label past the end", header(1, 0, 0, 0) + "05 6162",
       "dns: question 1 of 1 at offset 12: name: label of 5 bytes at offset 12 runs past the end "
       "of the message"},
      {"name without its root label", header(1, 0, 0, 0) + "0161",
       "dns: question 1 of 1 at offset 12: name: the message ends at offset 14"},
      {"more questions counted than held", header(2, 0, 0, 0) + q,
       "dns: question 2 of 2 at offset 19: name: the message ends at offset 19"},
      {"more answers counted than held", header(1, 1, 0, 0) + q,
       "dns: answer 1 of 1 at offset 19: name: the message ends at offset 19"},
      {"more additional records counted than held",
       header(0, 0, 0, 2) + "00 0029 1000 00000000 0000",
       "dns: additional 2 of 2 at offset 23: name: the message ends at offset 23"},
      {"question without type and class", header(1, 0, 0, 0) + "0161 00 0001",
       "dns: question 1 of 1 at offset 12: type and class: the message ends at offset 17"},
      {"record cut in its fixed fields", header(0, 1, 0, 0) + "00 0001 0001 0000",
       "dns: answer 1 of 1 at offset 12: type, class, TTL and data length: the message ends at "
       "offset 19"},
      {"data longer than the message", header(0, 1, 0, 0) + "00 0001 0001 00000000 000a 7f000001",
       "dns: answer 1 of 1 at offset 12: data of 10 bytes at offset 23 runs past the end of the "
       "message (27 bytes)"},
      {"bytes after the last record", header(1, 0, 0, 0) + q + "0000",
       "dns: 2 bytes after the last record, from offset 19"},
      {"CNAME data longer than its name", header(0, 1, 0, 0) + "00 0005 0001 00000000 0004 016100ff",
       "dns: answer 1 of 1 at offset 12: data (type 5) at offset 23: 1 byte left over at offset 26"},
      {"CNAME name running out of its data",
       header(0, 1, 0, 0) + "00 0005 0001 00000000 0002 0161 00",
       "dns: answer 1 of 1 at offset 12: data (type 5) at offset 23: name at offset 23 runs past "
       "the end of the data at offset 25"},
      {"PTR data with a loop", header(0, 1, 0, 0) + "00 000c 0001 00000000 0002 c017",
       "dns: answer 1 of 1 at offset 12: data (type 12) at offset 23: name: compression pointer "
       "at offset 23 to 23 makes a loop"},
      {"OPT option past its data",
       header(0, 0, 0, 1) + "00 0029 1000 00000000 0006 000c 0004 0000",
       "dns: additional 1 of 1 at offset 12: data (type 41) at offset 23: option at offset 23 runs "
       "past the end of the data at offset 29"},
      {"SOA data too short", header(0, 0, 1, 0) + "00 0006 0001 00000000 0004 0000 0000",
       "dns: authority 1 of 1 at offset 12: data (type 6) at offset 23: field at offset 25 runs "
       "past the end of the data at offset 27"},
      {"MX name with a pointer past the end",
       header(0, 1, 0, 0) + "00 000f 0001 00000000 0004 000a c0ff",
       "dns: answer 1 of 1 at offset 12: data (type 15) at offset 23: name: compression pointer "
       "at offset 25 points past the end of the message (to 255 of 27 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = unpack(fromHex(c.bytes));
    // gtest streams the failure text only when the assertion fails, which is exactly when m holds
    // a Message, so *m is valid there.
    ASSERT_FALSE(m) << describe(*m);
    EXPECT_EQ(m.error().message(), c.error);
  }
}

// Keeping the records before a fault: what an answer cut short still holds is read, the
// header and questions are still checked.
TEST(DnsCodec, UnpackKeepingRecordsBeforeAFault) {
  const std::string q = "0161 00 0001 0001 ";
  const std::string a = "c00c 0001 0001 0000003c 0004 0a000001 ";
  struct Case {
    std::string what;
    std::string bytes;
    std::string expected;  // or the error
  };
  // With keepRecordsBeforeFault, a cut second answer, a missing authority record and trailing
  // bytes all still yield the first answer. A fault in the questions still fails.
  const std::vector<Case> cases = {
      {"whole", header(1, 1, 0, 0) + q + a,
       "id=abcd opcode=0 rcode=0 rd\nq a. A 1\nan a. A 1 60 10.0.0.1"},
      {"cut in the second answer", header(1, 2, 0, 1) + q + a + "c00c 0001 00",
       "id=abcd opcode=0 rcode=0 rd\nq a. A 1\nan a. A 1 60 10.0.0.1"},
      {"fewer records than counted", header(1, 1, 1, 0) + q + a,
       "id=abcd opcode=0 rcode=0 rd\nq a. A 1\nan a. A 1 60 10.0.0.1"},
      {"bytes after the last record", header(1, 1, 0, 0) + q + a + "0000",
       "id=abcd opcode=0 rcode=0 rd\nq a. A 1\nan a. A 1 60 10.0.0.1"},
      {"question cut", header(1, 1, 0, 0) + "0161 00 0001",
       "dns: question 1 of 1 at offset 12: type and class: the message ends at offset 17"},
  };
  // Only keepRecordsBeforeFault is changed; other UnpackOptions fields keep their defaults.
  UnpackOptions keep;
  keep.keepRecordsBeforeFault = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = unpack(fromHex(c.bytes), keep);
    // Success and failure are folded into one string, so each case states either the rendering or
    // the error.
    EXPECT_EQ(m ? describe(*m) : m.error().message(), c.expected);
  }
}

TEST(DnsCodec, PackRefusesWhatDoesNotFit) {
  // Builds a message with one valid question, then applies the case's change, so each case differs
  // from a valid message in one respect.
  auto with = [](auto change) {
    Message m;
    m.questions.push_back({name("example.com"), kTypeA, kClassIN});
    change(m);
    return m;
  };
  auto record = [](uint16_t type, RecordData data) {
    return Record{name("example.com"), type, kClassIN, 0, std::move(data)};
  };
  struct Case {
    std::string what;
    Message message;
    std::string error;
  };
  // A 5-bit opcode or rcode is refused, and the rcode error points to OPT for its higher bits.
  // Mismatches between type and data alternative are reported by section and 1-based index.
  const std::vector<Case> cases = {
      {"opcode of 5 bits", with([](Message& m) { m.header.opcode = 16; }),
       "dns: header: opcode 16 does not fit in 4 bits"},
      {"rcode of 5 bits", with([](Message& m) { m.header.rcode = 16; }),
       "dns: header: rcode 16 does not fit in 4 bits (the higher bits go in an OPT record)"},
      {"A data under AAAA",
       with([&](Message& m) { m.answers.push_back(record(kTypeAAAA, AData{})); }),
       "dns: answer 1: A data in a record of type 28"},
      {"name data under TXT",
       with([&](Message& m) {
         // The valid first answer makes the mismatch the second, so the error names answer 2.
         m.answers.push_back(record(kTypeA, AData{}));
         m.answers.push_back(record(kTypeTXT, NameData{}));
       }),
       "dns: answer 2: name data in a record of type 16"},
      {"options under A", with([&](Message& m) { m.additionals.push_back(record(kTypeA, OptData{})); }),
       "dns: additional 1: OPT data in a record of type 1"},
      {"data of 65536 bytes",
       with([&](Message& m) {
         m.authorities.push_back(record(kTypeTXT, RawData{std::vector<uint8_t>(65536)}));
       }),
       "dns: authority 1: data of 65536 bytes (at most 65535)"},
      {"option of 65536 bytes",
       with([&](Message& m) {
         m.additionals.push_back(optRecord({}, {Option{kOptionPadding, std::vector<uint8_t>(65536)}}));
       }),
       "dns: additional 1: option 12 of 65536 bytes (at most 65535)"},
      {"message of more than 65535 bytes",
       with([&](Message& m) {
         // 80053 = 12 header + 17 question (13-byte name + 4) + 2 × (2-byte compressed owner + 10
         // fixed bytes + 40000 data). Both owners are counted as pointers to the question's name.
         m.answers.assign(2, record(kTypeTXT, RawData{std::vector<uint8_t>(40000)}));
       }),
       "dns: message of 80053 bytes (at most 65535)"},
      {"65536 questions", with([](Message& m) { m.questions.resize(65536); }),
       "dns: 65536 questions (at most 65535)"},
  };
  // pack and packedLength must refuse each message with the identical error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto packed = pack(c.message);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message(), c.error);
    auto length = packedLength(c.message);
    ASSERT_FALSE(length);
    EXPECT_EQ(length.error().message(), c.error);
  }
}

TEST(DnsName, ParseAndPrint) {
  struct Case {
    std::string text;
    std::string wire;
    std::string printed;
    std::string query;
  };
  // toString keeps case, adds the trailing dot, and escapes dots, backslashes, spaces and bytes
  // above 127 (as \DDD). queryName lowercases ASCII letters and drops the trailing dot. "\\."
  // keeps a dot inside a label, making "a.B" one 3-byte label.
  const std::vector<Case> cases = {
      {"example.com", "07 65 78 61 6d 70 6c 65 03 63 6f 6d 00", "example.com.", "example.com"},
      {"example.com.", "07 65 78 61 6d 70 6c 65 03 63 6f 6d 00", "example.com.", "example.com"},
      {"WwW.Example.COM.", "03 57 77 57 07 45 78 61 6d 70 6c 65 03 43 4f 4d 00",
       "WwW.Example.COM.", "www.example.com"},
      {"", "00", ".", ""},
      {".", "00", ".", ""},
      {"a\\.B.c", "03 61 2e 42 01 63 00", "a\\.B.c.", "a\\.b.c"},
      {"\\000\\255\\\\\\A", "04 00 ff 5c 41 00", "\\000\\255\\\\A.", "\\000\\255\\\\a"},
      {"a b", "03 61 20 62 00", "a\\032b.", "a\\032b"},
      // Only A to Z fold: '[' is not a capital '{'.
      {"[\xc3\x84]", "04 5b c3 84 5d 00", "[\\195\\132].", "[\\195\\132]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = parseName(c.text);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(hex(std::vector<uint8_t>(n->wire().begin(), n->wire().end())), c.wire);
    EXPECT_EQ(n->toString(), c.printed);
    EXPECT_EQ(queryName(*n), c.query);
    // The printed form reads back as the same name.
    EXPECT_EQ(*parseName(c.printed), *n);
  }
  // 63 bytes is the longest label; 3 × 63 + 61 label bytes, plus 4 length bytes and the root, make
  // 255 wire bytes.
  const std::string label63(63, 'x');
  EXPECT_TRUE(parseName(label63 + ".com"));
  auto longest = parseName(label63 + "." + label63 + "." + label63 + "." + std::string(61, 'x'));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->wire().size(), 255u);
}

TEST(DnsName, ParseErrors) {
  const std::string label63(63, 'x');
  // A single trailing dot is allowed, but a leading dot or any doubled dot makes an empty label.
  // Three 63-byte labels and one of 62 reach 256 wire bytes, one over the limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a..b", "dns: name \"a..b\": empty label"},
      {".a", "dns: name \".a\": empty label"},
      {"a.b..", "dns: name \"a.b..\": empty label"},
      {"a\\", "dns: name \"a\\\\\": ends with a lone backslash"},
      {"a\\25", "dns: name \"a\\\\25\": \\ and a digit must be followed by two more digits"},
      {"\\256", "dns: name \"\\\\256\": escape \\256 is over 255"},
      {label63 + "x.com", "dns: name \"" + label63 + "x.com\": label of more than 63 bytes"},
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'x'),
       "dns: name \"" + label63 + "." + label63 + "." + label63 + "." + std::string(62, 'x') +
           "\": longer than 255 bytes"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto n = parseName(text);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), error);
  }
}

TEST(DnsName, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"WWW.example.COM", "www.EXAMPLE.com.", true},
      {"example.com", "example.com", true},
      {"example.com", "example.co", false},
      {"ab.c", "a.bc", false},
      // Folding is ASCII only: '[' (0x5b) and '{' (0x7b) differ by the same bit as 'A' and 'a'.
      {"[", "{", false},
      {"\\196", "\\228", false},
  };
  // Each pair is checked in both orders, so equalFold must be symmetric.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    // "ab.c" against "a.bc" shows label boundaries count, not just the letters. \196 and \228
    // differ by 32 like a letter pair but are not ASCII letters.
    EXPECT_EQ(name(c.a).equalFold(name(c.b)), c.equal);
    EXPECT_EQ(name(c.b).equalFold(name(c.a)), c.equal);
  }
  // operator== compares case-sensitively, unlike equalFold.
  EXPECT_NE(name("Example.com"), name("example.com"));
}

TEST(DnsCodec, NewQuery) {
  auto q = newQuery("WwW.Example.com", kTypeAAAA);
  ASSERT_TRUE(q) << q.error().message();
  Message expected;
  // The expected header copies the generated id, since only RD and the question are fixed. The
  // name keeps its capitals and gains the root label.
  expected.header = Header{.id = q->header.id, .recursionDesired = true};
  expected.questions.push_back({name("WwW.Example.com."), kTypeAAAA, kClassIN});
  EXPECT_EQ(*q, expected);
  auto packed = pack(*q);
  ASSERT_TRUE(packed);
  // substr(6) skips the two id bytes; the rest is flags 0100, one question, the name and AAAA/IN.
  EXPECT_EQ(hex(*packed).substr(6),
            "01 00 00 01 00 00 00 00 00 00 03 57 77 57 07 45 78 61 6d 70 6c 65 03 63 6f 6d 00 00 "
            "1c 00 01");

  // The ids of four fresh queries must not all be equal.
  std::set<uint16_t> ids;
  for (int i = 0; i < 4; ++i) ids.insert(newQuery("example.com.", kTypeA)->header.id);
  EXPECT_GT(ids.size(), 1u) << "four queries with one id";

  auto bad = newQuery("a..b", kTypeA);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "dns: name \"a..b\": empty label");
}

TEST(DnsCodec, AddressAndOptRecords) {
  struct Case {
    std::string addr;
    uint16_t type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"198.18.0.16", kTypeA, "c6 12 00 10"},
      {"fc00::5", kTypeAAAA, "fc 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05"},
      {"::ffff:1.2.3.4", kTypeAAAA, "00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto addr = *parseAddr(c.addr);
    Record r = addressRecord(name("Host.test."), 1, addr);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.cls, kClassIN);
    EXPECT_EQ(r.ttl, 1u);
    EXPECT_EQ(r.name.toString(), "Host.test.");
    EXPECT_EQ(r.address(), addr);
    Message m;
    m.answers.push_back(r);
    auto packed = pack(m);
    ASSERT_TRUE(packed);
    // Only the packed tail is compared: the address data that ends the message.
    EXPECT_EQ(hex(*packed).substr(hex(*packed).size() - c.data.size()), c.data);
  }
  // A default-constructed Record yields an invalid address rather than failing.
  EXPECT_FALSE(Record{}.address().isValid());

  const Edns fields{.udpSize = 1232, .extendedRcode = 1, .version = 0, .flags = 0x8000};
  Message m;
  m.additionals.push_back(optRecord(fields, {Option{kOptionPadding, {0, 0}}}));
  auto packed = pack(m);
  ASSERT_TRUE(packed);
  // After the 12-byte header: root name 00, type 00 29, class 04 d0 (1232), then TTL bytes 01 00
  // 80 00 holding extended rcode 1, version 0 and flags 8000, data length 6, and option 000c with
  // 2 zero bytes.
  EXPECT_EQ(hex(*packed), "00 00 00 00 00 00 00 00 00 00 00 01 00 00 29 04 d0 01 00 80 00 00 06 00 "
                          "0c 00 02 00 00");
  // edns recovers exactly the fields that optRecord was given.
  EXPECT_EQ(edns(unpack(*packed)->additionals[0]), fields);
}

}  // namespace
}  // namespace orvo::base::dns

namespace orvo::base::dns {
namespace {

TEST(RcodeName, MnemonicsAndNumbers) {
  struct Case {
    unsigned code;
    const char* name;
  };
  // Codes with a mnemonic print it, including 16, 23 and 4095-range values beyond the 4-bit header
  // field; other codes such as 12, 24 and 4095 print as decimal.
  for (auto c : {Case{0, "NOERROR"}, Case{2, "SERVFAIL"}, Case{3, "NXDOMAIN"}, Case{5, "REFUSED"},
                 Case{11, "DSOTYPENI"}, Case{12, "12"}, Case{16, "BADSIG"}, Case{23, "BADCOOKIE"},
                 Case{24, "24"}, Case{4095, "4095"}}) {
    EXPECT_EQ(rcodeName(c.code), c.name) << c.code;
  }
}

}  // namespace
}  // namespace orvo::base::dns
