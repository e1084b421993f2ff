/*
 * Records, saves and replays the undo commands for the host changes a tunnel makes.
 * changeLog::apply appends a journalEntry and saves it with writeJournal before runLocked runs the
 * step's do commands, then keeps, drops or reports the entry depending on the outcome. revert and
 * RestoreJournal walk entries newest first through runUndo, which checks every command with
 * allowedUndo before any of them runs. readJournal rejects files that unsafeReason objects to
 * before it decodes the JSON. mu_ guards jf_, the IPv6 flags and retryDelay_, and the Locked
 * helpers expect the caller to hold it already.
 */
#include "proxy/tun/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "proxy/tun/plan.hpp"
#include "proxy/tun/runner.hpp"

namespace orvo::proxy::tun {

namespace {

// Builds an OS error from a raw errno value and the operation text, such as "open " and the path.
base::Error journalOsError(int err, std::string_view op) {
  return base::osError({err, boost::system::system_category()}, op);
}

// Splits an argv into the program and its arguments for the runner. An empty argv gives an "empty
// command" error, so front() is never called on an empty vector.
base::RunOutput runStepCommand(const base::Call& call, base::Runner& r, const commandArgv& cmd) {
  if (cmd.empty()) return {{}, base::Error::New("empty command")};
  std::vector<std::string> args(cmd.begin() + 1, cmd.end());
  return r.Run(call, cmd.front(), args);
}

// Joins the words, each passed through base::quote, with single spaces; the result appears in
// allowedUndo's refusal message.
std::string quotedCommand(const commandArgv& cmd) {
  std::string out;
  for (const auto& w : cmd) {
    if (!out.empty()) out += ' ';
    out += base::quote(w);
  }
  return out;
}

// Accepts "ip [-6] route|rule del" followed by at least one more word; k steps over the optional
// "-6". Example: {"ip","-6","route","del","::/1"} gives k=2, and size 5 > 4 passes;
// {"ip","route","del"} has size 3, which is not > 3, so it fails.
bool ipDel(const commandArgv& c) {
  size_t k = 1;
  if (c.size() > k && c[k] == "-6") ++k;
  return c.size() > k + 2 && (c[k] == "route" || c[k] == "rule") && c[k + 1] == "del";
}

// The value of a "key=value" word with a value; nullopt for any other word.
std::optional<std::string_view> netshValue(std::string_view word, std::string_view key) {
  // The word must be longer than "key=", so the value is never empty: for key "name", "name="
  // fails and "name=x" gives "x".
  if (word.size() <= key.size() + 1 || !word.starts_with(key) || word[key.size()] != '=') {
    return std::nullopt;
  }
  return word.substr(key.size() + 1);
}

// netsh advfirewall firewall delete rule name=<our rule> dir=in; netsh interface ipv4|ipv6
// delete route prefix=<prefix> interface=<index> [nexthop=<address>] store=active.
bool netshDelete(const commandArgv& c) {
  // Firewall form: exactly seven words, with a rule name longer than kWinFirewallRulePrefix that
  // starts with it and ends with ")".
  if (c.size() == 7 && c[1] == "advfirewall" && c[2] == "firewall" && c[3] == "delete" &&
      c[4] == "rule" && c[6] == "dir=in") {
    auto name = netshValue(c[5], "name");
    return name && name->size() > kWinFirewallRulePrefix.size() &&
           name->starts_with(kWinFirewallRulePrefix) && name->ends_with(")");
  }
  // Route form: eight words without a nexthop and nine with one, and the last word is store=active
  // in both.
  if ((c.size() != 8 && c.size() != 9) || c[1] != "interface" ||
      (c[2] != "ipv4" && c[2] != "ipv6") || c[3] != "delete" || c[4] != "route" ||
      c.back() != "store=active") {
    return false;
  }
  auto prefix = netshValue(c[5], "prefix");
  auto index = netshValue(c[6], "interface");
  // The prefix must parse and the interface index must be decimal digits only; netshValue has
  // already rejected an empty index.
  if (!prefix || !base::parsePrefix(*prefix) || !index ||
      !std::all_of(index->begin(), index->end(), [](char d) { return d >= '0' && d <= '9'; })) {
    return false;
  }
  if (c.size() == 8) return true;
  auto nexthop = netshValue(c[7], "nexthop");
  return nexthop && base::parseAddr(*nexthop);
}

// A per-program allowlist: an empty argv, an unknown program or a wrong word count gives false.
// The lambda is matches the whole argv word for word, so the word count must match too.
bool undoShape(const commandArgv& c) {
  if (c.empty()) return false;
  const std::string& prog = c.front();
  auto is = [&](std::initializer_list<std::string_view> words) {
    return c.size() == words.size() && std::equal(words.begin(), words.end(), c.begin());
  };
  if (prog == "ip") return ipDel(c);
  if (prog == "netsh") return netshDelete(c);
  if (prog == "iptables" || prog == "ip6tables") {
    return c.size() == 8 && c[1] == "-w" && c[2] == "-D" && c[3] == "INPUT" && c[4] == "-i" &&
           !c[5].empty() && c[6] == "-j" && c[7] == "ACCEPT";
  }
  if (prog == "firewall-cmd") {
    return c.size() == 3 && c[1] == "--zone=trusted" && c[2].starts_with("--remove-interface=") &&
           c[2].size() > std::string_view("--remove-interface=").size();
  }
  if (prog == "resolvectl") {
    return (c.size() == 3 && c[1] == "revert" && !c[2].empty()) ||
           is({"resolvectl", "flush-caches"});
  }
  // route and networksetup check only their leading words; route needs at least one word after
  // "delete", and networksetup at least two after -setdnsservers.
  if (prog == "/sbin/route") return c.size() > 3 && c[1] == "-n" && c[2] == "delete";
  if (prog == "/usr/libexec/ApplicationFirewall/socketfilterfw") {
    return c.size() == 3 && c[1] == "--remove" && !c[2].empty();
  }
  if (prog == "/usr/sbin/networksetup") return c.size() > 3 && c[1] == "-setdnsservers";
  return is({"/usr/bin/dscacheutil", "-flushcache"}) ||
         is({"/usr/bin/killall", "-HUP", "mDNSResponder"});
}

base::Error notSafeToReplay(const std::string& path, const std::string& reason) {
  return base::errorf("tun: journal {} is not safe to replay: {}", path, reason);
}

// Why the open file fd at path may not be replayed, or "" when it may.
std::string unsafeReason(int fd, const std::string& path) {
  // Checks run in this order: a regular file, owned by the effective user, with no group or other
  // write bit (mask 022); then its folder must be owned by this user or root and have no such bit.
  // The first failure gives the reason, e.g. mode 0664 gives "others may write it (mode 0664)".
  // fstat on the open fd checks the very file that will be read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::errnoText({errno, boost::system::system_category()});
  uid_t me = ::geteuid();
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != me) return fmt::format("it is owned by user {}, not {}", st.st_uid, me);
  if ((st.st_mode & 022) != 0) {
    return fmt::format("others may write it (mode {:04o})", st.st_mode & 07777);
  }
  // The folder is checked by path with stat, which follows symbolic links.
  std::string dir = base::pathDir(path);
  struct stat ds {};
  if (::stat(dir.c_str(), &ds) != 0) {
    return fmt::format("its folder {}: {}", dir,
                       base::errnoText({errno, boost::system::system_category()}));
  }
  if (ds.st_uid != me && ds.st_uid != 0) {
    return fmt::format("its folder {} is owned by user {}", dir, ds.st_uid);
  }
  if ((ds.st_mode & 022) != 0) {
    return fmt::format("others may write its folder {} (mode {:04o})", dir, ds.st_mode & 07777);
  }
  return "";
}

// Reads to end of file and retries a read that a signal interrupted; any other read error names
// the path.
base::Result<std::string> readJournalFd(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(journalOsError(errno, "read " + path));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// What a failing undo by this program may say when the thing is already gone: iptables
// answers the delete of a rule its chain does not hold with "Bad rule (does a matching rule
// exist in that chain?)", which from any other tool would be a real failure.
const std::vector<std::string>& undoGonePhrases(const std::string& prog) {
  // Built once: the shared phrases plus the iptables "bad rule" answer, so only iptables and
  // ip6tables undos treat that text as already undone.
  static const std::vector<std::string> firewall = [] {
    std::vector<std::string> p = gonePhrases();
    p.emplace_back("bad rule (does a matching rule exist in that chain?)");
    return p;
  }();
  return prog == "iptables" || prog == "ip6tables" ? firewall : gonePhrases();
}

}  // namespace

// One static instance, so callers can test a result with same(), as apply does.
const base::Error& errAlreadyInPlace() {
  static const base::Error e = base::Error::New("already in place");
  return e;
}

// runUndo passes these to errText with a failing undo's error and output; a match means the change
// is already gone and the failure does not count.
const std::vector<std::string>& gonePhrases() {
  static const std::vector<std::string> phrases{
      "not in table",
      "no such process",
      "cannot find device",
      "does not exist",
      "no such device",
      "no such file or directory",
      "element not found",
      "the system cannot find",
      "no rules match",
      "is not a recognized network",
      "failed to resolve interface",
      "unknown interface",
      "bad address",
      "no such interface",
      "bad value",
      "bad interface name",
  };
  return phrases;
}

// A null Error means the command is allowed.
base::Error allowedUndo(const commandArgv& cmd) {
  if (undoShape(cmd)) return {};
  return base::errorf("undo command not allowed: {}", quotedCommand(cmd));
}

base::Status runUndo(const base::Call& call, base::Runner& r, const journalEntry& e) {
  // Both lists are checked before anything runs, so one refused command leaves the host untouched.
  // Empty argvs are skipped here and again when the commands run.
  for (const auto* list : {&e.Undo, &e.After}) {
    for (const auto& cmd : *list) {
      if (cmd.empty()) continue;
      if (auto refused = allowedUndo(cmd)) return base::fail(refused);
    }
  }
  base::Error first;
  // Every undo command runs even after one fails. Only the first failure not explained by a gone
  // phrase is kept, and it is returned after the after commands have run.
  for (const auto& cmd : e.Undo) {
    if (cmd.empty()) continue;
    auto out = runStepCommand(call, r, cmd);
    if (out.err && !first && !errText(out.err, out.out, undoGonePhrases(cmd.front()))) {
      first = out.err;
    }
  }
  for (const auto& cmd : e.After) {
    if (cmd.empty()) continue;
    // A cache flush that fails changes nothing that needs taking back.
    (void)runStepCommand(call, r, cmd);
  }
  if (first) return base::fail(first);
  return base::ok();
}

base::Result<journalFile> readJournal(const std::string& path) {
  // With O_NOFOLLOW a symbolic link as the last path part fails with ELOOP, which is reported as
  // unsafe. O_NONBLOCK keeps the open from blocking on a FIFO, which unsafeReason then rejects as
  // not a regular file.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    int err = errno;
    if (err == ELOOP) return base::fail(notSafeToReplay(path, "it is a symbolic link"));
    return base::fail(journalOsError(err, "open " + path));
  }
  base::Fd fd(raw);
  if (auto reason = unsafeReason(fd.get(), path); !reason.empty()) {
    return base::fail(notSafeToReplay(path, reason));
  }
  auto text = readJournalFd(fd.get(), path);
  if (!text) return base::fail(text.error());
  journalFile jf;
  // A blank file gives a default journalFile: version kJournalVersion and no entries.
  if (base::trimSpaceUnicode(*text).empty()) return jf;
  // Zeroed so that a file whose decoding leaves the version unset reads as version 0 and fails the
  // check below.
  jf.Version = 0;
  if (auto st = base::json::decode(*text, jf); !st) {
    return base::fail(base::Error::Wrapping(
        fmt::format("tun: journal {} is corrupt: {}", path, st.error().message()), {st.error()}));
  }
  if (jf.Version != kJournalVersion) {
    return base::fail(
        base::errorf("tun: journal {} has version {}, want {}", path, jf.Version, kJournalVersion));
  }
  return jf;
}

