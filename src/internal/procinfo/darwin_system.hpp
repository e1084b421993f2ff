// The macOS implementation of the seam. It reads the kernel through darwinKernel, a seam of
// its own holding the macOS calls one for one (the pcblist_n socket tables, the
// process-information system call and the process sysctl values), so that everything above those
// calls is built and tested on every platform with a kernel the test scripts. newDarwinSystem picks
// it on macOS over libprocKernel().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/procinfo/bundle.hpp"
#include "internal/procinfo/resolver.hpp"
#include "internal/procinfo/socktable.hpp"

namespace orvo::internal::procinfo {

// The process-information call's numbers and flavours the system uses.
inline constexpr int kProcInfoPidInfo = 2;     // information on one process
inline constexpr int kProcInfoFdInfo = 3;      // information on one descriptor
inline constexpr int kPidTBSDShortInfo = 13;   // proc_bsdshortinfo, 64 bytes
inline constexpr int kPidUniqIdentifier = 17;  // proc_uniqidentifierinfo, 56 bytes
inline constexpr int kPidPathInfo = 11;        // the executable's path
inline constexpr size_t kPidPathBytes = 4096;

// The sysctl values the process operations read: one process's kinfo_proc (the pid as the
// name's last element), every process's, and one process's argument area.
inline constexpr std::string_view kKernProcPid = "kern.proc.pid";
inline constexpr std::string_view kKernProcAll = "kern.proc.all";
inline constexpr std::string_view kKernProcArgs2 = "kern.procargs2";

// The sysctl that holds a protocol's socket table.
constexpr std::string_view pcblistName(proto p) {
  return p == kUDP ? "net.inet.udp.pcblist_n" : "net.inet.tcp.pcblist_n";
}

// The status of a zombie (SZOMB), in both process records.
inline constexpr uint32_t kSZomb = 5;
inline constexpr size_t kShortInfoBytes = 64;
inline constexpr size_t kUniqueIDBytes = 56;
inline constexpr size_t kKinfoBytes = 648;

// The macOS calls the system makes. Errors of the operating system keep their code (a
// refused table read is EPERM or EACCES, a process that is gone ESRCH). Implementations
// are called from any thread.
class darwinKernel {
 public:
  virtual ~darwinKernel() = default;
  // sysctl pcblistName(p): the reply, or the system error alone (the caller names the
  // sysctl).
  virtual base::Result<std::vector<uint8_t>> pcblist(proto p) = 0;
  // proc_listallpids: every live process.
  virtual base::Result<std::vector<int64_t>> pids() = 0;
  // proc_pidinfo(PROC_PIDLISTFDS): the descriptors of pid that are sockets.
  virtual base::Result<std::vector<int32_t>> socketFds(int64_t pid) = 0;
  // proc_pidfdinfo(PROC_PIDFDSOCKETINFO): the socket_fdinfo of one descriptor.
  virtual base::Result<std::vector<uint8_t>> socketInfo(int64_t pid, int32_t fd) = 0;
  // The process-information system call (number 336) with its six arguments: how many
  // bytes the kernel wrote into buf, or its errno. An empty buf fails with EINVAL without a
  // call.
  virtual base::Result<size_t> procInfo(int call, int64_t pid, int flavor, uint64_t arg,
                                        std::span<uint8_t> buf) = 0;
  // The whole value of a sysctl (kKernProcPid, kKernProcAll, kKernProcArgs2), with pid as
  // the name's last element when given; or its errno, the system error alone.
  virtual base::Result<std::vector<uint8_t>> sysctl(std::string_view name,
                                                    std::optional<int64_t> pid) = 0;
};

// This computer's kernel: the macOS calls themselves on macOS. Built elsewhere too, where
// every call fails with "procinfo: the macOS process calls are not available on <OS>".
std::shared_ptr<darwinKernel> libprocKernel();

// The records of the process operations, read field by field from their little-endian
// bytes (no layout of this computer's is assumed).

// The text up to the first zero byte; all of it when there is none.
std::string cString(std::span<const uint8_t> b);

// proc_bsdshortinfo (64 bytes): the pid it describes, its status and the basics (key and
// start left to the caller).
struct shortInfo {
  int64_t pid = 0;
  uint32_t status = 0;
  procBasic basic;
};
shortInfo parseShortInfo(std::span<const uint8_t, kShortInfoBytes> b);
// proc_uniqidentifierinfo (56 bytes): the process's unique id.
uint64_t parseUniqueID(std::span<const uint8_t, kUniqueIDBytes> b);

// One kinfo_proc (648 bytes): pid, parent, effective user, short name, and the start (also
// the key, in microseconds).
procBasic kinfoBasic(std::span<const uint8_t, kKinfoBytes> b);
// A kinfo_proc's status.
uint8_t kinfoStatus(std::span<const uint8_t, kKinfoBytes> b);

// The executable's path at the head of a "kern.procargs2" reply (after the 4-byte argument
// count); empty unless it is an absolute path.
std::string procArgsPathOf(std::span<const uint8_t> b);

class darwinSystem : public system {
 public:
  explicit darwinSystem(std::shared_ptr<darwinKernel> kernel);

  // The short BSD information and the unique id (the key); where the kernel refuses those,
  // the process's kinfo_proc (key from its start). A zombie, a negative pid or a process
  // the kernel does not know is not found.
  base::Result<procBasic> basic(int64_t pid) override;
  // The short BSD information alone (parent, user, name), with the key of kept; basic
  // where the kernel refuses it.
  base::Result<procBasic> refresh(const procBasic& kept) override;
  // The executable's path (the process-information call, else the argument area), its file
  // name, the start, and the app bundle holding it (resolveBundle over the bundle cache).
  procDetails details(const procBasic& b) override;
  // Every process of "kern.proc.all" but the zombies, with the unique id where the kernel
  // gives it.
  base::Result<std::vector<procBasic>> list() override;
  // The best entry of the pcblist_n tables (each socket with its last and effective
  // process and its user); once a table is refused, of the socket descriptors of every
  // process (proc_pidfdinfo), for good.
  base::Result<procinfo::owner> owner(const query& q) override;
  // The account of uid in the user database; empty when unknown.
  std::string userName(int64_t uid) override;

  // Whether a table was refused and the descriptor scan serves every lookup.
  bool fallbackOnly() const { return tables_.fallbackOnly(); }

 private:
  base::Result<std::vector<sockEntry>> table(proto p);
  base::Result<std::vector<sockEntry>> scanDescriptors();
  base::Result<procBasic> procInfoBasic(int64_t pid);
  base::Result<procBasic> kinfoBasicPID(int64_t pid);
  base::Time procStart(int64_t pid);
  std::string pidPath(int64_t pid);
  std::string procArgsPath(int64_t pid);

  std::shared_ptr<darwinKernel> kernel_;
  sockTables tables_;
  bundleCache bundles_;
};

}  // namespace orvo::internal::procinfo
