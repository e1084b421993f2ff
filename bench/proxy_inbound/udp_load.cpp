// udp_load: DNS queries at a paced rate, one per datagram, straight to a DNS server or
// through a SOCKS5 UDP association, counting the answers; and a small DNS responder to
// send them to. run_udp.sh drives both beside local_port_bench.
//   udp_load --serve 127.0.0.1:0
//       answers every A query with 127.0.0.1 (TTL 0) until SIGINT or SIGTERM; prints the
//       address it listens on.
//   udp_load --dns HOST:PORT [--socks HOST:PORT] --rate N --seconds S [--drain-ms MS]
//       sends N queries a second for S seconds, each with a name of its own
//       ("q<sequence in hex>.bench.test."), its ID the sequence's low 16 bits, then waits
//       MS milliseconds (default 1000) for the last answers and prints one JSON line: sent,
//       answered, lost, the achieved rate, latency percentiles, and the receive-buffer
//       drops of every UDP socket during the run (/proc/net/udp and udp6), by port: the
//       client's, the relay's, the DNS server's, others by number (the relay's sockets
//       towards the server).
// Everything is IPv4. The client's own socket gets a 4 MiB receive buffer so that losses
// are not its own; its drops are reported apart ("client").
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleepUntil(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "udp_load: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

std::optional<sockaddr_in> parseV4(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::string host(text.substr(0, colon));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (port < 0 || port > 65535) return std::nullopt;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

uint16_t portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) die("getsockname");
  return ntohs(sa.sin_port);
}

int udpSocket(const sockaddr_in& bindTo, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // As root the size is not capped by net.core.rmem_max.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    die("SO_RCVBUF");
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof bindTo) != 0) die("bind");
  return fd;
}

// ---------------------------------------------------------------------------------------
// The responder

volatile std::sig_atomic_t stopServing = 0;

int serve(const sockaddr_in& at) {
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopServing = 1; };
  sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: the blocked receive returns
  sigaction(SIGTERM, &sa, nullptr);
  int fd = udpSocket(at, 4 << 20);
  fmt::print("127.0.0.1:{}\n", portOf(fd));
  std::fflush(stdout);
  constexpr size_t kBatch = 64;
  constexpr size_t kMax = 512;
  std::vector<std::array<uint8_t, kMax + 16>> bufs(kBatch);
  std::array<sockaddr_in, kBatch> from{};
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  while (!stopServing) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), kMax};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("recvmmsg");
    }
    int out = 0;
    for (int i = 0; i < n; ++i) {
      uint8_t* q = bufs[i].data();
      size_t len = msgs[i].msg_len;
      // A query with one question and nothing else: answer it with one A record.
      if (len < 17 || len > kMax || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1) continue;
      q[2] = 0x81;  // QR, RD
      q[3] = 0x80;  // RA, NOERROR
      q[7] = 1;     // ANCOUNT
      q[8] = q[9] = q[10] = q[11] = 0;
      static constexpr uint8_t kAnswer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
      std::memcpy(q + len, kAnswer, sizeof kAnswer);
      iov[i].iov_len = len + sizeof kAnswer;
      if (out != i) {
        std::swap(bufs[out], bufs[i]);
        from[out] = from[i];
        iov[out].iov_len = iov[i].iov_len;
      }
      msgs[out].msg_hdr.msg_namelen = sizeof from[out];
      ++out;
    }
    for (int sent = 0; sent < out;) {
      int m = sendmmsg(fd, msgs.data() + sent, out - sent, 0);
      if (m < 0) {
        if (errno == EINTR) continue;
        break;  // lost like any datagram
      }
      sent += m;
    }
  }
  close(fd);
  return 0;
}

// ---------------------------------------------------------------------------------------
// The load

// Receive-buffer drops of every UDP socket, IPv4 and IPv6 (a dual-stack socket is listed
// under udp6), by local port (/proc/net/udp, /proc/net/udp6).
std::map<uint16_t, uint64_t> udpDrops() {
  std::map<uint16_t, uint64_t> drops;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, field;
      fields >> sl >> local;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      auto port = static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
      std::string last;
      while (fields >> field) last = field;
      drops[port] += std::strtoull(last.c_str(), nullptr, 10);
    }
  }
  return drops;
}

void writeAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w <= 0) die("write to the SOCKS5 server");
    b += w;
    n -= static_cast<size_t>(w);
  }
}

void readAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) die("read from the SOCKS5 server");
    b += r;
    n -= static_cast<size_t>(r);
  }
}

