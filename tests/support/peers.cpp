#include "support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>

#include "base/process.hpp"
#include "support/child_process.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace orvo::testing {

namespace {

using namespace std::chrono_literals;

// What binding a socket of type to port on ::1 fails with; 0 when it could be bound.
int ipv6LoopbackBindError(int type, uint16_t port) {
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  int err = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Whether no socket of type holds port on 127.0.0.1 or ::1 now (a machine without the IPv6
// loopback has nothing there to take it).
bool portFree(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free && ipv6LoopbackBindError(type, port) != EADDRINUSE;
}

// A port no socket of the types holds now on either loopback address, below the range the
// kernel hands out on its own (32768–60999 by default), so that no outgoing socket takes
// it by chance. It is only free until someone binds it: a daemon started on it is proven
// the test's own before it counts as up (startOnFreePorts).
uint16_t freePort(bool tcp, bool udp) {
  constexpr uint16_t kLow = 20000, kCount = 12000;
  static std::mutex mu;
  static std::mt19937 pick(
      static_cast<uint32_t>(::getpid()) * 2654435761u ^
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint16_t port;
    {
      std::lock_guard lock(mu);
      port = static_cast<uint16_t>(kLow + pick() % kCount);
    }
    if ((!tcp || portFree(SOCK_STREAM, port)) && (!udp || portFree(SOCK_DGRAM, port))) return port;
  }
  ADD_FAILURE() << "no free port between " << kLow << " and " << kLow + kCount;
  return 0;
}

}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return std::nullopt;
}

// Every program a test starts, with its package. Keep one entry a line, in this form:
// scripts/test reads the packages from here.
constexpr PeerProgram kPeerPrograms[] = {
    // peers-table-begin
    {"curl", "curl"},
    {"python3", "python3"},
    {"openssl", "openssl"},
    {"useradd", "passwd"},
    {"usermod", "passwd"},
    {"danted", "dante-server"},
    {"microsocks", "microsocks"},
    {"sshd", "openssh-server"},
    {"ssh", "openssh-client"},
    {"ssh-keygen", "openssh-client"},
    {"dnsmasq", "dnsmasq"},
    {"unbound", "unbound"},
    {"kdig", "knot-dnsutils"},
    {"dig", "bind9-dnsutils"},
    {"nginx", "nginx"},
    {"ss-server", "shadowsocks-libev"},
    {"trojan", "trojan"},
    {"tinyproxy", "tinyproxy"},
    {"squid", "squid"},
    {"ntlm_auth", "winbind"},
    {"winbindd", "winbind"},
    {"wbinfo", "winbind"},
    {"smbpasswd", "samba-common-bin"},
    {"dbus-run-session", "dbus"},
    {"dbus-daemon", "dbus"},
    {"dbus-send", "dbus"},
    {"gsettings", "libglib2.0-bin"},
    {"tcpdump", "tcpdump"},
    {"ping", "iputils-ping"},
    {"xmllint", "libxml2-utils"},
    // peers-table-end
};

std::span<const PeerProgram> peerPrograms() { return kPeerPrograms; }

bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  std::string_view s(v);
  return s != "0" && s != "false";
}

bool inCI() { return envFlag("CI"); }

// gtest's FAIL and GTEST_SKIP return from the function they are in: a void one.
void markPeerMissing(const std::string& name) {
  if (inCI()) FAIL() << "peer " << name << " is missing: add its package to scripts/setup";
  GTEST_SKIP() << "peer " << name << " is missing: add its package to scripts/setup";
}

namespace {

void markUnlisted(const std::string& name) {
  FAIL() << "peer " << name
         << " is not in the table of peer programs (tests/support/peers.cpp): add it with its "
            "package, and the package to scripts/setup";
}

}  // namespace

