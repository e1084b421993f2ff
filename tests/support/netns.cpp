/*
 * Checks whether namespace tests can run here, builds namespaces and veth pairs through "ip"
 * commands, and supplies a runner that wraps each command in "ip netns exec". Each Netns snapshots
 * the machine's own rules and filter before adding its namespace and compares them when destroyed.
 * NetnsPair builds two Netns and then runs its setup steps in order, skipping every step after the
 * first failure.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/text.hpp"
#include "support/peers.hpp"

namespace orvo::testing {

namespace {

// Whether the effective capability set holds CAP_NET_ADMIN (bit 12 of CapEff).
bool hasNetAdmin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("CapEff:")) continue;
    // substr(7) skips "CapEff:"; the rest is a hexadecimal mask.
    std::string hex(base::trimSpaceUnicode(std::string_view(line).substr(7)));
    // Example: a mask of hex 1000 shifts right by 12 to 1, giving true.
    return (std::strtoull(hex.c_str(), nullptr, 16) >> 12) & 1;
  }
  // A status file without a CapEff line counts as lacking the capability.
  return false;
}

// The output of a listing command of the machine's own network, or the failure's text.
std::string listing(const std::string& program, const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  auto r =
      base::runProcess(base::Call(), program, args, {.env = base::processEnv(), .timeout = 10s});
  // A failure becomes text in parentheses, so a snapshot and a later listing that fail the same
  // way compare equal.
  if (r.runErr) return "(" + r.runErr.message() + ": " + r.err + ")";
  return r.out;
}

const std::vector<std::vector<std::string>>& hostListings() {
  // One static list, so the constructor and changes() walk the same commands in the same order and
  // before_[i] belongs to commands[i].
  static const std::vector<std::vector<std::string>> commands = {
      {"ip", "rule"}, {"ip", "-6", "rule"}, {"iptables", "-S"}};
  return commands;
}

std::string firstAddr(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return "";
  std::string_view a = addrs.front();
  // An entry without '/' comes back whole, since find then gives npos.
  return std::string(a.substr(0, a.find('/')));
}

}  // namespace

std::string netnsUnavailable() {
  // Root is checked first, so a non-root process always reports root as the reason.
  if (::geteuid() != 0) return "network namespaces need root";
  if (!hasNetAdmin()) return "network namespaces need CAP_NET_ADMIN";
  return "";
}

std::string tunUnavailable() {
  if (auto why = netnsUnavailable(); !why.empty()) return why;
  // The device is opened only to prove that it can be, then closed at once.
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/net/tun does not open: " + std::string(std::strerror(errno));
  ::close(fd);
  return "";
}

bool netnsRequired() { return envFlag("ORVO_REQUIRE_NETNS"); }

// gtest's FAIL and GTEST_SKIP return from the function they are in: a void one.
void markNetnsMissing(const std::string& reason) {
  // FAIL returns from this function, so GTEST_SKIP is reached only when namespaces are not
  // required.
  if (netnsRequired()) FAIL() << reason << " (ORVO_REQUIRE_NETNS is set)";
  GTEST_SKIP() << reason;
}

HostNetworkCheck::HostNetworkCheck() {
  for (const auto& cmd : hostListings()) {
    before_.push_back(listing(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end())));
  }
}

std::string HostNetworkCheck::changes() const {
  std::string out;
  const auto& commands = hostListings();
  for (size_t i = 0; i < commands.size(); i++) {
    const auto& cmd = commands[i];
    std::string now = listing(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()));
    if (now == before_[i]) continue;
    out += base::commandLine(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end())) +
           " changed:\nbefore:\n" + before_[i] + "after:\n" + now;
  }
  return out;
}

Netns::Netns(std::string name) : name_(std::move(name)) {
  // Without root or the capability nothing is made, and the destructor then has neither a
  // namespace to delete nor a snapshot to check.
  if (error_ = netnsUnavailable(); !error_.empty()) return;
  host_ = std::make_unique<HostNetworkCheck>();
  // The free testing::ip runs "ip netns add" on the host; the member ip would put "-n name" first.
  if (auto e = testing::ip({"netns", "add", name_}); !e.empty()) {
    error_ = "cannot make the network namespace " + name_ + ": " + e;
    return;
  }
  // made_ is set as soon as the namespace exists, so it is deleted even when bringing loopback up
  // fails.
  made_ = true;
  if (auto e = ip({"link", "set", "lo", "up"}); !e.empty()) error_ = e;
}

Netns::~Netns() {
  if (made_) {
    if (auto e = testing::ip({"netns", "del", name_}); !e.empty()) ADD_FAILURE() << e;
  }
  if (host_) {
    if (auto changed = host_->changes(); !changed.empty()) {
      ADD_FAILURE() << "the test changed this machine's own network:\n" << changed;
    }
  }
}

std::string Netns::ip(std::vector<std::string> args) const {
  // Example: name "ns1" with {"link","set","lo","up"} runs "ip -n ns1 link set lo up"; an error is
  // prefixed with that whole command line.
  args.insert(args.begin(), {"-n", name_});
  std::string e = testing::ip(args);
  if (e.empty()) return e;
  return base::commandLine("ip", args) + ": " + e;
}

// Both names carry the pid, so test processes running side by side with the same tag get distinct
// namespaces; options_ is declared before app_ and peer_, so it is ready when they are named.
NetnsPair::NetnsPair(Options options)
    : options_(std::move(options)),
      app_(fmt::format("orvo-{}-app-{}", options_.tag, ::getpid())),
      peer_(fmt::format("orvo-{}-peer-{}", options_.tag, ::getpid())) {
  for (const Netns* ns : {&app_, &peer_}) {
    // The first error wins: peer_'s is kept only when app_ had none.
    if (error_.empty()) error_ = ns->error();
  }
  if (!error_.empty()) return;
  // Each step runs only while error_ is empty, so only the first failing ip command is reported.
  auto step = [&](const Netns& ns, std::vector<std::string> args) {
    if (error_.empty()) error_ = ns.ip(std::move(args));
  };
  // The pair is made in app with its other end moved straight into peer, so neither end appears in
  // the machine's own namespace.
  step(app_, {"link", "add", appVeth(), "type", "veth", "peer", "name", peerVeth(), "netns",
              peer_.name()});
  for (const auto& a : options_.appAddrs) step(app_, {"addr", "add", a, "dev", appVeth()});
  for (const auto& a : options_.peerAddrs) step(peer_, {"addr", "add", a, "dev", peerVeth()});
  step(app_, {"link", "set", appVeth(), "up"});
  step(peer_, {"link", "set", peerVeth(), "up"});
  if (options_.defaultRoutes) {
    step(app_, {"route", "add", "default", "via", peerAddr(), "dev", appVeth()});
    step(peer_, {"route", "add", "default", "via", appAddr(), "dev", peerVeth()});
  }
}

std::string NetnsPair::appAddr() const { return firstAddr(options_.appAddrs); }
std::string NetnsPair::peerAddr() const { return firstAddr(options_.peerAddrs); }

namespace {

class nsRunner final : public base::Runner {
 public:
  nsRunner(std::string ns, base::RunPolicy policy)
      : ns_(std::move(ns)), policy_(std::move(policy)) {}

  base::RunOutput Run(const base::Call& call, const std::string& program,
                      const std::vector<std::string>& args) override {
    // Example: "iptables" with {"-S"} runs "ip netns exec <ns> iptables -S", while answer still
    // names argvOf("iptables", {"-S"}).
    std::vector<std::string> inside = {"netns", "exec", ns_, program};
    inside.insert(inside.end(), args.begin(), args.end());
    base::ProcessOptions options;
    // The policy supplies the environment and the timeout, which then bound the whole "ip netns
    // exec" process.
    options.env = policy_.commandEnv(base::processEnv());
    options.timeout = policy_.timeout;
    return policy_.answer(base::argvOf(program, args),
                          base::runProcess(call, "ip", inside, options));
  }

 private:
  std::string ns_;
  base::RunPolicy policy_;
};

}  // namespace

std::shared_ptr<base::Runner> netnsRunner(std::string ns, base::RunPolicy policy) {
  return std::make_shared<nsRunner>(std::move(ns), std::move(policy));
}

}  // namespace orvo::testing
