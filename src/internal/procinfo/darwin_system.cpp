#include "internal/procinfo/darwin_system.hpp"

#include <fmt/format.h>

#include <climits>
#include <utility>

#include "base/file.hpp"
#include "internal/procinfo/pcblist.hpp"

namespace orvo::internal::procinfo {

std::string outermostApp(const std::string& path) {
  // Each component ending in ".app" that a "/" follows is a bundle folder; the first one
  // met from the root is the outermost.
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) break;
    std::string_view part(path.data() + start, end - start);
    if (part.size() > 4 && part.ends_with(".app")) return path.substr(0, end);
    start = end + 1;
  }
  return {};
}

darwinSystem::darwinSystem(std::shared_ptr<darwinKernel> kernel)
    : kernel_(std::move(kernel)),
      tables_([this] { return table(kTCP); }, [this] { return table(kUDP); },
              [this] { return scanDescriptors(); }) {}

base::Result<procBasic> darwinSystem::basic(int64_t pid) {
  if (pid < 0 || pid > INT32_MAX) return base::fail(notFound(pid));
  auto info = kernel_->bsd(pid);
  if (!info) {
    if (base::is(info.error(), ErrNotFound())) return base::fail(notFound(pid));
    return base::fail(processError(pid, info.error()));
  }
  if (info->pid != pid || info->status == kSZomb) return base::fail(notFound(pid));
  procBasic b;
  b.pid = pid;
  b.ppid = info->ppid;
  b.uid = info->uid;
  b.comm = info->comm;
  const int64_t micros = info->startSec * 1000000 + info->startUsec;
  if (micros > 0) b.start = base::Time(std::chrono::microseconds(micros));
  b.key = static_cast<uint64_t>(micros);
  return b;
}

procDetails darwinSystem::details(const procBasic& b) {
  procDetails d;
  d.start = b.start;
  d.path = kernel_->path(b.pid);
  if (d.path.empty()) return d;
  d.name = std::string(base::pathBase(d.path));
  d.appPath = outermostApp(d.path);
  if (!d.appPath.empty()) d.bundle = kernel_->bundleIdentifier(d.appPath);
  if (d.appPath.empty()) d.appPath = d.path;
  return d;
}

base::Result<std::vector<procBasic>> darwinSystem::list() {
  auto pids = kernel_->pids();
  if (!pids) return base::fail(base::wrap(pids.error(), "procinfo: list processes"));
  std::vector<procBasic> out;
  out.reserve(pids->size());
  // A process that ended meanwhile, or one that cannot be read, is left out.
  for (int64_t pid : *pids) {
    if (auto b = basic(pid)) out.push_back(std::move(*b));
  }
  return out;
}

base::Result<std::vector<sockEntry>> darwinSystem::table(proto p) {
  auto data = kernel_->pcblist(p);
  if (!data) {
    return base::fail(
        base::wrap(data.error(), fmt::format("procinfo: pcblist_n {}", protoText(p))));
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
  if (!e) return base::fail(e.error());
  procinfo::owner o;
  o.pid = e->pid;
  o.altPID = e->altPID;
  o.uid = e->uid;
  return o;
}

std::string darwinSystem::userName(int64_t uid) { return kernel_->userName(uid); }

std::shared_ptr<system> newDarwinSystem() {
  return std::make_shared<darwinSystem>(libprocKernel());
}

}  // namespace orvo::internal::procinfo
