// libFuzzer target for the files the engine reads back from its data folder (scripts/fuzz
// state_files): the first byte picks the file, the rest is its content, written into a
// folder made once per process and read by the engine's own reader:
//   0 the settings journal            3 a stored profile
//   1 a "networksetup" proxy state    4 the profile store's record of the active profile
//   2 a "linux-desktop" proxy state   5 the placeholder addresses
//                                     6 the record of the app (app.json)
//
// Besides crashes and sanitizer reports it checks that text that is not JSON is refused
// without filling anything, and that what a reader accepts, written by the engine's own
// writer of that file, reads back the same: the journal less one kind, a proxy state merged
// with itself, a stored profile saved again, the active profile's name, the placeholder pool
// and the app record.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/netaddr.hpp"
#include "base/text.hpp"
#include "internal/svc/appwatch.hpp"
#include "internal/sysnet/journal.hpp"
#include "internal/sysnet/proxy.hpp"
#include "internal/sysnet/proxy_lin.hpp"
#include "internal/sysnet/proxy_mac.hpp"
#include "internal/sysnet/snapshot.hpp"
#include "invariant.hpp"
#include "proxy/core/fakeip.hpp"
#include "proxy/core/profiles.hpp"
#include "support/temp_dir.hpp"

namespace base = orvo::base;
namespace json = orvo::base::json;
namespace sysnet = orvo::internal::sysnet;
namespace svc = orvo::internal::svc;
namespace core = orvo::proxy::core;