base::Status writeJournal(const std::string& path, const journalFile& j) {
  // Device-bound entries are dropped. When none are left, the file is removed (an already missing
  // file is fine), so an empty journal is not left on disk.
  journalFile out = j;
  out.Entries.clear();
  for (const auto& e : j.Entries) {
    if (!e.DeviceBound) out.Entries.push_back(e);
  }
  if (out.Entries.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::wrap(journalOsError(errno, "remove " + path), "tun: remove journal"));
    }
    return base::ok();
  }
  auto text = base::json::encode(out, base::json::Style::Indented);
  if (!text) return base::fail(base::wrap(text.error(), "tun: write journal"));
  *text += '\n';
  // The 0700 folder and 0600 file carry no group or other write bit, which is what unsafeReason
  // accepts on the next read.
  if (auto st = base::mkdirAll(base::pathDir(path), 0700); !st) {
    return base::fail(base::wrap(st.error(), "tun: journal directory"));
  }
  if (auto st = base::writeFileAtomic(path, *text, 0600); !st) {
    return base::fail(base::wrap(st.error(), "tun: write journal"));
  }
  return base::ok();
}

base::Status RestoreJournal(const std::string& path, std::shared_ptr<base::Runner> r) {
  // An empty path means there is no journal file to replay.
  if (path.empty()) return base::ok();
  auto jf = readJournal(path);
  if (!jf) {
    const base::Error& err = jf.error();
    // A missing file means there is nothing to undo. Any other read failure (unsafe, corrupt,
    // wrong version) sets the file aside so the next start does not fail on it again. If setting
    // it aside fails too, the plain error is returned.
    if (base::isErrno(err, ENOENT)) return base::ok();
    auto kept = base::setAside(path, base::wallNow());
    if (!kept) return base::fail(err);
    return base::fail(
        base::Error::Wrapping(fmt::format("{} (kept as {})", err.message(), *kept), {err}));
  }
  if (!r) r = std::make_shared<base::ExecRunner>(runPolicy());
  // All undos share one kRestoreTimeout deadline; cancel() releases it after the loop.
  auto [call, cancel] = base::Call::background().withTimeout(kRestoreTimeout);
  std::vector<base::Error> errs;
  std::vector<journalEntry> keep;
  // Entries are undone in reverse order of how they were applied.
  for (auto it = jf->Entries.rbegin(); it != jf->Entries.rend(); ++it) {
    auto st = runUndo(call, *r, *it);
    if (st) continue;
    errs.push_back(
        base::Error::Wrapping(fmt::format("{}: {}", it->Desc, st.error().message()), {st.error()}));
    // A failed restore counts an attempt, and the entry stays only while Attempts < 3. Example:
    // Attempts 2 in the file becomes 3 on this failure, so the entry is reported and dropped.
    if (++it->Attempts < 3) keep.push_back(*it);
  }
  cancel();
  // keep was filled newest first; reversing it restores the oldest-first order the file keeps.
  std::reverse(keep.begin(), keep.end());
  jf->Entries = std::move(keep);
  // If nothing was kept, writeJournal removes the file.
  if (auto st = writeJournal(path, *jf); !st) errs.push_back(st.error());
  if (auto err = base::join(errs)) return base::fail(err);
  return base::ok();
}

