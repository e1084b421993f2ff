/*
 * Builds the macOS system on a darwinKernel and answers socket-owner lookups. The sockTables
 * member gets three sources: the TCP and UDP pcblist_n tables, parsed by parsePcblistN, and a scan
 * of every process's socket descriptors; owner asks it for the entry matching a query and copies
 * its pid, altPID and uid.
 */
#include "internal/procinfo/darwin_system.hpp"

#include <fmt/format.h>

#include <utility>

#include "internal/procinfo/pcblist.hpp"

namespace orvo::internal::procinfo {

// The sources capture this and read kernel_, which is declared, and so initialised, before
// tables_.
darwinSystem::darwinSystem(std::shared_ptr<darwinKernel> kernel)
    : kernel_(std::move(kernel)),
      tables_([this] { return table(kTCP); }, [this] { return table(kUDP); },
              [this] { return scanDescriptors(); }) {}

base::Result<std::vector<sockEntry>> darwinSystem::table(proto p) {
  auto data = kernel_->pcblist(p);
  if (!data) {
    return base::fail(base::wrap(data.error(), fmt::format("procinfo: sysctl {}", pcblistName(p))));
  }
  return parsePcblistN(*data, p);
}

base::Result<std::vector<sockEntry>> darwinSystem::scanDescriptors() {
  auto pids = kernel_->pids();
  if (!pids) return base::fail(base::wrap(pids.error(), "procinfo: list processes"));
  std::vector<sockEntry> out;
  for (int64_t pid : *pids) {
    // Processes that end meanwhile, or whose descriptors are not ours to read, hold nothing
    // this search can see.
    auto b = basic(pid);
    if (!b) continue;
    auto fds = kernel_->socketFds(pid);
    if (!fds) continue;
    for (int32_t fd : *fds) {
      auto info = kernel_->socketInfo(pid, fd);
      if (!info) continue;
      // The uid from the process's basic record is the socket's user; descriptors that
      // parseSocketFdinfo does not accept are skipped.
      if (auto e =
              parseSocketFdinfo(*info, static_cast<int32_t>(pid), static_cast<int32_t>(b->uid))) {
        out.push_back(std::move(*e));
      }
    }
  }
  return out;
}

base::Result<owner> darwinSystem::owner(const query& q) {
  auto e = tables_.find(q);
  // A failed lookup is passed on with the error tables_ gave.
  if (!e) return base::fail(e.error());
  procinfo::owner o;
  o.pid = e->pid;
  o.altPID = e->altPID;
  o.uid = e->uid;
  return o;
}

std::shared_ptr<system> newDarwinSystem() {
  return std::make_shared<darwinSystem>(libprocKernel());
}

}  // namespace orvo::internal::procinfo
