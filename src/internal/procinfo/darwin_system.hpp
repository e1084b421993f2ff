// The macOS implementation of the seam. It reads the kernel through darwinKernel, a seam of
// its own holding the macOS calls one for one (the pcblist_n socket tables, libproc's
// process calls, the bundle and account lookups), so that everything above those calls is
// built and tested on every platform with a kernel the test scripts. newDarwinSystem picks
// it on macOS over libprocKernel().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/procinfo/resolver.hpp"
#include "internal/procinfo/socktable.hpp"

namespace orvo::internal::procinfo {

// The fields of one process's proc_bsdinfo (proc_pidinfo with PROC_PIDTBSDINFO) that the
// system reads.
struct bsdInfo {
  int64_t pid = 0;
  int64_t ppid = 0;
  int64_t uid = 0;        // pbi_uid: the effective user
  uint32_t status = 0;    // pbi_status: kSZomb for a process that has ended
  int64_t startSec = 0;   // pbi_start_tvsec
  int64_t startUsec = 0;  // pbi_start_tvusec
  std::string comm;       // pbi_comm: the kernel's short name
};

// pbi_status of a zombie (SZOMB).
inline constexpr uint32_t kSZomb = 5;

// The macOS calls the system makes. Errors of the operating system keep their code (a
// refused table read is EPERM or EACCES); a process that does not exist is an error over
// ErrNotFound. Implementations are called from any thread.
class darwinKernel {
 public:
  virtual ~darwinKernel() = default;
  // sysctl "net.inet.tcp.pcblist_n" (kTCP) or "net.inet.udp.pcblist_n" (kUDP): the reply.
  virtual base::Result<std::vector<uint8_t>> pcblist(proto p) = 0;
  // proc_listallpids: every live process.
  virtual base::Result<std::vector<int64_t>> pids() = 0;
  // proc_pidinfo(PROC_PIDTBSDINFO).
  virtual base::Result<bsdInfo> bsd(int64_t pid) = 0;
  // proc_pidpath: the executable's path; empty when it cannot be read.
  virtual std::string path(int64_t pid) = 0;
  // proc_pidinfo(PROC_PIDLISTFDS): the descriptors of pid that are sockets.
  virtual base::Result<std::vector<int32_t>> socketFds(int64_t pid) = 0;
  // proc_pidfdinfo(PROC_PIDFDSOCKETINFO): the socket_fdinfo of one descriptor.
  virtual base::Result<std::vector<uint8_t>> socketInfo(int64_t pid, int32_t fd) = 0;
  // The identifier of the app bundle at appPath (its Info.plist's CFBundleIdentifier);
  // empty when it has none.
  virtual std::string bundleIdentifier(const std::string& appPath) = 0;
  // The account name of uid; empty when unknown.
  virtual std::string userName(int64_t uid) = 0;
};

// This computer's kernel: the macOS calls themselves on macOS. Built elsewhere too, where
// every call fails with "procinfo: the macOS process calls are not available on <OS>".
std::shared_ptr<darwinKernel> libprocKernel();

// The outermost ".app" folder on the executable's path ("/Applications/A.app/Contents/
// Helpers/B.app/Contents/MacOS/b" gives "/Applications/A.app"); empty when there is none.
std::string outermostApp(const std::string& path);

class darwinSystem : public system {
 public:
  explicit darwinSystem(std::shared_ptr<darwinKernel> kernel);

  // From proc_bsdinfo: a zombie, a pid out of range or a process the kernel does not know
  // is not found; the start is pbi_start (microseconds), which also tells incarnations
  // apart.
  base::Result<procBasic> basic(int64_t pid) override;
  // The executable's path and file name, the outermost app folder holding it (else the
  // path) and that app's bundle identifier.
  procDetails details(const procBasic& b) override;
  // Every pid the kernel lists whose basics can be read.
  base::Result<std::vector<procBasic>> list() override;
  // The best entry of the pcblist_n tables (each socket with its last and effective
  // process and its user); once a table is refused, of the socket descriptors of every
  // process (proc_pidfdinfo), for good.
  base::Result<procinfo::owner> owner(const query& q) override;
  std::string userName(int64_t uid) override;

  // Whether a table was refused and the descriptor scan serves every lookup.
  bool fallbackOnly() const { return tables_.fallbackOnly(); }

 private:
  base::Result<std::vector<sockEntry>> table(proto p);
  base::Result<std::vector<sockEntry>> scanDescriptors();

  std::shared_ptr<darwinKernel> kernel_;
  sockTables tables_;
};

}  // namespace orvo::internal::procinfo
