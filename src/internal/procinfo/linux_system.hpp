// The Linux implementation of the seam: the socket of a query with both endpoints asked of
// the kernel alone (one sock_diag request, however many sockets there are), else
// socket tables through sock_diag netlink (the /proc/net tables once sock_diag is
// refused), the owning process of a socket found from its inode among the descriptors of
// /proc/*/fd (those of the last owners found first), and processes from procfs.
// newPlatformSystem picks it on Linux. It builds everywhere (sock_diag itself only on
// Linux), so its parsers are tested on every platform.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "internal/procinfo/bundle.hpp"
#include "internal/procinfo/resolver.hpp"
#include "internal/procinfo/socktable.hpp"

namespace orvo::internal::procinfo {

// The search's state for a Linux TCP state (ESTABLISHED 1 ... NEW_SYN_RECV 12).
uint8_t linuxTcpState(uint8_t kernelState);

// Every TCP (kTCP) or UDP socket of IPv4 and IPv6, read through a SOCK_DIAG_BY_FAMILY dump.
// Fails with "procinfo: sock_diag tcp: <reason>" (the OS error kept).
base::Result<std::vector<sockEntry>> readSockDiag(proto p);

// The entry of one sock_diag message's payload (an inet_diag_msg, then its attributes, as
// the kernel lays them out); none when it is too short or of another address family.
std::optional<sockEntry> parseInetDiagMsg(std::span<const uint8_t> payload, proto p);

// ---- One socket by its endpoints

// Whether q names one TCP connection or UDP flow by both of its endpoints (neither side a
// wildcard, both of one address family), so that the kernel can be asked for its socket
// alone.
bool exactQuery(const query& q);
// Whether e, the kernel's answer to such a q, is the answer the table search would give
// whatever else the table holds. TCP: the socket of q's very endpoints (no other entry
// scores as high; the kernel keeps one connection per pair of endpoints), not a listener.
// UDP: any socket the search could give for q, since the kernel picks the socket that would
// receive a datagram of the flow's far end by the search's own order (a socket connected to
// that end over an unconnected one, the exact local address over a wildcard, IPv4 over
// dual-stack IPv6); only sockets of equal weight (a SO_REUSEPORT group) may be told apart
// otherwise, the kernel choosing by the flow's hash where the table takes the first.
bool exactAnswer(const query& q, const sockEntry& e);

// The netlink request (SOCK_DIAG_BY_FAMILY without NLM_F_DUMP, the exact socket id, no
// cookie) that asks for the socket of an exact query, numbered seq; none for any other q.
// For UDP the kernel reads the id as a datagram's: the far end in the source fields.
std::optional<std::vector<uint8_t>> sockDiagRequest(const query& q, uint32_t seq);
// The kernel's answer to request seq: the socket, none when the kernel has no such
// socket (ENOENT), else "procinfo: sock_diag tcp: <reason>" (an error reply with its OS
// error, or a malformed reply).
base::Result<std::optional<sockEntry>> parseSockDiagReply(std::span<const uint8_t> reply, proto p,
                                                          uint32_t seq);
// Asks the kernel for the socket of an exact query: one request and its answer.
base::Result<std::optional<sockEntry>> querySockDiag(const query& q);

// Every socket of /proc/net/tcp, tcp6, udp and udp6 (a missing file is skipped).
base::Result<std::vector<sockEntry>> readProcNet();

// The sockets of one /proc/net table's text. dualWildcard: whether an IPv6 socket on ::
// also carries IPv4 (the table does not say; the system's default, bindv6only, does).
base::Result<std::vector<sockEntry>> parseProcNet(std::string_view text, proto p, bool v6,
                                                  bool dualWildcard);

// A process and one of its descriptors.
struct socketHolder {
  int64_t pid = 0;
  int fd = -1;
  bool operator==(const socketHolder&) const = default;
};

// A process holding the socket with this inode ("socket:[inode]" among the links of
// /proc/*/fd) and its descriptor; pid 0 when none does. The descriptors of hints are read
// first (an application that closes a connection and opens the next often gets the same
// descriptor number back), then the processes of first, in their order, then all others:
// a socket that several processes share goes to the first of them found holding it.
socketHolder scanSocketOwner(uint64_t inode, std::span<const int64_t> first = {},
                             std::span<const socketHolder> hints = {});

// One process's descriptors by the socket each held when last read, shared by the searches
// for that process's sockets: a process that keeps thousands of sockets open (a burst of new
// flows) has its descriptor folder listed once for every search waiting then, not once a
// search, and a listing reads the links of the numbers opened since the last one only.
// Every link read is numbered before it begins (the index's count of reads begun), and a
// search marks that count once it knows its socket's inode. An answer is a link at its
// number that read the socket after the search's mark: the index's own read when it began
// after the mark (a listing that the search waited for), else one made at the number then.
// So the index only says where to read: a socket that moved, a number closed or reused, a
// process that ended are never given to the wrong holder, and a socket at a number that
// held another when it was read is left to the full search.
class descriptorIndex {
 public:
  // How the index reads its process.
  struct reader {
    // The descriptor numbers it has open now; none once it has ended or cannot be read.
    std::function<std::optional<std::vector<int>>()> numbers;
    // The inode of the socket at a number; 0 when it holds no socket or is not open.
    std::function<uint64_t(int fd)> socketAt;
  };
  // The link reads begun so far: a search's mark, to be taken only once its socket's inode
  // is known (the socket existed then, and was the one sought).
  uint64_t mark() const;
  // The number that holds the socket inode: the one the index gives it when its link read
  // so after since (the search's mark) or reads so now, else one found by a listing that
  // began after this call (which every call waiting then shares); none when neither finds
  // it. Without since, the mark is taken at the call.
  std::optional<int> find(uint64_t inode, const reader& r, uint64_t since);
  std::optional<int> find(uint64_t inode, const reader& r);
  // find's answer without a listing: only at the number the index gives the socket.
  std::optional<int> findListed(uint64_t inode, const reader& r, uint64_t since);
  std::optional<int> findListed(uint64_t inode, const reader& r);
  // Listings made so far, and calls waiting for another's listing now.
  uint64_t listings() const;
  size_t waiting() const;

