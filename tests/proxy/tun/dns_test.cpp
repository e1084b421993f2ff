// DNS inside the tunnel: the SERVFAIL builder over byte tables, and the stack's UDP and TCP
// service over the fake device with a scripted handler and the manual clock.
#include "proxy/tun/dns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/dns.hpp"
#include "stack_fakes.hpp"
#include "support/protocol_check.hpp"
#include "support/wait_until.hpp"

namespace orvo::proxy::tun {
namespace {

namespace dns = base::dns;

Pkt packed(const dns::Message& m) { return dns::pack(m).value(); }

dns::Message queryFor(const char* name, uint16_t type = dns::kTypeA) {
  return dns::newQuery(name, type).value();
}

// Each case feeds one query to servfail. A case with keep 0 must be refused; any other must come
// back as that many bytes.
TEST(TunDns, Servfail) {
  const Pkt plain = packed(queryFor("example.org"));
  dns::Message flags = queryFor("example.org");
  // Every header flag is set, and rcode 5, so the answer shows which bits servfail carries over:
  // opcode and RD survive; AA, TC, Z, AD, CD and the old rcode do not.
  flags.header.opcode = 2;
  flags.header.authoritative = true;
  flags.header.truncated = true;
  flags.header.zero = true;
  flags.header.authenticData = true;
  flags.header.checkingDisabled = true;
  flags.header.rcode = 5;
  dns::Message withEdns = queryFor("example.org", dns::kTypeAAAA);
  // An OPT record with no options is 11 bytes on the wire: root name, type, class, TTL and
  // RDLENGTH. The answer drops it, so the EDNS case keeps its size less 11.
  withEdns.additionals.push_back(dns::optRecord(dns::Edns{.udpSize = 1232}));
  dns::Message noQuestion = queryFor("example.org");
  // With QDCOUNT 0 there is no question to copy, so the answer is the 12-byte header alone.
  noQuestion.questions.clear();
  dns::Message two = queryFor("a.example");
  // A second question is appended, so QDCOUNT is 2 and both names must be walked to find where the
  // answer ends.
  two.questions.push_back(queryFor("b.example.org").questions[0]);
  // A question whose name is a pointer to offset 12, and one that is a label then a pointer.
  Pkt pointer(plain.begin(), plain.begin() + 12);
  // Offset 12 is where the pointer itself sits. The case expects the whole packet back, so
  // servfail must take the two pointer bytes as the end of the name rather than loop on them.
  pointer.insert(pointer.end(), {0xC0, 12, 0, 1, 0, 1});
  Pkt labelThenPointer(plain.begin(), plain.begin() + 12);
  // A three-byte label comes ahead of the same pointer. It is skipped by its length, then the
  // pointer ends the name.
  labelThenPointer.insert(labelThenPointer.end(), {3, 'w', 'w', 'w', 0xC0, 12, 0, 1, 0, 1});
  // Copies plain with one byte replaced, leaving plain intact for the other cases.
  auto withByte = [&](size_t at, uint8_t v) {
    Pkt p = plain;
    p[at] = v;
    return p;
  };
  struct Case {
    const char* name;
    Pkt query;
    size_t keep;  // bytes of the query the answer carries; 0: no answer
  };
  // Refused: fewer than 12 header bytes, QR already set in byte 2, label lengths whose top two
  // bits are 01 or 10 (neither a label nor a pointer), a name, type or class cut short, and a
  // header promising a question that is absent. Every other case keeps the header and its
  // questions, and nothing after them.
  const Case cases[] = {
      {"11 bytes", Pkt(plain.begin(), plain.begin() + 11), 0},
      {"a response", withByte(2, plain[2] | 0x80), 0},
      {"label length 0x40", withByte(12, 0x40), 0},
      {"label length 0xBF", withByte(12, 0xBF), 0},
      {"name past the end", Pkt(plain.begin(), plain.end() - 5), 0},
      {"type and class cut", Pkt(plain.begin(), plain.end() - 1), 0},
      {"pointer cut after its first byte", Pkt(pointer.begin(), pointer.begin() + 13), 0},
      {"the header alone", Pkt(plain.begin(), plain.begin() + 12), 0},  // QDCOUNT 1
      {"QDCOUNT 0", packed(noQuestion), 12},
      {"plain", plain, plain.size()},
      {"flags", packed(flags), plain.size()},
      {"EDNS", packed(withEdns), packed(withEdns).size() - 11},
      {"two questions", packed(two), packed(two).size()},
      {"compression pointer", pointer, pointer.size()},
      {"label then pointer", labelThenPointer, labelThenPointer.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = servfail(c.query);
    if (c.keep == 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    // Checking the size first keeps the slices below in range.
    ASSERT_EQ(r->size(), c.keep);
    // ID and the questions as they were; QR, opcode, RD; RA and SERVFAIL; counts 0 but QDCOUNT.
    EXPECT_EQ(Pkt(r->begin(), r->begin() + 2), Pkt(c.query.begin(), c.query.begin() + 2));
    // Mask 0x79 keeps opcode and RD from byte 2 and clears AA and TC, then QR is set. For the
    // flags query, 0x17 (opcode 2, AA, TC, RD) gives 0x11 | 0x80 = 0x91.
    EXPECT_EQ((*r)[2], (c.query[2] & 0x79) | 0x80);
    // 0x82 is RA plus rcode 2, SERVFAIL; Z, AD, CD and the query's rcode are cleared.
    EXPECT_EQ((*r)[3], 0x82);
    EXPECT_EQ(Pkt(r->begin() + 4, r->begin() + 6), Pkt(c.query.begin() + 4, c.query.begin() + 6));
    // ANCOUNT, NSCOUNT and ARCOUNT are all zeroed, which is why the OPT record in additionals
    // cannot be carried.
    EXPECT_EQ(Pkt(r->begin() + 6, r->begin() + 12), Pkt(6, 0));
    // The body is the query's bytes from the header up to keep, the end of the last question.
    EXPECT_EQ(Pkt(r->begin() + 12, r->end()), Pkt(c.query.begin() + 12, c.query.begin() + c.keep));
  }
  // What the codec reads back.
  auto back = dns::unpack(*servfail(packed(flags)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->header.response);
  EXPECT_EQ(back->header.id, flags.header.id);
  EXPECT_EQ(back->header.opcode, 2);
  EXPECT_TRUE(back->header.recursionDesired);
  EXPECT_TRUE(back->header.recursionAvailable);
  EXPECT_FALSE(back->header.authoritative);
  EXPECT_FALSE(back->header.truncated);
  EXPECT_FALSE(back->header.zero);
  EXPECT_FALSE(back->header.authenticData);
  EXPECT_FALSE(back->header.checkingDisabled);
  EXPECT_EQ(back->header.rcode, dns::kRcodeServerFailure);
  EXPECT_EQ(back->questions, flags.questions);
  auto edns = dns::unpack(*servfail(packed(withEdns)));
  ASSERT_TRUE(edns);
  EXPECT_TRUE(edns->additionals.empty());
  EXPECT_EQ(edns->questions, withEdns.questions);
  // questionEnd fails with errNotDNSQuery on the same 0x40 label byte that servfail refuses.
  EXPECT_TRUE(failedWith(questionEnd(withByte(12, 0x40)), errNotDNSQuery()));
}

// A handler whose DNS answers the test scripts: the query echoed as a response (or a
// response of a given size), a failure, or held until released or its call ends.
class DNSHandler final : public RecordingHandler {
 public:
  // answer echoes or fills, none returns an empty answer, fail returns an error, and hold waits on
  // the semaphore before answering.
  enum class Mode { answer, none, fail, hold };
  struct Query {
    Pkt bytes;
    Meta meta;
    std::optional<base::TimePoint> deadline;
  };
  Mode mode = Mode::answer;
  size_t answerSize = 0;  // 0: the query with QR set
  // Every call is recorded before its mode applies, so failed and held queries are counted too.
  std::vector<Query> queries;
  // Held calls whose wait has finished, by release, deadline or shutdown.
  int ended = 0;

  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call call, std::vector<uint8_t> q,
                                                           Meta meta) override {
    queries.push_back(Query{q, meta, call.deadline()});
    if (mode == Mode::fail) co_return base::fail("upstream unreachable");
    if (mode == Mode::none) co_return Pkt{};
    if (mode == Mode::hold) {
      // call.bound ends the wait with an error once the call ends; that error becomes the query's
      // failure.
      auto released = co_await call.bound(release_.acquire());
      ++ended;
      if (!released) co_return base::fail(released.error());
      released->consume();
    }
    // A filler answer of 0x42 bytes, used to probe the size limits over UDP and TCP.
    if (answerSize > 0) co_return Pkt(answerSize, 0x42);
    q[2] |= 0x80;
    co_return q;
  }
  void releaseOne() { release_.release(); }

 private:
  // Starts with no permits, so every held call waits until releaseOne or the end of its call.
  base::AsyncSemaphore release_{0};
};

struct DnsStack : StackFixture {
  std::shared_ptr<DNSHandler> dnsHandler = std::make_shared<DNSHandler>();
  // Points the options at dnsHandler before building, replacing any handler already in o.
  void makeDNS(Options o = {}) {
    o.handler = dnsHandler;
    make(o);
  }
  // A UDP answer the stack wrote: its ends and payload.
  struct UdpOut {
    base::AddrPort src, dst;
    Pkt payload;
  };
  // Drains the device and expects every packet to be UDP with a valid checksum. Ports are the
  // first four UDP header bytes, and the payload starts after the 8-byte UDP header.
  std::vector<UdpOut> udpOut() {
    std::vector<UdpOut> r;
    for (const Pkt& p : dev->take()) {
      const Out o = parseOut(p);
      EXPECT_EQ(o.ip.protocol, kProtoUDP);
      EXPECT_TRUE(l4ChecksumHolds(o));
      const uint8_t* u = p.data() + o.ip.headerLen;
      r.push_back(UdpOut{base::AddrPort(o.ip.src, be16(u)), base::AddrPort(o.ip.dst, be16(u + 2)),
                         Pkt(p.begin() + o.ip.headerLen + 8, p.end())});
    }
    return r;
  }
};

TEST_F(DnsStack, FailuresAnswerServfailFromWhereTheQueryWent) {
  struct Case {
    const char* name;
    Options opts;
    Pkt pkt;
    const char* from;  // the answer's source
    const char* to;
  };
  Options blocked;
  blocked.v6 = true;
  blocked.blockIPv6 = true;
  // With hijack on, a query to any address on port 53 reaches the handler, and the answer comes
  // from that address.
  Options hijack;
  hijack.hijack = true;
  const Pkt q = packed(queryFor("example.org"));
  const Case cases[] = {
      {"the DNS address", {}, udp4("198.18.0.2", 53, q), "198.18.0.2:53", "198.18.0.1:6000"},
      {"hijacked", hijack, udp4("203.0.113.99", 53, q, 41000), "203.0.113.99:53",
       "198.18.0.1:41000"},
      {"IPv6 while blocked", blocked, udp6("fdfe:dcba:9876::2", 53, q), "[fdfe:dcba:9876::2]:53",
       "[fdfe:dcba:9876::1]:6000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh failing handler and stack for each case keep the query count at exactly one.
    dnsHandler = std::make_shared<DNSHandler>();
    dnsHandler->mode = DNSHandler::Mode::fail;
    Options o = c.opts;
    o.handler = dnsHandler;
    remake(o);
    feed(c.pkt);
    turn();
    ASSERT_EQ(dnsHandler->queries.size(), 1u);
    EXPECT_EQ(dnsHandler->queries[0].meta.Network, "udp");
    // Src is the application's end and Dst is where the query was sent, the reverse of the
    // answer's direction.
    EXPECT_EQ(dnsHandler->queries[0].meta.Src.toString(), c.to);
    EXPECT_EQ(dnsHandler->queries[0].meta.Dst.toString(), c.from);
    EXPECT_EQ(dnsHandler->queries[0].bytes, q);
    auto out = udpOut();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].src.toString(), c.from);
    EXPECT_EQ(out[0].dst.toString(), c.to);
    EXPECT_EQ(out[0].payload, *servfail(q));
    EXPECT_EQ(logged, (std::vector<std::string>{std::string("tun: DNS ") + c.to + "\u2192" +
                                                c.from + ": upstream unreachable"}));
    // The query counts only as DNS: no UDP flow, no refusal.
    EXPECT_EQ(stats().DNSQueries, 1u);
    EXPECT_EQ(stats().UDPTotal, 0u);
    EXPECT_EQ(stats().Refused, 0u);
  }
  // A failed query that cannot be read gets nothing back, and is still logged.
  logged.clear();
  // The stack left by the last case, IPv6 blocked and still failing, gets an 11-byte query.
  // servfail cannot answer fewer than 12 bytes.
  feed(udp6("fdfe:dcba:9876::2", 53, Pkt(q.begin(), q.begin() + 11)));
  turn();
  EXPECT_TRUE(dev->take().empty());
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(DnsStack, AnswersPassUnchanged) {
  makeDNS();
  const Pkt q = packed(queryFor("example.org"));
  feed(udp4("198.18.0.2", 53, q));
  turn();
  auto out = udpOut();
  ASSERT_EQ(out.size(), 1u);
  Pkt want = q;
  want[2] |= 0x80;
  EXPECT_EQ(out[0].payload, want);
  // No answer, and an answer too large for a datagram: nothing is sent, nothing logged.
  dnsHandler->mode = DNSHandler::Mode::none;
  feed(udp4("198.18.0.2", 53, q));
  turn();
  dnsHandler->mode = DNSHandler::Mode::answer;
  // 65508 is one more than a UDP payload can carry in a 65535-byte IPv4 packet: 65535 - 20 - 8 =
  // 65507.
  dnsHandler->answerSize = 65508;
  feed(udp4("198.18.0.2", 53, q));
  turn();
  EXPECT_EQ(dnsHandler->queries.size(), 3u);
  EXPECT_TRUE(dev->take().empty());
  EXPECT_TRUE(logged.empty());
  // The largest that fits goes out, in fragments.
  dnsHandler->answerSize = 65507;
  feed(udp4("198.18.0.2", 53, q));
  turn();
  // 65507 plus the 8-byte UDP header makes 65515 bytes, which at 1480 bytes a fragment needs 45
  // fragments.
  EXPECT_EQ(dev->take().size(), 45u);
}

TEST_F(DnsStack, AtMost512QueriesAtOnce) {
  makeDNS();
  dnsHandler->mode = DNSHandler::Mode::hold;
  const Pkt q = packed(queryFor("example.org"));
  // 513 held queries, from ports 10000 to 10512.
  for (uint16_t i = 0; i < 513; ++i) feed(udp4("198.18.0.2", 53, q, uint16_t(10000 + i)));
  turn();
  EXPECT_EQ(dnsHandler->queries.size(), 512u);
  EXPECT_EQ(stats().DNSQueries, 512u);
  EXPECT_EQ(stats().QueueDrops, 1u);
  EXPECT_TRUE(dev->take().empty());
  // One answer frees a slot: the next query is served again.
  dnsHandler->releaseOne();
  turn();
  auto out = udpOut();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dst.toString(), "198.18.0.1:10000");
  // Port 20000 takes the freed slot without a new drop.
  feed(udp4("198.18.0.2", 53, q, 20000));
  turn();
  EXPECT_EQ(dnsHandler->queries.size(), 513u);
  EXPECT_EQ(stats().QueueDrops, 1u);
  // No turn follows: the drop is counted as the packet is fed, since all 512 slots are held again.
  feed(udp4("198.18.0.2", 53, q, 20001));
  EXPECT_EQ(stats().QueueDrops, 2u);
}

TEST_F(DnsStack, TheHandlersCallEndsAfterTenSeconds) {
  makeDNS();
  dnsHandler->mode = DNSHandler::Mode::hold;
  const Pkt q = packed(queryFor("example.org"));
  feed(udp4("198.18.0.2", 53, q));
  turn();
  ASSERT_EQ(dnsHandler->queries.size(), 1u);
  ASSERT_TRUE(dnsHandler->queries[0].deadline);
  // The manual clock has not moved, so the deadline is exactly now plus kDNSTimeout.
  EXPECT_EQ(*dnsHandler->queries[0].deadline, base::Clock::now() + kDNSTimeout);
  clock.advance(kDNSTimeout - 1ms);
  turn();
  EXPECT_EQ(dnsHandler->ended, 0);
  // At the deadline the held call fails with a deadline error, which is logged and answered with a
  // SERVFAIL.
  clock.advance(1ms);
  turn();
  EXPECT_EQ(dnsHandler->ended, 1);
  auto out = udpOut();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, *servfail(q));
  EXPECT_EQ(logged, (std::vector<std::string>{"tun: DNS 198.18.0.1:6000\u2192198.18.0.2:53: " +
                                              base::ErrDeadlineExceeded().message()}));
}

// A handler that answers only once the test lets it, blocking its thread until then.
class BlockingDNSHandler final : public RecordingHandler {
 public:
  // Atomic because the handler runs on a work loop thread while the test polls this count.
  std::atomic<int> entered{0};
  std::promise<void> go;