std::optional<std::string> requirePeer(const std::string& name) {
  bool listed = false;
  for (const auto& p : kPeerPrograms) listed = listed || p.program == name;
  if (!listed) {
    markUnlisted(name);
    return std::nullopt;
  }
  auto path = findProgram(name);
  if (!path) markPeerMissing(name);
  return path;
}

uint16_t freeTcpPort() { return freePort(true, false); }
uint16_t freeUdpPort() { return freePort(false, true); }

bool hasIPv6Loopback() { return ipv6LoopbackBindError(SOCK_STREAM, 0) == 0; }

std::optional<Daemon> Daemon::start(std::vector<std::string> argv, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  return Daemon(pid, logPath);
}

bool Daemon::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;  // gone and reaped: never signal the number again
  return false;
}

void Daemon::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!waitChildEnd(pid_, 5s) && errno == ETIMEDOUT) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string Daemon::log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string logOnceItHolds(const std::function<std::string()>& read,
                           const std::function<bool(const std::string&)>& done) {
  std::string log;
  (void)waitUntil([&] { return done(log = read()); });
  return log;
}

std::vector<std::string> envWithoutProxies() {
  std::vector<std::string> env;
  for (const std::string& e : base::processEnv()) {
    std::string name = e.substr(0, e.find('='));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (!name.ends_with("_proxy")) env.push_back(e);
  }
  return env;
}

CurlRun runCurl(const std::vector<std::string>& before, const std::vector<std::string>& args,
                const std::string& out) {
  std::vector<std::string> argv = before;
  argv.insert(argv.end(), {findProgram("curl").value_or("curl"), "-sS", "--max-time", "60", "-o",
                           out, "-w", "%{http_code}\n"});
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p(argv, envWithoutProxies());
  CurlRun run;
  run.pid = p.pid();
  p.closeInput();
  run.written = p.readLine().value_or("");
  run.exit = p.wait();
  run.err = p.errText();
  return run;
}

void mustRun(const std::string& program, const std::vector<std::string>& args) {
  auto r = base::runProcess(base::Call(), program, args,
                            {.env = base::processEnv(), .timeout = std::chrono::seconds(30)});
  ASSERT_FALSE(r.runErr) << program << ": " << r.runErr.message() << ": " << r.err;
}

namespace {

// The log file of one try: the first of name.out, name-2.out and so on that is not in dir
// yet, so that neither an earlier try nor another daemon of that name loses its output.
std::string freshLog(const TempDir& dir, std::string_view name) {
  for (int n = 1;; ++n) {
    std::string path =
        dir.file(std::string(name) + (n == 1 ? "" : "-" + std::to_string(n)) + ".out");
    if (::access(path.c_str(), F_OK) != 0) return path;
  }
}

std::vector<Proto> protocolsOf(Serves serves) {
  switch (serves) {
    case Serves::tcp: return {Proto::tcp};
    case Serves::udp: return {Proto::udp};
    case Serves::tcpAndUdp: break;
  }
  return {Proto::tcp, Proto::udp};
}

const char* protoName(Proto proto) { return proto == Proto::tcp ? "TCP" : "UDP"; }

// How a daemon's start on its ports ended.
struct StartEnd {
  enum How { up, collision, failed } how = failed;
  std::string why;  // for a collision or a failure
};

// Waits until d holds every one of its ports for what it serves there while no other
// process holds any of them (up), another process holds one (a collision, named), or d
// ended; one that ended saying "in use" lost a port to a socket that need not listen (a
// closed port held by a test) and is a collision too. A minute at most: on a loaded
// machine the start of a peer alone (the Python HTTPS server's imports) takes longer than
// 10 s, and waiting costs nothing once it is up.
StartEnd waitOwnPorts(const Daemon& d, const std::vector<uint16_t>& ports,
                      const std::vector<Serves>& serves) {
  StartEnd out;
  bool settled = waitUntil([&] {
    if (!d.running()) {
      std::string log = d.log();
      out = {log.find("in use") != std::string::npos ? StartEnd::collision : StartEnd::failed,
             "it ended: " + log};
      for (size_t i = 0; i < ports.size(); ++i) {
        for (Proto proto : protocolsOf(serves[i])) {
          out.why += fmt::format("; {} port {} is held by {}", protoName(proto), ports[i],
                                 describePortHolders(ports[i], proto));
        }
      }
      return true;
    }
    bool all = true;
    for (size_t i = 0; i < ports.size(); ++i) {
      for (Proto proto : protocolsOf(serves[i])) {
        PortHolders h = portHolders(d.pid(), ports[i], proto);
        if (!h.foreign.empty()) {
          out = {StartEnd::collision,
                 fmt::format("{} port {} is held by {}", protoName(proto), ports[i], h.foreign)};
          return true;
        }
        all = all && h.ours;
      }
    }
    if (all) out = {StartEnd::up, ""};
    return all;
  });
  if (!settled) out = {StartEnd::failed, "it did not take its ports within a minute: " + d.log()};
  return out;
}

}  // namespace