 private:
  // What a number held when its link was read, and the number of that read.
  struct seen {
    uint64_t inode = 0;  // 0: no socket
    uint64_t read = 0;
  };
  // The socket at the number the index gives it: taken as read when that read began after
  // since, else its link read again with lock released.
  std::optional<int> atListed(uint64_t inode, const reader& r, uint64_t since,
                              std::unique_lock<std::mutex>& lock);
  // Takes what read number `read` saw at fd (under mu_), unless a later read is in already.
  void note(int fd, uint64_t inode, uint64_t read);

  mutable std::mutex mu_;
  std::condition_variable listed_;
  uint64_t started_ = 0;  // listings begun
  uint64_t done_ = 0;     // the number of the last listing finished
  bool listing_ = false;  // one is under way
  size_t waiting_ = 0;
  uint64_t reads_ = 0;                      // link reads begun
  std::unordered_map<uint64_t, int> fdOf_;  // socket inode -> number
  std::unordered_map<int, seen> inodeAt_;   // number -> what its last read saw
};

// The owner search of a lookup, which keeps where the last sockets were found: the open
// /proc/PID/fd folders of the last processes that held one (bound to those very processes:
// once one has ended its folder reads nothing, never a newer process under its pid) and the
// descriptor numbers where their sockets were. A socket is sought first at the number each
// process's descriptorIndex gives it (a socket its last listing saw: one read, or none), then
// at the number after a process's latest (one that opens sockets while it keeps the earlier
// ones gets the next) and at those numbers, starting at the place in the process's list
// where the last one was found (an application that keeps N connections going gets back the
// descriptor of the one it closed, N places back; one that connects one at a time, the last
// one), then at the numbers within kNear of each latest (the sockets of a burst, looked up
// out of order); these steps read no folder (findKept). Then through those indexes'
// listings (one listing of a process's folder serves every search waiting for it), then
// among the other descriptors (the highest first) of those processes, then in every other
// process. Each answer is a link of the process's descriptor table read after the search
// began (by the search, or by an index's listing begun after the search marked it), so what
// is kept only orders the reads: a socket that moved, a descriptor number used again, a
// process that ended and a pid taken by a new process are all found as the full search
// finds them.
class socketOwnerSearch {
 public:
  // The holder of the socket with this inode; pid 0 when none holds it.
  socketHolder find(uint64_t inode);
  // find's answer when the socket is where an index last saw it, at one of the numbers kept
  // or near a process's latest (the search's first step, at most
  // kOwners * (kFdsPerOwner + 2 * kNear + 2) reads, or maxReads after the indexes' one read
  // a process at most); nullopt when only the rest (or more reads) would tell.
  std::optional<socketHolder> findKept(uint64_t inode, size_t maxReads = SIZE_MAX);

  static constexpr size_t kOwners = 8;        // processes kept
  static constexpr size_t kFdsPerOwner = 32;  // descriptor numbers kept of each
  // How far from a process's latest number the numbers near it are read, either way.
  static constexpr int kNear = 16;