namespace {

// This process's folder, removed when it exits; in memory where the system has a folder
// there (every file the engine writes is synced, which on a disk takes most of the time).
const orvo::testing::TempDir& scratch() {
  static const orvo::testing::TempDir folder = [] {
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    return orvo::testing::TempDir();
  }();
  return folder;
}

template <class T>
std::string encoded(const T& value, std::string_view input) {
  auto text = json::encode(value);
  if (!text) failInvariant("what was read cannot be written", input);
  return std::move(*text);
}

bool isJSON(std::string_view text) { return static_cast<bool>(json::parse(text)); }

// ---- the settings journal and its snapshots

// A snapshot merged with itself on a host of the system its backend belongs to keeps its
// envelope; its state is the state as its backend writes it when the backend reads it, and
// stays as it was when it does not.
template <class State>
void mergesWithItself(const sysnet::Snapshot& snap, std::string_view os, std::string_view input) {
  sysnet::Host host;
  host.OS = std::string(os);
  const sysnet::Snapshot merged = host.mergeSnapshots(snap, snap);
  if (merged.Kind != snap.Kind || merged.OS != snap.OS || merged.Backend != snap.Backend ||
      merged.Taken != snap.Taken) {
    failInvariant("a merge changes the snapshot's envelope", input);
  }
  State state{};
  if (!sysnet::decodeState(state, snap)) {
    if (merged.State.text != snap.State.text) {
      failInvariant("a state its backend refuses is changed by a merge", input);
    }
    return;
  }
  const std::string written = encoded(state, input);
  if (merged.State.text != written) {
    failInvariant("a state merged with itself is not the state read", input);
  }
  State again{};
  if (!json::decode(written, again) || encoded(again, input) != written) {
    failInvariant("a state written reads back differently", input);
  }
}

void snapshotMerges(const sysnet::Snapshot& snap, std::string_view input) {
  if (snap.Kind != sysnet::kSystemProxyKind) return;
  if (snap.Backend == sysnet::kMacBackend) {
    mergesWithItself<sysnet::macProxyState>(snap, "darwin", input);
  }
  if (snap.Backend == sysnet::kLinuxBackend) {
    mergesWithItself<sysnet::linuxProxyState>(snap, "linux", input);
  }
}

void settingsJournal(std::string_view text, std::string_view input) {
  const std::string path = scratch().write("system-journal.json", text);
  auto records = sysnet::readJournalFile(path);
  if (!records) return;
  if (!isJSON(text) && !base::trimSpaceUnicode(text).empty()) {
    failInvariant("a journal that is not JSON is read", input);
  }
  for (const sysnet::Record& r : *records) snapshotMerges(r.Snapshot, input);
  if (records->empty()) return;

  // The journal written without its first kind reads as the records read, less that kind.
  auto journal = sysnet::Journal::OpenJournal(path);
  if (!journal) failInvariant("a journal that reads does not open", input);
  const std::string kind = records->front().Kind;
  if (!(*journal)->Remove(kind)) failInvariant("the journal cannot be written", input);
  std::vector<sysnet::Record> rest;
  for (const sysnet::Record& r : *records) {
    if (r.Kind != kind) rest.push_back(r);
  }
  auto after = sysnet::readJournalFile(path);
  if (!after) failInvariant("the journal written does not read", input);
  if (encoded(*after, input) != encoded(rest, input)) {
    failInvariant("the journal written reads back other records", input);
  }
}

template <class State>
void proxyState(std::string_view text, std::string_view os, std::string_view backend,
                std::string_view input) {
  sysnet::Snapshot snap;
  snap.Kind = std::string(sysnet::kSystemProxyKind);
  snap.OS = std::string(os);
  snap.Backend = std::string(backend);
  snap.State = json::RawJSON{std::string(text)};
  mergesWithItself<State>(snap, os, input);
}

// ---- the profile store

core::ProfileStore& store() {
  static const std::unique_ptr<core::ProfileStore> made = [] {
    auto s = core::NewProfileStore(scratch().file("profiles"));
    if (!s || !(*s)->Save(orvo::proxy::model::Defaults("Work"))) std::abort();
    return std::move(*s);
  }();
  return *made;
}

int64_t countOf(const auto& list) { return list ? static_cast<int64_t>(list->size()) : 0; }

void storedProfile(std::string_view text, std::string_view input) {
  core::ProfileStore& s = store();
  const std::string path = scratch().write("profiles/Fuzz.json", text);
  auto loaded = s.Load("Fuzz");
  core::ProfileMeta row;
  for (const core::ProfileMeta& m : s.List()) {
    if (m.Name == "Fuzz") row = m;
  }
  if (row.Name != "Fuzz") failInvariant("a stored profile is not listed", input);
  if (!loaded) {
    if (row.Proxies != 0 || row.Rules != 0) {
      failInvariant("a profile that does not load is listed with counts", input);
    }
  } else {
    if (!isJSON(text)) failInvariant("a profile that is not JSON loads", input);
    if (row.Proxies != countOf(loaded->Proxies) || row.Rules != countOf(loaded->Rules)) {
      failInvariant("the list counts another profile than the one loaded", input);
    }
    if (!s.Save(*loaded)) failInvariant("a profile that loads cannot be saved", input);
    auto again = s.Load("Fuzz");
    if (!again || encoded(*again, input) != encoded(*loaded, input)) {
      failInvariant("a profile saved loads back differently", input);
    }
  }
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".bak");
}

void activeProfile(std::string_view text, std::string_view input) {
  core::ProfileStore& s = store();
  (void)scratch().write("profiles/state.json", text);
  const std::string active = s.Active();
  if (!s.Exists(active)) failInvariant("the active profile does not exist", input);
  if (!s.SetActive(active) || s.Active() != active) {
    failInvariant("the active profile written reads back as another", input);
  }
}

// ---- the placeholder addresses

// The range the file names for key ("v4", "v6" in any letter case, the last one winning),
// else fallback: most files then fit the pool made for them.
base::Prefix rangeNamed(const json::Value& doc, std::string_view key, std::string_view fallback) {
  std::string_view text = fallback;
  for (const json::Member& m : doc.members()) {
    if (base::equalFoldUnicode(m.key, key) && m.value.kind() == json::Kind::String) {
      text = m.value.text();
    }
  }
  if (auto p = base::parsePrefix(text)) return *p;
  return *base::parsePrefix(fallback);
}