changeLog::changeLog(std::shared_ptr<base::Runner> r, std::string path, std::string goos,
                     std::string device, warnFn warn)
    : r_(std::move(r)), path_(std::move(path)), warn_(std::move(warn)) {
  // A null warn becomes a no-op, so later code calls warn_ without checking it.
  if (!warn_) warn_ = [](const std::string&) {};
  jf_.Version = kJournalVersion;
  jf_.OS = std::move(goos);
  jf_.Device = std::move(device);
  jf_.PID = ::getpid();
  jf_.Started = base::wallNow();
}

std::unique_ptr<changeLog> newChangeLog(std::shared_ptr<base::Runner> r, std::string path,
                                        std::string goos, std::string device, warnFn warn) {
  return std::make_unique<changeLog>(std::move(r), std::move(path), std::move(goos),
                                     std::move(device), std::move(warn));
}

// The file is read before the lock is taken; only the merge runs under it. An unreadable or empty
// journal leaves the log unchanged. Earlier entries go first, which keeps oldest-first order.
void changeLog::inherit() {
  if (path_.empty()) return;
  auto old = readJournal(path_);
  if (!old || old->Entries.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& e : old->Entries) e.Inherited = true;
  old->Entries.insert(old->Entries.end(), jf_.Entries.begin(), jf_.Entries.end());
  jf_.Entries = std::move(old->Entries);
}