// Opens an association for the client socket's address; returns the TCP connection (the
// association lasts while it is open) and the relay address.
std::pair<int, sockaddr_in> associate(const sockaddr_in& server, uint16_t clientPort) {
  int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (t < 0) die("socket");
  if (connect(t, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    die("connect to the SOCKS5 server");
  }
  const uint8_t hello[] = {5, 1, 0};
  writeAll(t, hello, sizeof hello);
  uint8_t choice[2];
  readAll(t, choice, 2);
  if (choice[0] != 5 || choice[1] != 0) {
    fmt::print(stderr, "udp_load: the SOCKS5 server wants a method other than none\n");
    std::exit(1);
  }
  uint8_t req[10] = {5,
                     3,
                     0,
                     1,
                     127,
                     0,
                     0,
                     1,
                     static_cast<uint8_t>(clientPort >> 8),
                     static_cast<uint8_t>(clientPort & 0xff)};
  writeAll(t, req, sizeof req);
  uint8_t rep[10];
  readAll(t, rep, 4);
  if (rep[1] != 0 || rep[3] != 1) {
    fmt::print(stderr, "udp_load: UDP ASSOCIATE failed: reply {} address type {}\n", rep[1],
               rep[3]);
    std::exit(1);
  }
  readAll(t, rep + 4, 6);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  std::memcpy(&relay.sin_addr, rep + 4, 4);
  std::memcpy(&relay.sin_port, rep + 8, 2);
  return {t, relay};
}

constexpr size_t kNameDigits = 8;

// The query for sequence number seq: header, "q%08x.bench.test.", A, IN.
size_t packQuery(uint8_t* p, uint32_t seq) {
  uint8_t* b = p;
  *b++ = static_cast<uint8_t>(seq >> 8);
  *b++ = static_cast<uint8_t>(seq);
  const uint8_t head[] = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::memcpy(b, head, sizeof head);
  b += sizeof head;
  *b++ = 1 + kNameDigits;
  *b++ = 'q';
  fmt::format_to(reinterpret_cast<char*>(b), "{:08x}", seq);
  b += kNameDigits;
  const uint8_t tail[] = {5, 'b', 'e', 'n', 'c', 'h', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  std::memcpy(b, tail, sizeof tail);
  b += sizeof tail;
  return static_cast<size_t>(b - p);
}

// The sequence number of an answer, or none when it is not an answer to one of ours.
std::optional<uint32_t> answerSeq(const uint8_t* p, size_t n) {
  if (n < 12 + 2 + kNameDigits || (p[2] & 0x80) == 0 || p[12] != 1 + kNameDigits || p[13] != 'q') {
    return std::nullopt;
  }
  uint32_t seq = 0;
  for (size_t i = 0; i < kNameDigits; ++i) {
    char c = static_cast<char>(p[14 + i]);
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    seq = seq << 4 | static_cast<uint32_t>(v);
  }
  if (p[0] != static_cast<uint8_t>(seq >> 8) || p[1] != static_cast<uint8_t>(seq)) {
    return std::nullopt;
  }
  return seq;
}

double percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

struct LoadArgs {
  sockaddr_in dns{};
  std::optional<sockaddr_in> socks;
  double rate = 20000;
  double seconds = 10;
  int drainMs = 1000;
};

int load(const LoadArgs& a) {
  auto total = static_cast<uint32_t>(a.rate * a.seconds);
  if (total == 0) {
    fmt::print(stderr, "udp_load: nothing to send\n");
    return 2;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int u = udpSocket(local, 4 << 20);
  uint16_t clientPort = portOf(u);

  int tcp = -1;
  sockaddr_in peer = a.dns;
  std::vector<uint8_t> head;  // the SOCKS5 UDP header naming the DNS server
  if (a.socks) {
    auto [t, relay] = associate(*a.socks, clientPort);
    tcp = t;
    peer = relay;
    head = {0, 0, 0, 1};
    head.resize(10);
    std::memcpy(head.data() + 4, &a.dns.sin_addr, 4);
    std::memcpy(head.data() + 8, &a.dns.sin_port, 2);
  }
  // Connected: only the peer's datagrams are read.
  if (connect(u, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) die("connect");
  uint16_t relayPort = a.socks ? ntohs(peer.sin_port) : 0;

  std::vector<std::atomic<int64_t>> sentAt(total);
  std::vector<std::atomic<int64_t>> latency(total);  // 0: no answer yet
  for (uint32_t i = 0; i < total; ++i) {
    sentAt[i].store(0, std::memory_order_relaxed);
    latency[i].store(0, std::memory_order_relaxed);
  }
  std::atomic<bool> stop{false};
  uint64_t duplicates = 0, foreign = 0;

  auto before = udpDrops();
  std::thread receiver([&] {
    timeval tv{0, 100'000};
    setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<uint8_t, 2048> buf{};
    while (!stop.load(std::memory_order_relaxed)) {
      ssize_t n = recv(u, buf.data(), buf.size(), 0);
      int64_t t = nowNs();
      if (n <= 0) continue;
      const uint8_t* p = buf.data();
      auto len = static_cast<size_t>(n);
      if (!head.empty()) {
        // Behind the header that names the sender: expect the DNS server as an IPv4 sender.
        if (len < head.size() || std::memcmp(p, head.data(), head.size()) != 0) {
          ++foreign;
          continue;
        }
        p += head.size();
        len -= head.size();
      }
      auto seq = answerSeq(p, len);
      if (!seq || *seq >= total) {
        ++foreign;
        continue;
      }
      int64_t s = sentAt[*seq].load(std::memory_order_acquire);
      int64_t expected = 0;
      if (s == 0 || !latency[*seq].compare_exchange_strong(expected, std::max<int64_t>(t - s, 1))) {
        ++duplicates;
      }
    }
  });

  // Paced: each wake-up sends every query whose time has come.
  std::array<uint8_t, 128> dgram{};
  std::copy(head.begin(), head.end(), dgram.begin());
  uint64_t sendErrors = 0;
  const double interval = 1e9 / a.rate;
  const int64_t start = nowNs();
  uint32_t next = 0;
  while (next < total) {
    int64_t due = start + static_cast<int64_t>(interval * next);
    if (nowNs() < due) sleepUntil(due);
    int64_t now = nowNs();
    while (next < total && start + static_cast<int64_t>(interval * next) <= now) {
      size_t n = head.size() + packQuery(dgram.data() + head.size(), next);
      sentAt[next].store(nowNs(), std::memory_order_release);
      if (send(u, dgram.data(), n, 0) != static_cast<ssize_t>(n)) ++sendErrors;
      ++next;
    }
  }
  const int64_t sendEnd = nowNs();
  usleep(static_cast<useconds_t>(a.drainMs) * 1000);
  stop = true;
  receiver.join();
  auto after = udpDrops();
  if (tcp >= 0) close(tcp);
  close(u);

  std::vector<int64_t> lat;
  lat.reserve(total);
  for (uint32_t i = 0; i < total; ++i) {
    if (int64_t l = latency[i].load(std::memory_order_relaxed); l > 0) lat.push_back(l);
  }
  const uint64_t answered = lat.size();
  // Achieved: sent over the sending time (one interval for the last datagram).
  const double sendSeconds = static_cast<double>(sendEnd - start) / 1e9 + interval / 1e9;
  std::string drops;
  for (const auto& [port, n] : after) {
    uint64_t was = before.count(port) ? before.at(port) : 0;
    if (n <= was) continue;
    std::string name = port == clientPort              ? "client"
                       : port == relayPort             ? "relay"
                       : port == ntohs(a.dns.sin_port) ? "dns"
                                                       : fmt::format("port {}", port);
    drops += fmt::format("{}\"{}\": {}", drops.empty() ? "" : ", ", name, n - was);
  }
  double maxUs =
      lat.empty() ? 0 : static_cast<double>(*std::max_element(lat.begin(), lat.end())) / 1000.0;
  fmt::print(
      "{{\"through\": \"{}\", \"rate\": {:.0f}, \"seconds\": {:.1f}, \"sent\": {}, \"answered\": "
      "{}, \"lost\": {}, \"achieved_rate\": {:.0f}, \"p50_us\": {:.1f}, \"p99_us\": {:.1f}, "
      "\"p999_us\": {:.1f}, \"max_us\": {:.1f}, \"send_errors\": {}, \"duplicates\": {}, "
      "\"foreign\": {}, \"drops\": {{{}}}}}\n",
      a.socks ? "socks5" : "direct", a.rate, a.seconds, total, answered, total - answered,
      static_cast<double>(total) / sendSeconds, percentile(lat, 0.50), percentile(lat, 0.99),
      percentile(lat, 0.999), maxUs, sendErrors, duplicates, foreign, drops);
  return 0;
}

int usage() {
  fmt::print(stderr,
             "usage: udp_load --serve HOST:PORT\n"
             "       udp_load --dns HOST:PORT [--socks HOST:PORT] --rate N --seconds S "
             "[--drain-ms MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  LoadArgs a;
  std::optional<sockaddr_in> serveAt;
  bool haveDns = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string_view value = argv[i + 1];
    if (flag == "--serve" || flag == "--dns" || flag == "--socks") {
      auto sa = parseV4(value);
      if (!sa) return usage();
      if (flag == "--serve") {
        serveAt = *sa;
      } else if (flag == "--socks") {
        a.socks = *sa;
      } else {
        a.dns = *sa;
        haveDns = true;
      }
    } else if (flag == "--rate") {
      a.rate = std::atof(argv[i + 1]);
    } else if (flag == "--seconds") {
      a.seconds = std::atof(argv[i + 1]);
    } else if (flag == "--drain-ms") {
      a.drainMs = std::atoi(argv[i + 1]);
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0) return usage();
  if (serveAt) return serve(*serveAt);
  if (!haveDns || a.rate <= 0 || a.seconds <= 0 || a.seconds > 600) return usage();
  return load(a);
}