// Every key and text in the document: a name among none of them is new to the pool.
void collectTexts(const json::Value& v, std::set<std::string, std::less<>>& into) {
  into.insert(v.text());
  for (const json::Value& item : v.items()) collectTexts(item, into);
  for (const json::Member& m : v.members()) {
    into.insert(m.key);
    collectTexts(m.value, into);
  }
}

std::string newName(const std::set<std::string, std::less<>>& taken, std::string_view stem) {
  std::string name(stem);
  for (int n = 0; taken.contains(name); ++n) name = std::string(stem) + std::to_string(n);
  return name;
}

void placeholders(std::string_view text, std::string_view input) {
  const std::string fileA = scratch().write("placeholders-a.json", text);
  auto doc = json::parse(text);
  const json::Value none;
  const json::Value& top = doc ? *doc : none;
  const base::Prefix v4 = rangeNamed(top, "v4", "198.18.0.0/15");
  const base::Prefix v6 = rangeNamed(top, "v6", "fdfe:dcba:9876::/48");
  auto a = core::NewFakeIP(v4, v6, fileA, {});
  if (!doc) {
    if (a->Len() != 0 || a->next4() != 0 || a->next6() != 0) {
      failInvariant("a state file that is not JSON fills the pool", input);
    }
    return;
  }

  // A change makes the pool write its state; a pool that reads it holds the same mapping.
  std::set<std::string, std::less<>> taken;
  collectTexts(top, taken);
  const std::string first = newName(taken, "first.invalid");
  const std::string second = newName(taken, "second.invalid");
  const base::Addr first4 = a->Lookup(first, false);
  const base::Addr first6 = a->Lookup(first, true);
  if (!a->Save()) failInvariant("the pool cannot write its state", input);
  const std::string fileB = scratch().write("placeholders-b.json", scratch().read(fileA));
  auto b = core::NewFakeIP(v4, v6, fileB, {});
  if (b->Len() != a->Len() || b->next4() != a->next4() || b->next6() != a->next6()) {
    failInvariant("the pool read back has other names or cursors", input);
  }
  if (b->Lookup(first, false) != first4 || b->Lookup(first, true) != first6) {
    failInvariant("the pool read back gives a name other addresses", input);
  }
  // The same next change, written by both pools, gives the same file.
  for (const auto& pool : {a, b}) {
    (void)pool->Lookup(second, false);
    (void)pool->Lookup(second, true);
    if (!pool->Save()) failInvariant("the pool cannot write its state", input);
  }
  if (scratch().read(fileA) != scratch().read(fileB)) {
    failInvariant("the pool read back writes another state", input);
  }
}

// ---- the app record

void appRecord(std::string_view text, std::string_view input) {
  const std::string path = scratch().write("app.json", text);
  auto record = svc::readAppRecordAt(path);
  if (!record) return;
  if (!isJSON(text)) failInvariant("an app record that is not JSON is read", input);
  if (!svc::UsableAppPath(record->Path)) failInvariant("an unusable app path is read", input);
  if (!svc::writeAppRecordAt(path, *record))
    failInvariant("the app record cannot be written", input);
  if (svc::readAppRecordAt(path) != record) {
    failInvariant("the app record written reads back differently", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = input.substr(1);
  switch (data[0] % 7) {
    case 0:
      settingsJournal(text, input);
      break;
    case 1:
      proxyState<sysnet::macProxyState>(text, "darwin", sysnet::kMacBackend, input);
      break;
    case 2:
      proxyState<sysnet::linuxProxyState>(text, "linux", sysnet::kLinuxBackend, input);
      break;
    case 3:
      storedProfile(text, input);
      break;
    case 4:
      activeProfile(text, input);
      break;
    case 5:
      placeholders(text, input);
      break;
    case 6:
      appRecord(text, input);
      break;
  }
  return 0;
}
