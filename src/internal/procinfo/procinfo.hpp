// Process identification: which process on this computer owns a TCP or UDP socket, what a
// process is (id, parent, executable, name, account, start time, app bundle), its chain of
// parents, and every running process.
//
// Every call blocks (kernel socket tables, process files): run it on the blocking pool. All
// calls share one resolver with its caches for the life of the process (resolver.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/netaddr.hpp"
#include "base/text.hpp"

namespace orvo::internal::procinfo {

// One process as the package reports it.
struct Info {
  int64_t PID = 0;
  int64_t PPID = 0;
  std::string Path;  // the executable's full path; empty when it cannot be read
  std::string Name;  // the executable's file name, else the kernel's short process name
  std::string User;  // account name of UID; empty when unknown
  int64_t UID = 0;   // effective user id (0 is root, a real value)
  base::Time Start = base::kZeroTime;  // when the process started (microseconds)
  std::string Bundle;   // identifier of the app bundle holding the executable
  std::string AppPath;  // the outermost ".app" folder holding the executable, else Path

  friend bool operator==(const Info&, const Info&) = default;
};

template <class F>
void jsonFields(F& f, Info& i) {
  f.name("procinfo.Info");
  f("pid", i.PID);
  f("ppid", i.PPID);
  f("path", i.Path, base::json::kOmitEmpty);
  f("name", i.Name);
  f("user", i.User, base::json::kOmitEmpty);
  f("uid", i.UID);
  f("start", i.Start, base::json::kOmitZero);
  f("bundle", i.Bundle, base::json::kOmitEmpty);
  f("appPath", i.AppPath, base::json::kOmitEmpty);
}

// "procinfo: not found": wrapped by every outcome in which no matching socket or no such
// process exists.
const base::Error& ErrNotFound();

// What a socket lookup gives. With an error, info may still name the socket's process: a
// socket whose process has exited (or is unknown) carries its pid (0 or less when unknown),
// uid and account name. Take info as the owner when err is null or info.PID is not 0.
struct [[nodiscard]] Lookup {
  Info info;
  base::Error err;
};

// The owner of the TCP socket whose own end is local (the application's address and
// source port) and whose far end is remote (an absent address or port 0: any).
Lookup LookupTCP(const base::AddrPort& local, const base::AddrPort& remote);
// The same for a UDP socket.
Lookup LookupUDP(const base::AddrPort& local, const base::AddrPort& remote);

// The same answers when they are known at once, from what the lookup keeps and a few
// bounded reads (cheap enough for a loop's thread); nullopt when only the calls above,
// which may search every process, would tell.
std::optional<Lookup> LookupTCPAtOnce(const base::AddrPort& local, const base::AddrPort& remote);
std::optional<Lookup> LookupUDPAtOnce(const base::AddrPort& local, const base::AddrPort& remote);

// The parents of pid, nearest first, without pid itself: at most n (1 to 64; any other n
// means 64). Ends at the first parent that cannot be read, a loop, or a parent that started
// after its child (a reused pid). Empty when pid itself cannot be read.
std::vector<Info> Ancestors(int64_t pid, int n);
// The same when known at once (see LookupTCPAtOnce); nullopt otherwise.
std::optional<std::vector<Info>> AncestorsAtOnce(int64_t pid, int n);

// Every running process, sorted by PID.
base::Result<std::vector<Info>> List();

}  // namespace orvo::internal::procinfo
