// Real peers for interop tests: a daemon started from the test on a free loopback port and
// stopped by its pid, and the checks around it (is the program installed, is the port up).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::testing {

// The program's path when it is installed (searched in PATH and the sbin folders), else
// nullopt.
std::optional<std::string> findProgram(const std::string& name);

// A program that tests start, and the Debian package that brings it: scripts/setup installs
// every one of these packages (scripts/test checks that its list holds them).
struct PeerProgram {
  std::string_view program;
  std::string_view package;
};
std::span<const PeerProgram> peerPrograms();

// Whether the environment variable name is set to something other than "0" or "false".
bool envFlag(const char* name);

// Whether the tests run in CI (CI set in the environment, other than "0" or "false"): a
// missing peer then fails its test instead of skipping it.
bool inCI();

// The path of a peer program a test needs. When it is not installed, the test is marked and
// nullopt comes back: in CI it fails, elsewhere it skips, both with "peer NAME is missing:
// add its package to scripts/setup". The caller returns (a fixture's SetUp too: the body
// then does not run). A name missing from peerPrograms() fails the test whatever the
// environment, so every peer has its package.
std::optional<std::string> requirePeer(const std::string& name);

// Marks the running test as requirePeer does for a missing program, for a peer that is not
// a program (a package's data files, a helper in a package's own folder).
void markPeerMissing(const std::string& name);

// In a test body or a fixture's SetUp: var is the path of the peer program, or the test
// ends as requirePeer says.
#define REQUIRE_PROGRAM(var, name)               \
  auto var = ::orvo::testing::requirePeer(name); \
  if (!var) return;

// The process's environment without the proxy settings of the machine (http_proxy,
// ALL_PROXY and the like, in any case), which would send a client such as curl elsewhere.
std::vector<std::string> envWithoutProxies();

// One run of curl: its exit status, what -w wrote, its error output and its process id.
struct CurlRun {
  int exit = -1;
  std::string written;
  std::string err;
  pid_t pid = -1;
};

// Runs curl with the arguments under envWithoutProxies(), quiet but for errors, for at most
// 60 s, its body written to out and its status code (-w) read back. before goes ahead of
// curl's path on the command line ("ip netns exec NS" runs it in a namespace, under the
// same process id).
CurlRun runCurl(const std::vector<std::string>& before, const std::vector<std::string>& args,
                const std::string& out);

// Runs a command (looked up on PATH) to its end, within 30 s; a failure fails the test.
void mustRun(const std::string& program, const std::vector<std::string>& args);

// A port that was free on 127.0.0.1 and ::1 a moment ago (probed with a bind and released).
uint16_t freeTcpPort();
uint16_t freeUdpPort();

// Whether this machine has the IPv6 loopback address (a machine with IPv6 turned off has
// not): a server a test reaches by "localhost" listens on ::1 too where it does.
bool hasIPv6Loopback();

// A daemon run in the foreground, its output in logPath. Stopped (SIGTERM, then SIGKILL
// after 5 s) and waited for when destroyed.
class Daemon {
 public:
  // Starts argv[0] (a path) with the arguments; nullopt when it could not be started.
  static std::optional<Daemon> start(std::vector<std::string> argv, const std::string& logPath);
  Daemon(Daemon&& o) noexcept : pid_(o.pid_), log_(std::move(o.log_)) { o.pid_ = -1; }
  Daemon& operator=(Daemon&&) = delete;
  Daemon(const Daemon&) = delete;
  ~Daemon() { stop(); }

  void stop();
  pid_t pid() const { return pid_; }
  // Whether it still runs.
  bool running() const;
  // The daemon's output so far (for a failure's message).
  std::string log() const;

 private:
  Daemon(pid_t pid, std::string log) : pid_(pid), log_(std::move(log)) {}
  mutable pid_t pid_;  // -1 once it was waited for
  std::string log_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port (or the daemon died, or
// 60 s passed): whether it is up.
bool waitTcp(uint16_t port, const Daemon& d);

// Starts a daemon with its output in logPath, adds it to `into` (which stops it when
// cleared) and waits for its TCP port; false, after a test failure saying why, when it
// could not start or did not come up.
bool startTcpDaemon(std::vector<Daemon>& into, std::vector<std::string> argv, uint16_t port,
                    const std::string& logPath);
// Waits until a UDP socket is bound on 127.0.0.1:port, read from /proc/net/udp.
bool waitUdp(uint16_t port, const Daemon& d);
// startTcpDaemon for a daemon that serves UDP: waits for its UDP port.
bool startUdpDaemon(std::vector<Daemon>& into, std::vector<std::string> argv, uint16_t port,
                    const std::string& logPath);

class TempDir;

// What a daemon serves on its port, and so what is waited for before it counts as up.
enum class Serves { tcp, udp, tcpAndUdp };

// Starts a daemon on a port that was free on 127.0.0.1 a moment ago (a UDP one when it
// serves only UDP, else a TCP one), its output in dir's name.out (name-2.out and so on when
// an earlier try or daemon of that name has that file): argvFor(port) writes its
// configuration for that port and gives its command line. A free port is only free until
// someone takes it: a daemon that lost its port to a test running beside this one is started
// again on another. Adds it to `into` (which stops it when cleared; Daemon::log reads its
// output); nullopt, after a test failure saying why, when it did not come up.
std::optional<uint16_t> startOnFreePort(
    std::vector<Daemon>& into, const TempDir& dir, std::string_view name, Serves serves,
    const std::function<std::vector<std::string>(uint16_t port)>& argvFor);

// dnsmasq's command line (program: its path) serving address:port (UDP and TCP) with
// nothing but the configuration lines given ("host-record=...", "cname=...", ...), in the
// foreground, dropping to nobody; its configuration and pid files in dir.
std::vector<std::string> dnsmasqArgs(const std::string& program, const TempDir& dir,
                                     const std::string& address, uint16_t port,
                                     const std::vector<std::string>& lines);
// dnsmasq on a free UDP port of 127.0.0.1, its files in dir, answering only its host
// records ("name,address" each), added to `into`. nullopt when it is not installed (the test
// marked by requirePeer), or (after a test failure) when it did not come up.
std::optional<uint16_t> startDnsmasq(std::vector<Daemon>& into, const TempDir& dir,
                                     const std::vector<std::string>& hostRecords);
// dante on a free TCP port of 127.0.0.1 without sign-in, its files in dir, passing the
// SOCKS commands given (dante's "command:" list) between loopback addresses; as above.
std::optional<uint16_t> startDante(std::vector<Daemon>& into, const TempDir& dir,
                                   std::string_view commands);

// How startDante's full form sets dante up.
struct DanteSetup {
  std::string commands;       // dante's "command:" list
  bool login = false;         // SOCKS5 sign-in with a system account's name and password
  std::string log = "error";  // what its rule logs: "connect error" adds a line per session
};
std::optional<uint16_t> startDante(std::vector<Daemon>& into, const TempDir& dir,
                                   const DanteSetup& setup);

// microsocks on a free TCP port of 127.0.0.1, with a sign-in when user is not empty, its
// output (a line per connection) in dir; as above.
std::optional<uint16_t> startMicrosocks(std::vector<Daemon>& into, const TempDir& dir,
                                        const std::string& user = "", const std::string& pass = "");

// Python's HTTP file server on a free TCP port of 127.0.0.1 and ::1 (where there is IPv6)
// serving the folder, its request log in dir (a line per request); as above. Each call
// starts another server.
std::optional<uint16_t> startFileServer(std::vector<Daemon>& into, const TempDir& dir,
                                        const std::string& folder);

}  // namespace orvo::testing
