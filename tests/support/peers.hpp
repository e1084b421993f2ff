// Real peers for interop tests: a daemon started from the test on a free loopback port,
// proven to hold that port itself before it counts as up, and stopped by its pid; and the
// checks around it (is the program installed).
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

#include "support/ports.hpp"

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

// A port of 20000–31999 that no socket held on 127.0.0.1 and ::1 a moment ago (probed with
// a bind and released), below the kernel's own range, which anyone's outgoing socket may
// take. Only free until someone binds it: a daemon started on it is proven the test's own
// before use (startOnFreePorts), and a port that must refuse is a ClosedPort (ports.hpp).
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

// A peer's log (as read() gives it) once done holds for it, or as it is after a minute: a
// peer notes a connection when it gets to it, which may be after the client had its answer
// (nginx's access log, dante's lines), so a test waits for the lines it counts rather than
// reading the log once.
std::string logOnceItHolds(const std::function<std::string()>& read,
                           const std::function<bool(const std::string&)>& done);

class TempDir;

// What a daemon serves on its port, and so what is waited for before it counts as up.
enum class Serves { tcp, udp, tcpAndUdp };

// Starts a daemon on ports that were free a moment ago, one for each entry of serves (TCP
// and UDP both free for tcpAndUdp), its output in dir's name.out (name-2.out and so on when
// an earlier try or daemon of that name has that file): argvFor(ports) writes its
// configuration for those ports and gives its command line. It is up once it holds every
// port for what it serves there (TCP listening, UDP bound), seen in the socket tables of
// its network namespace and its descriptors (ports.hpp), not by a connection that anyone's
// listener would accept. A port another process holds is a collision (so is a daemon that
// ended saying "in use"): that daemon is stopped and another is started on other ports, a
// few times. Adds it to `into` (which stops it when cleared; Daemon::log reads its output);
// nullopt, after a test failure naming each try's ports and their holders, when it did not
// come up.
std::optional<std::vector<uint16_t>> startOnFreePorts(
    std::vector<Daemon>& into, const TempDir& dir, std::string_view name,
    const std::vector<Serves>& serves,
    const std::function<std::vector<std::string>(const std::vector<uint16_t>& ports)>& argvFor);
// The same for a daemon on one port.
std::optional<uint16_t> startOnFreePort(
    std::vector<Daemon>& into, const TempDir& dir, std::string_view name, Serves serves,
    const std::function<std::vector<std::string>(uint16_t port)>& argvFor);

// Starts a server of the tests' own that binds port 0 itself and writes "port N" on a line
// of its output once it serves there (the kernel's pick, so no other process can hold it),
// its output in dir's name.out as above; adds it to `into`. Its port, or nullopt after a
// test failure with its output when it ended or told none within a minute.
std::optional<uint16_t> startTellingPort(std::vector<Daemon>& into, const TempDir& dir,
                                         std::string_view name, std::vector<std::string> argv);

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

// Python's HTTP file server on a port of 127.0.0.1 and ::1 (where there is IPv6) of its
// own choosing (startTellingPort) serving the folder, its request log in dir (a line per
// request, written before the answer goes); as above. Each call starts another server.
std::optional<uint16_t> startFileServer(std::vector<Daemon>& into, const TempDir& dir,
                                        const std::string& folder);

}  // namespace orvo::testing