// With an empty path the journal lives in memory only.
base::Status changeLog::saveLocked() {
  if (path_.empty()) return base::ok();
  return writeJournal(path_, jf_);
}

// A failed save after a drop only warns; the entry is already gone from memory.
void changeLog::dropLocked(size_t i) {
  jf_.Entries.erase(jf_.Entries.begin() + static_cast<std::ptrdiff_t>(i));
  if (auto st = saveLocked(); !st) warn_(st.error().message());
}

changeLog::runResult changeLog::runLocked(const base::Call& call, const step& s) {
  // Each do command is tried up to retries+1 times. Retrying stops early once call.err() is set or
  // waitBlocking returns true during the pause. Example: retries 2 with three failures breaks
  // after attempt 2.
  for (size_t i = 0; i < s.doCmds.size(); ++i) {
    base::RunOutput out;
    for (int attempt = 0;; ++attempt) {
      out = runStepCommand(call, *r_, s.doCmds[i]);
      if (!out.err || attempt >= s.retries || call.err()) break;
      // The pause ends with the call, and with it the tries.
      if (call.waitBlocking(base::Clock::now() + retryDelay_)) break;
    }
    // A failure matching one of the step's exists phrases means, for a single command, that the
    // whole step is already in place (done 0). With several commands, only that one is skipped and
    // the next runs.
    if (out.err) {
      if (errText(out.err, out.out, s.exists)) {
        if (s.doCmds.size() == 1) return {0, errAlreadyInPlace()};
        continue;
      }
      return {i, out.err};
    }
    // check sees only a successful command's output; when it fails, that counts as a failure of
    // command i, with i commands done.
    if (s.check) {
      if (auto st = s.check(out.out); !st) return {i, st.error()};
    }
  }
  return {s.doCmds.size(), {}};
}

