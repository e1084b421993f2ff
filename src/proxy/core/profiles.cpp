/*
 * Keeps named profiles as JSON files in one directory, one "<name>.json" per profile, with
 * "state.json" beside them recording which profile is active. Public methods take the store's
 * mutex and then call the *Locked helpers, which expect it held. Loading decodes a file over the
 * defaults and runs Normalize, so every loaded profile has its empty DNS and option settings
 * filled in and exactly one default rule, placed last. Saving replaces files atomically and first
 * copies the previous file to a ".bak" sibling. Letter case is ignored when deciding which profile
 * is active or whether a name is taken.
 */
#include "proxy/core/profiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/clock.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace orvo::proxy::core {

namespace fs = std::filesystem;
using base::Error;
using base::fail;
using base::Result;
using base::Status;
using model::Profile;
using model::Rule;

namespace {

// Owner-only permissions: profile, backup and state files are written 0600 and the directory is
// created 0700.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr std::string_view kStateFile = "state.json";

// Wraps an errno value so osError can report a failed unlink or rename.
boost::system::error_code errnoCode(int e) {
  return boost::system::error_code(e, boost::system::system_category());
}

// Any successful stat counts, whatever the entry's type; a stat that fails for any reason reads as
// absent.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A path in its cleaned form, without a trailing separator (the root stays "/").
std::string cleanPath(const fs::path& p) {
  // lexically_normal folds "." and ".." without touching the disk; "/p/a/" becomes "/p/a", and an
  // empty result becomes ".".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Text before the first "." with trailing spaces dropped, lower-cased: "Com1 .txt" gives "com1",
// so a reserved stem is caught whatever follows it.
std::string lowerStem(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  return base::toLowerUnicode(stem);
}

// The reserved device names con, prn, aux, nul, com1 to com9 and lpt1 to lpt9, built once on the
// first call.
bool reservedStem(std::string_view stem) {
  static const std::set<std::string, std::less<>> kStems = [] {
    std::set<std::string, std::less<>> s = {"con", "prn", "aux", "nul"};
    for (char d = '1'; d <= '9'; ++d) {
      s.insert(std::string("com") + d);
      s.insert(std::string("lpt") + d);
    }
    return s;
  }();
  return kStems.contains(stem);
}

Result<std::string> encodeProfile(const Profile& p) {
  return base::json::encode(p, base::json::Style::Indented);
}

// The content of state.json: the active profile's name.
struct stateRecord {
  std::string active;
};

template <class F>
void jsonFields(F& f, stateRecord& s) {
  f.name("core.stateRecord");
  f("active", s.active);
}

}  // namespace

void Normalize(Profile& p) {
  Profile def = model::Defaults("");
  if (p.Version == 0) p.Version = 1;
  if (p.DNS.Mode.empty()) p.DNS.Mode = def.DNS.Mode;
  if (p.DNS.FakeIPv4.empty()) p.DNS.FakeIPv4 = def.DNS.FakeIPv4;
  if (p.DNS.FakeIPv6.empty()) p.DNS.FakeIPv6 = def.DNS.FakeIPv6;
  if (p.DNS.IPv6.empty()) p.DNS.IPv6 = def.DNS.IPv6;
  if (p.Options.Mode.empty()) p.Options.Mode = def.Options.Mode;
  if (p.Options.LogLevel.empty()) p.Options.LogLevel = def.Options.LogLevel;
  if (!p.DNS.Servers || p.DNS.Servers->empty()) p.DNS.Servers = def.DNS.Servers;
  if (p.Options.ListenPort == 0) p.Options.ListenPort = def.Options.ListenPort;
  if (p.Options.ConnectTimeout == 0) p.Options.ConnectTimeout = def.Options.ConnectTimeout;
  if (p.Options.MaxConnections == 0) p.Options.MaxConnections = def.Options.MaxConnections;
  if (!p.Proxies) p.Proxies.emplace();
  if (!p.Groups) p.Groups.emplace();

  // Only the sub-second part of the clock, 0 to 999999999, is used: nanos 123 and index 4 give the
  // ID "r123-4".
  auto now = base::wallNow().time_since_epoch();
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1000000000;

  std::vector<Rule> out;
  std::set<std::string, std::less<>> taken;
  std::optional<Rule> defRule;
  if (p.Rules) {
    out.reserve(p.Rules->size() + 1);
    for (size_t i = 0; i < p.Rules->size(); ++i) {
      Rule& r = (*p.Rules)[i];
      // An empty or repeated ID is replaced; the first rule holding an ID keeps it, and the index
      // keeps generated IDs distinct within one call.
      if (r.ID.empty() || taken.contains(r.ID)) r.ID = fmt::format("r{}-{}", nanos, i);
      taken.insert(r.ID);
      // Only the first default rule is kept; later ones are dropped, though their IDs were still
      // recorded in taken.
      if (r.Default) {
        if (!defRule) defRule = std::move(r);
        continue;
      }
      out.push_back(std::move(r));
    }
  }
  // Without a default rule a built-in one is added, named "Default" with the action "direct".
  if (!defRule) {
    defRule.emplace();
    defRule->ID = "r-default";
    defRule->Name = "Default";
    defRule->Action.Type = "direct";
  }
  // The default rule is forced on and stripped of app, host, port and network conditions, then
  // appended after the other rules, which keep their order.
  defRule->Enabled = true;
  defRule->Default = true;
  defRule->Apps.clear();
  defRule->Hosts.clear();
  defRule->Ports.clear();
  defRule->Network.clear();
  if (defRule->Name.empty()) defRule->Name = "Default";
  out.push_back(std::move(*defRule));
  p.Rules = std::move(out);
}

// Copies the profile, then turns an empty ALPN list or an empty member list into an absent one.
Profile CloneProfile(const Profile& profile) {
  Profile c = profile;
  if (c.Proxies) {
    for (model::Proxy& px : *c.Proxies) {
      if (px.TLS && px.TLS->ALPN && px.TLS->ALPN->empty()) px.TLS->ALPN.reset();
    }
  }
  if (c.Groups) {
    for (model::Group& g : *c.Groups) {
      if (g.Members && g.Members->empty()) g.Members.reset();
    }
  }
  return c;
}

// Checks the name trimmed of white space: "aux.backup" is rejected through its stem "aux", "state"
// because of state.json, and the 80 limit counts bytes, not characters.
Status ValidName(std::string_view name) {
  std::string_view t = base::trimSpaceUnicode(name);
  if (t.empty()) return fail("the profile name cannot be empty");
  if (t.find_first_of("\\/:<>|,\"*?") != std::string_view::npos) {
    return fail("a profile name cannot contain \\ / : < > | , \" * or ?");
  }
  if (std::any_of(t.begin(), t.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("a profile name cannot contain control characters");
  }
  if (base::equalFoldUnicode(t, "untitled") || base::equalFoldUnicode(t, "state") ||
      t.front() == '.' || reservedStem(lowerStem(t))) {
    return fail(fmt::format("{} is reserved", base::quote(t)));
  }
  if (t.size() > 80) return fail("the profile name is too long");
  return base::ok();
}

// Creates the directory if needed; when it holds no profile, or cannot be listed, a default
// profile "Default" is saved and marked active, and a failed save fails the store.
Result<std::unique_ptr<ProfileStore>> NewProfileStore(std::string dir) {
  if (auto st = base::mkdirAll(dir, kDirMode); !st) return fail(st.error());
  std::unique_ptr<ProfileStore> s(new ProfileStore(std::move(dir)));
  auto names = s->names();
  if (!names || names->empty()) {
    if (auto st = s->Save(model::Defaults("Default")); !st) return fail(st.error());
    s->setActive("Default");
  }
  return s;
}

// When cleaning takes the path out of the directory, as for the name "../x", the fixed name
// ".invalid-name.json" inside it is used instead.
std::string ProfileStore::file(std::string_view name) const {
  fs::path p = fs::path(dir_) / (std::string(name) + ".json");
  std::string cleaned = cleanPath(p);
  if (cleanPath(fs::path(cleaned).parent_path()) != cleanPath(fs::path(dir_))) {
    return cleanPath(fs::path(dir_) / ".invalid-name.json");
  }
  return cleaned;
}

// Lists every entry ending in ".json" except directories and state.json, so "x.json.bak" is
// skipped; symlinks are not followed when telling directories apart.
Result<std::vector<std::string>> ProfileStore::names() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return fail(base::osError(ec, "open " + dir_));
  std::vector<std::pair<std::string, std::string>> found;  // lower-case form, name
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeEc;
    if (it->symlink_status(typeEc).type() == fs::file_type::directory) continue;
    std::string fileName = it->path().filename().string();
    if (!fileName.ends_with(".json")) continue;
    std::string name = fileName.substr(0, fileName.size() - 5);
    if (name == "state") continue;
    found.emplace_back(base::toLowerUnicode(name), std::move(name));
  }
  // A read error stops the loop and is reported here.
  if (ec) return fail(base::osError(ec, "readdir " + dir_));
  // Sorting the pairs orders names by lower-case form first, so "a" comes before "B".
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Starts from the defaults without proxies, groups or rules, so those come only from the file;
// Normalize then adds empty proxy and group lists and a default rule. The name given replaces the
// one stored in the file.
Result<Profile> ProfileStore::loadLocked(std::string_view name) const {
  auto data = base::readFile(file(name));
  if (!data) return fail(base::wrapf(data.error(), "profile {}", base::quote(name)));
  Profile p = model::Defaults(std::string(name));
  p.Proxies.reset();
  p.Groups.reset();
  p.Rules.reset();
  if (auto st = base::json::decode(*data, p); !st) {
    return fail(base::wrapf(st.error(), "profile {} is damaged", base::quote(name)));
  }
  p.Name = std::string(name);
  Normalize(p);
  return p;
}

Result<Profile> ProfileStore::Load(std::string_view name) {
  if (auto st = ValidName(name); !st) {
    return fail(base::wrapf(st.error(), "profile {}", base::quote(name)));
  }
  std::lock_guard lock(mu_);
  return loadLocked(name);
}

// The previous content is copied to ".bak" before the new content replaces the file.
Status ProfileStore::Save(const Profile& profile) {
  if (auto st = ValidName(profile.Name); !st) return st;
  std::lock_guard lock(mu_);
  auto data = encodeProfile(profile);
  if (!data) return fail(data.error());
  std::string path = file(profile.Name);
  if (auto old = base::readFile(path)) {
    // The backup is a convenience: a failure to write it does not stop the save.
    (void)base::writeFileAtomic(path + ".bak", *old, kFileMode);
  }
  return base::writeFileAtomic(path, *data, kFileMode);
}

// The active profile, compared ignoring letter case, cannot be deleted; a failure to remove the
// backup is ignored, but a failure to remove the profile is returned.
Status ProfileStore::Delete(std::string_view name) {
  if (auto st = ValidName(name); !st) return st;
  std::lock_guard lock(mu_);
  if (base::equalFoldUnicode(name, activeLocked())) {
    return fail("switch to another profile before deleting this one");
  }
  std::string path = file(name);
  if (!fileExists(path)) {
    return fail(fmt::format("there is no profile named {}", base::quote(name)));
  }
  ::unlink((path + ".bak").c_str());
  if (::unlink(path.c_str()) != 0) {
    return fail(base::osError(errnoCode(errno), "remove " + path));
  }
  return base::ok();
}

Status ProfileStore::Rename(std::string_view oldName, std::string_view newName) {
  if (auto st = ValidName(oldName); !st) return st;
  if (auto st = ValidName(newName); !st) return st;
  std::lock_guard lock(mu_);
  // Taken before any file moves: the active mark follows the profile it named.
  std::string active = activeLocked();
  std::string oldPath = file(oldName);
  std::string newPath = file(newName);
  bool sameIgnoringCase = base::equalFoldUnicode(oldName, newName);
  // An existing file under the new name blocks the rename unless the two names differ only in
  // letter case.
  bool taken = fileExists(newPath) && !sameIgnoringCase;
  if (!taken) {
    // Names are one profile whatever their letter case. On a file system that tells case
    // apart another spelling of the new name is a profile of its own, and only the
    // renamed profile's own file may be replaced.
    if (auto stored = names()) {
      for (const std::string& n : *stored) {
        std::error_code ec;
        if (base::equalFoldUnicode(n, newName) && !fs::equivalent(file(n), oldPath, ec)) {
          taken = true;
          break;
        }
      }
    }
  }
  if (taken) return fail(fmt::format("a profile named {} already exists", base::quote(newName)));
  auto p = loadLocked(oldName);
  if (!p) return fail(p.error());
  // For a change of letter case only, the file is renamed first so the new spelling exists on a
  // case-sensitive file system, then rewritten with the new name.
  if (sameIgnoringCase && oldName != newName) {
    if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
      return fail(base::osError(errnoCode(errno), "rename " + oldPath + " " + newPath));
    }
  }
  p->Name = std::string(newName);
  auto data = encodeProfile(*p);
  if (!data) return fail(data.error());
  // Written through a temporary sibling: for a change of letter case this file is the only
  // copy of the profile.
  if (auto st = base::writeFileAtomic(newPath, *data, kFileMode); !st) return st;
  // Only after the new file is written are the old file and its backup removed; failures to remove
  // them are ignored.
  if (!sameIgnoringCase) {
    ::unlink((oldPath + ".bak").c_str());
    ::unlink(oldPath.c_str());
  }
  if (base::equalFoldUnicode(active, oldName)) setActiveLocked(newName);
  return base::ok();
}