  base::Task<base::Result<std::vector<uint8_t>>> HandleDNS(base::Call, std::vector<uint8_t> q,
                                                           Meta) override {
    // Blocks the thread itself, not just the coroutine, for up to 10 seconds, so the stack keeps
    // moving only while the handler runs on another loop.
    ++entered;
    (void)gone_.wait_for(std::chrono::seconds(10));
    q[2] |= 0x80;
    co_return q;
  }

 private:
  // Built from go at construction; go is declared first, so it already exists by then.
  std::shared_future<void> gone_ = go.get_future().share();
};

TEST_F(DnsStack, AHandlerThatBlocksDoesNotDelayTheNextPacket) {
  base::Loops work(1);
  work.start();
  auto blocking = std::make_shared<BlockingDNSHandler>();
  Options o;
  o.handler = blocking;
  // Each handler call is given the work loop, off the thread that serves packets.
  o.workLoops = [&work] { return work.next(); };
  make(o);
  st->run();
  const Pkt q = packed(queryFor("slow.example"));
  dev->push(udp4("198.18.0.2", 53, q));
  dev->push(echo4("198.18.0.2"));
  turn();
  ASSERT_TRUE(testing::waitUntil([&] { return blocking->entered == 1; }));
  // The ping behind the query is answered while the query's handler still holds its thread.
  auto out = dev->take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parseOut(out[0]).ip.protocol, kProtoICMP);
  blocking->go.set_value();
  // Two packets have gone out: the echo reply, then the DNS answer.
  ASSERT_TRUE(testing::waitUntil([&] { return stats().PacketsOut == 2; }));
  auto answer = udpOut();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].dst.toString(), "198.18.0.1:6000");
  EXPECT_EQ(stats().QueueDrops, 0u);
}

