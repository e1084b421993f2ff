// The Linux implementation of the seam: socket tables through sock_diag netlink (the
// /proc/net tables once sock_diag is refused), the owning process of a socket found from
// its inode among the descriptors of /proc/*/fd (those of the last owners found first),
// and processes from procfs.
// newPlatformSystem picks it on Linux. It builds everywhere (sock_diag itself only on
// Linux), so its parsers are tested on every platform.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "internal/procinfo/resolver.hpp"
#include "internal/procinfo/socktable.hpp"

namespace orvo::internal::procinfo {

// The search's state for a Linux TCP state (ESTABLISHED 1 ... NEW_SYN_RECV 12).
uint8_t linuxTcpState(uint8_t kernelState);

// Every TCP (kTCP) or UDP socket of IPv4 and IPv6, read through a SOCK_DIAG_BY_FAMILY dump.
// Fails with "procinfo: sock_diag tcp: <reason>" (the OS error kept).
base::Result<std::vector<sockEntry>> readSockDiag(proto p);

// Every socket of /proc/net/tcp, tcp6, udp and udp6 (a missing file is skipped).
base::Result<std::vector<sockEntry>> readProcNet();

// The sockets of one /proc/net table's text. dualWildcard: whether an IPv6 socket on ::
// also carries IPv4 (the table does not say; the system's default, bindv6only, does).
base::Result<std::vector<sockEntry>> parseProcNet(std::string_view text, proto p, bool v6,
                                                  bool dualWildcard);

// The pid of a process holding the socket with this inode ("socket:[inode]" among the
// links of /proc/*/fd); 0 when none does. The processes of first are searched before all
// others, in their order: a socket that several processes share goes to the first of them
// that holds it.
int64_t scanSocketOwner(uint64_t inode, std::span<const int64_t> first = {});

// What /proc/PID/stat says of a process.
struct procStat {
  int64_t pid = 0;
  std::string comm;
  char state = 0;  // 'R', 'S', 'Z' (zombie), ...
  int64_t ppid = 0;
  uint64_t startTicks = 0;  // clock ticks after boot
};
// The fields after the last ")" (the short name may hold any character, ")" too).
base::Result<procStat> parseProcStat(std::string_view text);
// The effective user id of the "Uid:" line of /proc/PID/status.
std::optional<int64_t> parseStatusUid(std::string_view text);

struct linuxOptions {
  // Reads one protocol's table; a refusal (EPERM, EACCES) turns to /proc/net for good.
  std::function<base::Result<std::vector<sockEntry>>(proto)> diag = readSockDiag;
};

class linuxSystem : public system {
 public:
  explicit linuxSystem(linuxOptions options = {});

  base::Result<procBasic> basic(int64_t pid) override;
  procDetails details(const procBasic& b) override;
  base::Result<std::vector<procBasic>> list() override;
  base::Result<procinfo::owner> owner(const query& q) override;
  std::string userName(int64_t uid) override;

  // Whether sock_diag was refused and /proc/net serves every lookup.
  bool fallbackOnly() const { return tables_.fallbackOnly(); }

 private:
  int64_t pidOfInode(uint64_t inode);

  sockTables tables_;
  int64_t bootMicros_ = 0;  // boot time, microseconds since 1970
  int64_t ticksPerSecond_ = 100;
  // The pids found for inodes, cleared whenever a new table is built.
  std::mutex pidMu_;
  uint64_t pidTables_ = 0;
  std::unordered_map<uint64_t, int64_t> pids_;
  // The owners of the last sockets found, latest first: an application that opens one
  // connection usually opens more, so its descriptors are searched before the rest of
  // /proc (a full search reads every descriptor of every process).
  static constexpr size_t kRecentOwners = 8;
  std::vector<int64_t> recentOwners_;
};

}  // namespace orvo::internal::procinfo