// Takes no lock: the answer can change before the caller acts on it.
bool ProfileStore::Exists(std::string_view name) const {
  return ValidName(name) && fileExists(file(name));
}

// The recorded name is used only while it is valid and its file exists; otherwise the first stored
// name, and "Default" when there is none, even without a file.
std::string ProfileStore::activeLocked() const {
  if (auto data = base::readFile((fs::path(dir_) / kStateFile).string())) {
    stateRecord s;
    if (base::json::decode(*data, s) && !s.active.empty() && ValidName(s.active) &&
        fileExists(file(s.active))) {
      return s.active;
    }
  }
  if (auto n = names(); n && !n->empty()) return n->front();
  return "Default";
}

std::string ProfileStore::Active() {
  std::lock_guard lock(mu_);
  return activeLocked();
}

// A failure to write state.json is only logged; the caller is not told.
void ProfileStore::setActiveLocked(std::string_view name) {
  stateRecord s{std::string(name)};
  auto data = base::json::encode(s);
  Status st = data ? base::writeFileAtomic((fs::path(dir_) / kStateFile).string(), *data, kFileMode)
                   : Status(fail(data.error()));
  if (!st) {
    base::logf("warn", "could not record {} as the active profile: {}", base::quote(name),
               st.error());
  }
}

void ProfileStore::setActive(std::string_view name) {
  std::lock_guard lock(mu_);
  setActiveLocked(name);
}

Status ProfileStore::SetActive(std::string_view name) {
  if (!Exists(name)) return fail(fmt::format("there is no profile named {}", base::quote(name)));
  setActive(name);
  return base::ok();
}

// A listing failure gives an empty list; a profile that cannot be stat'ed or loaded keeps a zero
// time or zero counts, and its rule count includes the default rule.
std::vector<ProfileMeta> ProfileStore::List() {
  std::lock_guard lock(mu_);
  std::string active = activeLocked();
  auto n = names();
  if (!n) return {};
  std::vector<ProfileMeta> out;
  out.reserve(n->size());
  for (const std::string& name : *n) {
    ProfileMeta m;
    m.Name = name;
    m.Active = name == active;
    struct stat st {};
    if (::stat(file(name).c_str(), &st) == 0) {
      m.Modified = base::Time(std::chrono::duration_cast<base::Time::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    if (auto p = loadLocked(name)) {
      m.Proxies = static_cast<int64_t>(p->Proxies ? p->Proxies->size() : 0);
      m.Rules = static_cast<int64_t>(p->Rules ? p->Rules->size() : 0);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace orvo::proxy::core