TEST_F(DnsStack, NoAnswerDuringShutdown) {
  makeDNS();
  dnsHandler->mode = DNSHandler::Mode::hold;
  feed(udp4("198.18.0.2", 53, packed(queryFor("example.org"))));
  turn();
  // Shutdown while a query is held ends the call; the stack then neither answers nor logs.
  EXPECT_TRUE(runTask(io, st->shutdown()));
  turn();
  EXPECT_EQ(dnsHandler->ended, 1);
  EXPECT_TRUE(dev->take().empty());
  EXPECT_TRUE(logged.empty());
}

// DNS over TCP: connections the listener hands over for flows to port 53.
struct DnsTcp : DnsStack {
  void SetUp() override {
    makeDNS();
    st->run();
  }
  // The application's connection to 198.18.0.2:53 from port sport, as the kernel's listener
  // accepts it; the far end is the application's.
  base::StreamPtr connect(uint16_t sport) {
    // A SYN to the DNS address; the stack must write exactly one packet for it.
    dev->push(tcp4("198.18.0.2", 53, kTCPSyn, 1000, 0, 0, sport));
    turn();
    auto out = dev->take();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return nullptr;
    const Out syn = parseOut(out[0]);
    auto [near, far] = base::memoryPipe(io.get_executor());
    // The accepted stream names the written packet's source address and port as its peer. The
    // stack serves near; the test keeps far.
    lis4->give(std::make_shared<AcceptedStream>(
        near, syn.ip.src.toString() + ":" + std::to_string(syn.tcp.srcPort)));
    turn();
    return far;
  }
  // Prefixes m with its length as two bytes; a 65535-byte message gets ff ff.
  static Pkt framed(const Pkt& m) {
    Pkt f(2 + m.size());
    put16At(f, 0, static_cast<uint32_t>(m.size()));
    std::copy(m.begin(), m.end(), f.begin() + 2);
    return f;
  }
  base::Status send(const base::StreamPtr& s, const Pkt& bytes) {
    return runTask(io, s->writeAll(boost::asio::buffer(bytes)));
  }
  // Everything the far end reads until the connection ends.
  Pkt readToEnd(const base::StreamPtr& s) {
    // 70000 exceeds the largest frame, 65537 bytes.
    Pkt all, buf(70000);
    for (;;) {
      auto n = runTask(io, s->readSome(boost::asio::buffer(buf)));
      // Any failed read, end of stream included, returns what has been read so far.
      if (!n) return all;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  }
};

// The framing over a connection split at every byte and failing at every operation.
TEST_F(DnsStack, TcpFramingAtEverySplit) {
  makeDNS();
  // ProtocolScript works on strings, so bytes are carried as characters.
  auto text = [](const Pkt& p) { return std::string(p.begin(), p.end()); };
  auto answerOf = [](Pkt q) {
    q[2] |= 0x80;
    return q;
  };
  const Pkt a = packed(queryFor("a.example"));
  const Pkt b = packed(queryFor("b.example.org", dns::kTypeAAAA));
  Pkt lastAndEnd = DnsTcp::framed(b);
  // A zero-length frame right after b ends the session, which the script expects to succeed.
  lastAndEnd.insert(lastAndEnd.end(), {0, 0});
  testing::ProtocolScript script;
  script.send(text(DnsTcp::framed(a)))
      .expect(text(DnsTcp::framed(answerOf(a))))
      .send(text(lastAndEnd))
      .expect(text(DnsTcp::framed(answerOf(b))))
      .succeeds();
  Meta meta;
  meta.Network = "tcp";
  meta.Src = *base::parseAddrPort("198.18.0.1:5000");
  meta.Dst = *base::parseAddrPort("198.18.0.2:53");
  testing::checkProtocol(script, [s = st, meta](base::StreamPtr conn) -> base::Task<base::Status> {
    co_return co_await s->serveDNS(*conn, meta);
  });
}

TEST_F(DnsTcp, QueriesAreAnsweredInOrder) {
  auto app = connect(5000);
  ASSERT_TRUE(app);
  const Pkt a = packed(queryFor("a.example"));
  const Pkt b = packed(queryFor("b.example"));
  // Both frames arrive in one write, so the stack must split them and answer a before b.
  Pkt both = framed(a);
  const Pkt fb = framed(b);
  both.insert(both.end(), fb.begin(), fb.end());
  ASSERT_TRUE(send(app, both));
  turn();
  ASSERT_EQ(dnsHandler->queries.size(), 2u);
  EXPECT_EQ(dnsHandler->queries[0].bytes, a);
  EXPECT_EQ(dnsHandler->queries[1].bytes, b);
  EXPECT_EQ(dnsHandler->queries[0].meta.Network, "tcp");
  EXPECT_EQ(dnsHandler->queries[0].meta.Src.toString(), "198.18.0.1:5000");
  EXPECT_EQ(dnsHandler->queries[0].meta.Dst.toString(), "198.18.0.2:53");
  EXPECT_EQ(stats().DNSQueries, 2u);
  // A flow to port 53 on the DNS address goes to the DNS service, never to HandleTCP.
  EXPECT_TRUE(handler->tcp.empty());  // not handed to HandleTCP
  // A failure over TCP is a framed SERVFAIL; then the application closes with length 0.
  dnsHandler->mode = DNSHandler::Mode::fail;
  ASSERT_TRUE(send(app, framed(a)));
  ASSERT_TRUE(send(app, Pkt{0, 0}));
  Pkt wantA = a, wantB = b;
  wantA[2] |= 0x80;
  wantB[2] |= 0x80;
  // The SERVFAIL follows the two earlier answers; the zero-length frame then closes the
  // connection, which ends readToEnd.
  Pkt want = framed(wantA);
  for (const Pkt& m : {framed(wantB), framed(*servfail(a))})
    want.insert(want.end(), m.begin(), m.end());
  EXPECT_EQ(readToEnd(app), want);
  EXPECT_EQ(dnsHandler->queries.size(), 3u);
}

TEST_F(DnsTcp, ThirtySecondsOfSilenceClose) {
  auto app = connect(5000);
  ASSERT_TRUE(app);
  testing::Background<base::Result<size_t>> read(
      io.get_executor(), [](base::StreamPtr s) -> base::Task<base::Result<size_t>> {
        Pkt buf(16);
        co_return co_await s->readSome(boost::asio::buffer(buf));
      }(app));
  // Half a query does not move the deadline: one covers the length and the message.
  ASSERT_TRUE(send(app, Pkt{0, 40, 1, 2}));
  clock.advance(kDNSTCPReadTimeout - 1ms);
  turn();
  EXPECT_FALSE(read.done());
  clock.advance(1ms);
  turn();
  // At kDNSTCPReadTimeout the stack closes the connection, and the read fails.
  ASSERT_TRUE(read.done());
  EXPECT_FALSE(runTask(io, read.result()));
  EXPECT_TRUE(dnsHandler->queries.empty());
}

TEST_F(DnsTcp, AnAnswerOverTheFrameLimitCloses) {
  auto app = connect(5000);
  ASSERT_TRUE(app);
  // 65536 does not fit the 16-bit length, so the stack closes without writing anything.
  dnsHandler->answerSize = 65536;
  ASSERT_TRUE(send(app, framed(packed(queryFor("big.example")))));
  EXPECT_EQ(readToEnd(app), Pkt{});
  // One of 65535 bytes still goes out.
  auto app2 = connect(5001);
  ASSERT_TRUE(app2);
  dnsHandler->answerSize = 65535;
  ASSERT_TRUE(send(app2, framed(packed(queryFor("big.example")))));
  ASSERT_TRUE(send(app2, Pkt{0, 0}));
  const Pkt got = readToEnd(app2);
  // 2 length bytes plus 65535 answer bytes make 65537.
  ASSERT_EQ(got.size(), 65537u);
  EXPECT_EQ(Pkt(got.begin(), got.begin() + 2), (Pkt{0xff, 0xff}));
}

}  // namespace
}  // namespace orvo::proxy::tun