std::optional<std::vector<uint16_t>> startOnFreePorts(
    std::vector<Daemon>& into, const TempDir& dir, std::string_view name,
    const std::vector<Serves>& serves,
    const std::function<std::vector<std::string>(const std::vector<uint16_t>& ports)>& argvFor) {
  constexpr int kAttempts = 5;
  std::string tries;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::vector<uint16_t> ports;
    for (Serves s : serves) {
      uint16_t port = 0;
      do {
        port = freePort(s != Serves::udp, s != Serves::tcp);
        if (port == 0) return std::nullopt;
      } while (std::find(ports.begin(), ports.end(), port) != ports.end());
      ports.push_back(port);
    }
    const std::string log = freshLog(dir, name);
    std::vector<std::string> argv = argvFor(ports);
    auto d = Daemon::start(argv, log);
    if (!d) {
      ADD_FAILURE() << name << ": cannot start " << argv[0];
      return std::nullopt;
    }
    StartEnd end = waitOwnPorts(*d, ports, serves);
    if (end.how != StartEnd::up) d->stop();  // never left running on a port it does not own
    into.push_back(std::move(*d));
    if (end.how == StartEnd::up) return ports;
    tries += "\n  " + log + ": " + end.why;
    if (end.how == StartEnd::failed) break;
  }
  ADD_FAILURE() << name << " did not come up on ports of its own:" << tries;
  return std::nullopt;
}

std::optional<uint16_t> startOnFreePort(
    std::vector<Daemon>& into, const TempDir& dir, std::string_view name, Serves serves,
    const std::function<std::vector<std::string>(uint16_t port)>& argvFor) {
  auto ports = startOnFreePorts(into, dir, name, {serves},
                                [&](const std::vector<uint16_t>& p) { return argvFor(p[0]); });
  if (!ports) return std::nullopt;
  return ports->front();
}