 private:
  struct owner {
    int64_t pid = 0;
    std::shared_ptr<const base::Fd> fdDir;   // its /proc/PID/fd
    std::shared_ptr<descriptorIndex> index;  // its descriptors as last listed
    std::array<int, kFdsPerOwner> fds{};     // where its sockets were, the latest first
    size_t count = 0;                        // of fds
    size_t lastRank = 0;                     // the place in fds of the last one found there
  };
  // A kept process as a search took it, with its index's mark taken then.
  struct marked {
    owner o;
    uint64_t since = 0;
  };
  // The processes kept now, each index marked: called once the inode sought is known.
  std::vector<marked> markOwners();
  // findKept over those processes.
  std::optional<socketHolder> findKeptIn(const std::vector<marked>& owners, uint64_t inode,
                                         size_t maxReads);
  // Keeps found first: rank is the place in its process's fds where it was found (none
  // when among the others), fdDir the folder it was read through.
  void record(const socketHolder& found, std::optional<size_t> rank,
              std::shared_ptr<const base::Fd> fdDir);

  std::mutex mu_;
  std::vector<owner> owners_;  // the latest holder first
};

// What /proc/PID/stat says of a process.
struct procStat {
  int64_t pid = 0;
  std::string comm;
  char state = 0;  // 'R', 'S', 'Z' (zombie), ...
  int64_t ppid = 0;
  uint64_t startTicks = 0;  // clock ticks after boot
};
// The fields after the last ")" (the short name may hold any character, ")" too). A pid
// below 1 or a negative parent pid makes the line malformed.
base::Result<procStat> parseProcStat(std::string_view text);

struct linuxOptions {
  // Reads one protocol's table; a refusal (EPERM, EACCES) turns to /proc/net for good.
  std::function<base::Result<std::vector<sockEntry>>(proto)> diag = readSockDiag;
  // Asks for the one socket of an exact query; the tables answer whenever it fails, finds
  // nothing, or finds something exactAnswer does not take.
  std::function<base::Result<std::optional<sockEntry>>(const query&)> exact = querySockDiag;
};

class linuxSystem : public system {
 public:
  explicit linuxSystem(linuxOptions options = {});

  base::Result<procBasic> basic(int64_t pid) override;
  // The executable's path (/proc/PID/exe) and file name, and the app bundle it was started
  // from (resolveBundle); the app path is the path when there is no ".app" folder.
  procDetails details(const procBasic& b) override;
  base::Result<std::vector<procBasic>> list() override;
  base::Result<procinfo::owner> owner(const query& q) override;
  // The socket asked of sock_diag alone and, when it names no process, its holder among the
  // kept descriptor numbers.
  std::optional<base::Result<procinfo::owner>> ownerAtOnce(const query& q) override;
  std::string userName(int64_t uid) override;

  // Whether sock_diag was refused and /proc/net serves every lookup.
  bool fallbackOnly() const { return tables_.fallbackOnly(); }

 private:
  struct procHandle;
  // Opens the entries of process pid; not found when it has ended.
  static base::Result<std::shared_ptr<procHandle>> openHandle(int64_t pid);
  base::Result<procBasic> readBasic(int64_t pid, const procHandle& h);
  // The holder of the socket with this inode (0: none); with atOnce only one found at the
  // kept descriptor numbers within kAtOnceReads reads (or found before), nullopt otherwise.
  std::optional<int64_t> pidOfInode(uint64_t inode, bool atOnce);
  // The most descriptors an owner found at once reads: what a loop's thread may spend on a
  // socket that is not at a kept number (a new application's).
  static constexpr size_t kAtOnceReads = 64;

  std::function<base::Result<std::optional<sockEntry>>(const query&)> exact_;
  sockTables tables_;
  int64_t bootMicros_ = 0;  // boot time, microseconds since 1970
  int64_t ticksPerSecond_ = 100;
  // The pids found for inodes, cleared whenever a new table is built and once they are as
  // old as a table may be (lookups of single sockets build none).
  std::mutex pidMu_;
  uint64_t pidTables_ = 0;
  base::TimePoint pidsSince_ = base::TimePoint::min();
  std::unordered_map<uint64_t, int64_t> pids_;
  // Where the last sockets were found, read first by the next search.
  socketOwnerSearch owners_;
  // The open entries of the processes read last (basic reads the same few over and over:
  // the applications that connect and their parents); the least recently used goes first.
  static constexpr size_t kMaxHandles = 64;
  std::mutex handleMu_;
  uint64_t handleUses_ = 0;
  std::unordered_map<int64_t, std::shared_ptr<procHandle>> handles_;
  // The identifiers of the app bundles that executables were started from.
  bundleCache bundles_;
};

}  // namespace orvo::internal::procinfo