base::Status changeLog::apply(const base::Call& call, const step& s) {
  std::lock_guard lock(mu_);
  // A v6 step skipped after IPv6 was given up records nothing.
  if (s.v6 && noV6_) return base::ok();
  bool recorded = false;
  // The undo is saved before any do command runs, so a crash partway through the step leaves it in
  // the journal. If saving fails, the entry is popped and nothing runs.
  if (!s.undo.empty() || !s.after.empty()) {
    journalEntry e;
    e.Desc = s.desc;
    e.Group = s.group;
    e.Undo = s.undo;
    e.After = s.after;
    e.DeviceBound = s.device;
    jf_.Entries.push_back(std::move(e));
    if (auto st = saveLocked(); !st) {
      jf_.Entries.pop_back();
      return st;
    }
    recorded = true;
  }
  auto [done, err] = runLocked(call, s);
  if (!err) return base::ok();
  // If the change was already in place, the recorded undo is dropped unless ownExists is set, so
  // revert leaves the existing change alone.
  if (err.same(errAlreadyInPlace())) {
    if (recorded && !s.ownExists) dropLocked(jf_.Entries.size() - 1);
    return base::ok();
  }
  // Nothing changed when the first command failed; a partial change stays for revert.
  if (recorded && done == 0) dropLocked(jf_.Entries.size() - 1);
  if (s.bestEffort) return base::ok();
  // Setting noV6_ makes every later v6 step return at the top of apply without running.
  if (s.gate6 && v6Optional_) {
    noV6_ = true;
    warn_(fmt::format("IPv6 is unavailable on this host ({}); the tunnel runs IPv4 only",
                      err.message()));
    return base::ok();
  }
  if (s.optional) {
    warn_(fmt::format("{}: {}", s.desc, err.message()));
    return base::ok();
  }
  if (!s.hint.empty()) {
    return base::fail(base::Error::Wrapping(
        fmt::format("tun: {} ({}): {}", s.desc, s.hint, err.message()), {err}));
  }
  return base::fail(
      base::Error::Wrapping(fmt::format("tun: {}: {}", s.desc, err.message()), {err}));
}

// An empty group reverts everything, inherited entries included. A named group skips inherited
// entries even when their group matches. Failing entries stay: own ones count an attempt,
// inherited ones do not, and none is dropped however many times it fails.
base::Status changeLog::revert(const base::Call& call, std::string_view group) {
  std::lock_guard lock(mu_);
  std::vector<base::Error> errs;
  std::vector<journalEntry> keep;
  for (auto it = jf_.Entries.rbegin(); it != jf_.Entries.rend(); ++it) {
    bool ours = group.empty() || (it->Group == group && !it->Inherited);
    if (!ours) {
      keep.push_back(*it);
      continue;
    }
    auto st = runUndo(call, *r_, *it);
    if (st) continue;
    errs.push_back(base::Error::Wrapping(fmt::format("undo {}: {}", it->Desc, st.error().message()),
                                         {st.error()}));
    if (!it->Inherited) ++it->Attempts;
    keep.push_back(*it);
  }
  std::reverse(keep.begin(), keep.end());
  jf_.Entries = std::move(keep);
  if (auto st = saveLocked(); !st) errs.push_back(st.error());
  if (auto err = base::join(errs)) return base::fail(err);
  return base::ok();
}

void changeLog::setRetryDelay(base::Duration d) {
  std::lock_guard lock(mu_);
  retryDelay_ = d;
}

void changeLog::setV6Optional(bool on) {
  std::lock_guard lock(mu_);
  v6Optional_ = on;
}

void changeLog::disableV6() {
  std::lock_guard lock(mu_);
  noV6_ = true;
}

bool changeLog::noV6() const {
  std::lock_guard lock(mu_);
  return noV6_;
}

// A copy taken under the lock, so later applies do not change what the caller holds.
journalFile changeLog::journal() const {
  std::lock_guard lock(mu_);
  return jf_;
}

}  // namespace orvo::proxy::tun
