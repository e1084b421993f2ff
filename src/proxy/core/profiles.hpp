// The profile store: the user's profiles, one JSON file each in one folder, and the record of
// the active one; plus the two operations every holder of a profile relies on, Normalize and
// CloneProfile.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::core {

// Fills defaults and puts the rules into shape: unique rule ids, exactly one default rule, last,
// enabled and without conditions. Never fails.
void Normalize(model::Profile& profile);

// A deep copy. An empty member list of a group and an empty ALPN list become absent in the copy.
model::Profile CloneProfile(const model::Profile& profile);

// The name rules of stored profiles; null when the name is acceptable.
base::Status ValidName(std::string_view name);

// One row of the profile list.
struct ProfileMeta {
  std::string Name;                       // "name"
  base::Time Modified = base::kZeroTime;  // "modified"; kZeroTime when it cannot be examined
  int64_t Proxies = 0;                    // "proxies"; 0 when the profile cannot be read
  int64_t Rules = 0;                      // "rules"; after normalisation, 0 when unreadable
  bool Active = false;                    // "active"
  friend bool operator==(const ProfileMeta&, const ProfileMeta&) = default;
};

template <class F>
void jsonFields(F& f, ProfileMeta& m) {
  f.name("core.ProfileMeta");
  f("name", m.Name);
  f("modified", m.Modified);
  f("proxies", m.Proxies);
  f("rules", m.Rules);
  f("active", m.Active);
}

// The profiles of one folder. Every public operation is safe from any thread; file operations
// are serialised by one lock, which is always the innermost lock of its callers. All
// operations block on the file system: call them on the blocking pool from an event loop.
class ProfileStore {
 public:
  // Creates the folder with its missing parents (0700). When it holds no profile, saves the
  // default profile as "Default" and marks it active.
  friend base::Result<std::unique_ptr<ProfileStore>> NewProfileStore(std::string dir);

  // Every stored profile, ordered by name without regard to case. Never fails: a folder that
  // cannot be read gives an empty list.
  std::vector<ProfileMeta> List();
  // The named profile laid over the default profile and normalised.
  base::Result<model::Profile> Load(std::string_view name);
  // Stores the profile under its Name; the previous content is kept in a ".bak" file.
  base::Status Save(const model::Profile& profile);
  // Removes the named profile and its backup; the active profile cannot be removed.
  base::Status Delete(std::string_view name);
  // Renames a profile, its content and the active mark.
  base::Status Rename(std::string_view oldName, std::string_view newName);
  // Whether the name is valid and its file exists.
  bool Exists(std::string_view name) const;
  // The active profile's name: the recorded one while its file exists, else the first stored
  // name, else "Default".
  std::string Active();
  // Marks an existing profile active.
  base::Status SetActive(std::string_view name);

  const std::string& dir() const { return dir_; }

 private:
  explicit ProfileStore(std::string dir) : dir_(std::move(dir)) {}

  std::string file(std::string_view name) const;
  base::Result<std::vector<std::string>> names() const;
  base::Result<model::Profile> loadLocked(std::string_view name) const;
  std::string activeLocked() const;
  void setActive(std::string_view name);
  void setActiveLocked(std::string_view name);

  std::mutex mu_;
  const std::string dir_;
};

base::Result<std::unique_ptr<ProfileStore>> NewProfileStore(std::string dir);

}  // namespace orvo::proxy::core
