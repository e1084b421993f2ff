// The process operations of the macOS system: the process-information call for the basics
// and the executable's path, the process sysctl values where that call is refused, and the
// app bundle of the executable.
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "base/file.hpp"
#include "base/user.hpp"
#include "internal/procinfo/darwin_system.hpp"
#include "internal/procinfo/pcblist.hpp"

namespace orvo::internal::procinfo {

namespace {

// A start in seconds and microseconds since 1970; the zero time for one no clock can show
// (a record is the kernel's, but its numbers are still only numbers).
base::Time startTime(int64_t sec, int64_t usec) {
  constexpr int64_t kLimit = int64_t{1} << 40;
  if (sec < -kLimit || sec > kLimit || usec < -kLimit || usec > kLimit) return base::kZeroTime;
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(sec) + std::chrono::nanoseconds(usec * 1000)));
}

base::Error esrch() { return errnoError(ESRCH, "procinfo: proc_info"); }

}  // namespace

std::string cString(std::span<const uint8_t> b) {
  size_t n = 0;
  while (n < b.size() && b[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

shortInfo parseShortInfo(std::span<const uint8_t, kShortInfoBytes> b) {
  shortInfo s;
  s.pid = static_cast<int32_t>(le32(b, 0));
  s.status = le32(b, 12);
  s.basic.pid = s.pid;
  s.basic.ppid = static_cast<int32_t>(le32(b, 4));
  s.basic.uid = le32(b, 36);
  s.basic.comm = cString(b.subspan(16, 16));
  return s;
}

uint64_t parseUniqueID(std::span<const uint8_t, kUniqueIDBytes> b) { return le64(b, 16); }

procBasic kinfoBasic(std::span<const uint8_t, kKinfoBytes> b) {
  procBasic out;
  const auto sec = static_cast<int64_t>(le64(b, 0));
  const auto usec = static_cast<int32_t>(le32(b, 8));
  out.pid = static_cast<int32_t>(le32(b, 40));
  out.ppid = static_cast<int32_t>(le32(b, 560));
  out.uid = le32(b, 420);
  out.comm = cString(b.subspan(243, 17));
  out.start = startTime(sec, usec);
  // Unsigned: a nonsense start wraps instead of overflowing.
  out.key = static_cast<uint64_t>(sec) * 1000000u + static_cast<uint64_t>(int64_t{usec});
  return out;
}

uint8_t kinfoStatus(std::span<const uint8_t, kKinfoBytes> b) { return b[36]; }

std::string procArgsPathOf(std::span<const uint8_t> b) {
  if (b.size() <= 4) return {};
  std::string path = cString(b.subspan(4));
  return !path.empty() && path.front() == '/' ? path : std::string();
}

base::Result<procBasic> darwinSystem::basic(int64_t pid) {
  // No process has a pid beyond 32 bits: such a number is not passed on to the calls,
  // which take 32 bits.
  if (pid < 0 || pid > INT32_MAX) return base::fail(notFound(pid));
  auto b = procInfoBasic(pid);
  if (b) return b;
  if (base::isErrno(b.error(), ESRCH)) return base::fail(notFound(pid));
  return kinfoBasicPID(pid);
}

base::Result<procBasic> darwinSystem::refresh(const procBasic& kept) {
  const int64_t pid = kept.pid;
  if (pid < 0 || pid > INT32_MAX) return base::fail(notFound(pid));
  std::array<uint8_t, kShortInfoBytes> info{};
  auto n = kernel_->procInfo(kProcInfoPidInfo, pid, kPidTBSDShortInfo, 0, info);
  if (!n && base::isErrno(n.error(), ESRCH)) return base::fail(notFound(pid));
  if (!n || *n < info.size()) return basic(pid);
  shortInfo s = parseShortInfo(info);
  if (s.pid != pid || s.status == kSZomb) return base::fail(notFound(pid));
  s.basic.key = kept.key;
  s.basic.start = kept.start;
  return std::move(s.basic);
}

base::Result<procBasic> darwinSystem::procInfoBasic(int64_t pid) {
  std::array<uint8_t, kShortInfoBytes> info{};
  auto n = kernel_->procInfo(kProcInfoPidInfo, pid, kPidTBSDShortInfo, 0, info);
  if (!n) return base::fail(n.error());
  std::array<uint8_t, kUniqueIDBytes> unique{};
  auto m = kernel_->procInfo(kProcInfoPidInfo, pid, kPidUniqIdentifier, 0, unique);
  if (!m) return base::fail(m.error());
  // A short answer is no record; the process table is asked instead.
  if (*n < info.size() || *m < unique.size()) {
    return base::fail(base::errorf("procinfo: proc_info of process {}: short reply", pid));
  }
  shortInfo s = parseShortInfo(info);
  if (s.pid != pid || s.status == kSZomb) return base::fail(esrch());
  s.basic.key = parseUniqueID(unique);
  return std::move(s.basic);
}

base::Result<procBasic> darwinSystem::kinfoBasicPID(int64_t pid) {
  auto data = kernel_->sysctl(kKernProcPid, pid);
  // Anything but exactly one record is as if the read had failed with EIO.
  base::Error err = data ? base::Error() : data.error();
  if (data && data->size() != kKinfoBytes) err = errnoError(EIO, "procinfo: sysctl kern.proc.pid");
  if (err) {
    if (base::isErrno(err, EIO) || base::isErrno(err, ESRCH) || base::isErrno(err, ENOENT)) {
      return base::fail(notFound(pid));
    }
    return base::fail(processError(pid, err));
  }
  std::span<const uint8_t, kKinfoBytes> rec(data->data(), kKinfoBytes);
  procBasic b = kinfoBasic(rec);
  if (b.pid != pid || kinfoStatus(rec) == kSZomb) return base::fail(notFound(pid));
  return b;
}

base::Time darwinSystem::procStart(int64_t pid) {
  auto data = kernel_->sysctl(kKernProcPid, pid);
  if (!data || data->size() != kKinfoBytes) return base::kZeroTime;
  procBasic b = kinfoBasic(std::span<const uint8_t, kKinfoBytes>(data->data(), kKinfoBytes));
  return b.pid == pid ? b.start : base::kZeroTime;
}

std::string darwinSystem::pidPath(int64_t pid) {
  std::vector<uint8_t> buf(kPidPathBytes, 0);
  if (!kernel_->procInfo(kProcInfoPidInfo, pid, kPidPathInfo, 0, buf)) return {};
  return cString(buf);
}

std::string darwinSystem::procArgsPath(int64_t pid) {
  auto data = kernel_->sysctl(kKernProcArgs2, pid);
  return data ? procArgsPathOf(*data) : std::string();
}

procDetails darwinSystem::details(const procBasic& b) {
  procDetails d;
  d.start = b.start != base::kZeroTime ? b.start : procStart(b.pid);
  d.path = pidPath(b.pid);
  if (d.path.empty()) d.path = procArgsPath(b.pid);
  if (d.path.empty()) return d;
  d.name = std::string(base::pathBase(d.path));
  bundleRef app =
      resolveBundle(d.path, [this](const std::string& dir) { return bundles_.readID(dir); });
  d.appPath = std::move(app.appPath);
  d.bundle = std::move(app.bundle);
  return d;
}

base::Result<std::vector<procBasic>> darwinSystem::list() {
  auto data = kernel_->sysctl(kKernProcAll, std::nullopt);
  if (!data) return base::fail(base::wrap(data.error(), "procinfo: sysctl kern.proc.all"));
  std::vector<procBasic> out;
  out.reserve(data->size() / kKinfoBytes);
  for (size_t at = 0; at + kKinfoBytes <= data->size(); at += kKinfoBytes) {
    std::span<const uint8_t, kKinfoBytes> rec(data->data() + at, kKinfoBytes);
    if (kinfoStatus(rec) == kSZomb) continue;
    procBasic k = kinfoBasic(rec);
    auto p = procInfoBasic(k.pid);
    // Gone since the table was read.
    if (!p && base::isErrno(p.error(), ESRCH)) continue;
    if (p) {
      // The unique id as the key; the start only the table gives.
      p->start = k.start;
      out.push_back(std::move(*p));
    } else {
      out.push_back(std::move(k));
    }
  }
  return out;
}

std::string darwinSystem::userName(int64_t uid) {
  auto account = base::lookupUserID(uid);
  return account ? account->Username : std::string();
}

}  // namespace orvo::internal::procinfo