namespace {

// The port of the first line "port N" in a server's output.
std::optional<uint16_t> toldPort(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    unsigned port = 0;
    char rest = 0;
    if (std::sscanf(line.c_str(), "port %u%c", &port, &rest) == 1 && port > 0 && port < 65536) {
      return static_cast<uint16_t>(port);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> startTellingPort(std::vector<Daemon>& into, const TempDir& dir,
                                         std::string_view name, std::vector<std::string> argv) {
  const std::string log = freshLog(dir, name);
  const std::string program = argv[0];
  auto d = Daemon::start(std::move(argv), log);
  if (!d) {
    ADD_FAILURE() << name << ": cannot start " << program;
    return std::nullopt;
  }
  std::optional<uint16_t> port;
  // The server's own start, within a minute as in waitOwnPorts.
  bool settled = waitUntil([&] { return (port = toldPort(d->log())) || !d->running(); });
  if (!port) {
    ADD_FAILURE() << log << ": " << name << " told no port "
                  << (settled ? "and ended: " : "within a minute: ") << d->log();
  }
  into.push_back(std::move(*d));
  return port;
}

std::vector<std::string> dnsmasqArgs(const std::string& program, const TempDir& dir,
                                     const std::string& address, uint16_t port,
                                     const std::vector<std::string>& lines) {
  std::string conf = "port=" + std::to_string(port) + "\nlisten-address=" + address +
                     "\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\nkeep-in-foreground\n"
                     "log-facility=-\npid-file=" +
                     dir.file("dnsmasq.pid") + "\nuser=nobody\ngroup=nogroup\n";
  for (const auto& l : lines) conf += l + "\n";
  return {program, "-C", dir.write("dnsmasq.conf", conf)};
}

std::optional<uint16_t> startDnsmasq(std::vector<Daemon>& into, const TempDir& dir,
                                     const std::vector<std::string>& hostRecords) {
  auto prog = requirePeer("dnsmasq");
  if (!prog) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& r : hostRecords) lines.push_back("host-record=" + r);
  return startOnFreePort(into, dir, "dnsmasq", Serves::udp, [&](uint16_t port) {
    return dnsmasqArgs(*prog, dir, "127.0.0.1", port, lines);
  });
}

std::optional<uint16_t> startDante(std::vector<Daemon>& into, const TempDir& dir,
                                   std::string_view commands) {
  DanteSetup setup;
  setup.commands = std::string(commands);
  return startDante(into, dir, setup);
}

std::optional<uint16_t> startDante(std::vector<Daemon>& into, const TempDir& dir,
                                   const DanteSetup& setup) {
  auto danted = requirePeer("danted");
  if (!danted) return std::nullopt;
  return startOnFreePort(into, dir, "danted", Serves::tcp, [&](uint16_t port) {
    std::string conf =
        dir.write("sockd.conf", "logoutput: " + dir.file("sockd.log") +
                                    "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                    "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " +
                                    (setup.login ? "username" : "none") +
                                    "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                    "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: " +
                                    setup.commands + "\n  log: " + setup.log + " }\n");
    return std::vector<std::string>{*danted, "-f", conf, "-p", dir.file("sockd.pid"), "-N", "1"};
  });
}

std::optional<uint16_t> startMicrosocks(std::vector<Daemon>& into, const TempDir& dir,
                                        const std::string& user, const std::string& pass) {
  auto microsocks = requirePeer("microsocks");
  if (!microsocks) return std::nullopt;
  return startOnFreePort(into, dir, "microsocks", Serves::tcp, [&](uint16_t port) {
    std::vector<std::string> argv = {*microsocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
    return argv;
  });
}

std::optional<uint16_t> startFileServer(std::vector<Daemon>& into, const TempDir& dir,
                                        const std::string& folder) {
  auto python = requirePeer("python3");
  if (!python) return std::nullopt;
  // http.server binds one address: the script serves the folder on one port of each
  // loopback address (the IPv4 one alone where there is no IPv6), so that a peer reaches it
  // by "localhost" whichever address it tries. The kernel picks the IPv4 one's port; when
  // a neighbour holds that port on ::1, it asks again. The handler logs each request (on
  // its error output, unbuffered under -u) when it starts the answer's head, before any of
  // the answer goes out.
  static constexpr const char* kServe = R"(import errno, functools, http.server, socket, sys, threading
folder = sys.argv[1]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
class IPv6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
for attempt in range(100):
    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)]
    port = servers[0].server_address[1]
    try:
        servers.append(IPv6Server(("::1", port), handler))
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            servers[0].server_close()
            continue
    break
else:
    sys.exit("no port free on both loopback addresses")
for s in servers:
    threading.Thread(target=s.serve_forever).start()
print("port %d" % port, flush=True)
)";
  return startTellingPort(into, dir, "files", {*python, "-u", "-c", kServe, folder});
}

}  // namespace orvo::testing
