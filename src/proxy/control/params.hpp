// The parameter records of the engine's control methods (rpc.cpp), one per kind of request,
// and the one way a method reads its "params" into its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/rpc/rpc.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::core {

// Decodes the parameters into the record; empty parameters decode nothing. A document the
// record cannot take fails with BAD_PARAMS (the record may hold part of it then).
template <class T>
base::Status decodeParams(const base::json::RawJSON& raw, T& record) {
  // Parameters that are left out keep every record field at its default; for example, logQuery
  // then sees Limit 0.
  if (raw.empty()) return base::ok();
  // The decoder's own message follows "invalid parameters: ", so the caller sees the decoder's
  // reason.
  if (base::Status st = base::json::decode(raw.text, record); !st) {
    return base::fail(
        internal::rpc::Errorf("BAD_PARAMS", "invalid parameters: {}", st.error().message()));
  }
  return base::ok();
}

// The name of a profile for profiles.switch and profiles.delete, or the name to look up for
// dns.explain.
struct nameParams {
  std::string Name;
};
template <class F>
void jsonFields(F& f, nameParams& p) {
  f.name("core.nameParams");
  f("name", p.Name);
}

// Copy true starts the new profile from the active one, false from the defaults; either way the
// profile takes Name.
struct createParams {
  std::string Name;
  bool Copy = false;
};
template <class F>
void jsonFields(F& f, createParams& p) {
  f.name("core.createParams");
  f("name", p.Name);
  f("copy", p.Copy);
}

struct renameParams {
  std::string From;
  std::string To;
};
template <class F>
void jsonFields(F& f, renameParams& p) {
  f.name("core.renameParams");
  f("from", p.From);
  f("to", p.To);
}

// Mode "new" saves a profile under Name, or under Filename without its last extension when Name is
// blank. "merge" and "replace" change the active profile. Any other mode only reports what Data
// holds.
struct importParams {
  std::string Data;
  std::string Filename;
  std::string Mode;
  std::string Name;
};
template <class F>
void jsonFields(F& f, importParams& p) {
  f.name("core.importParams");
  f("data", p.Data);
  f("filename", p.Filename);
  f("mode", p.Mode);
  f("name", p.Name);
}

// An empty Format or "json" is written by the engine itself; any other format goes with Platform
// to the export hook.
struct exportParams {
  std::string Format;
  std::string Platform;
};
template <class F>
void jsonFields(F& f, exportParams& p) {
  f.name("core.exportParams");
  f("format", p.Format);
  f("platform", p.Platform);
}

struct parseParams {
  std::string Text;
};
template <class F>
void jsonFields(F& f, parseParams& p) {
  f.name("core.parseParams");
  f("text", p.Text);
}

struct listParams {
  bool Closed = false;
};
template <class F>
void jsonFields(F& f, listParams& p) {
  f.name("core.listParams");
  f("closed", p.Closed);
}

// Each ID is closed on its own, and a PID above 0 also closes every connection of that process.
struct closeParams {
  std::vector<uint64_t> IDs;
  int64_t PID = 0;
};
template <class F>
void jsonFields(F& f, closeParams& p) {
  f.name("core.closeParams");
  f("ids", p.IDs);
  f("pid", p.PID);
}

// A Limit of 0 becomes 2000 in logQuery.
struct logParams {
  uint64_t After = 0;
  std::string Level;
  std::string Q;
  int64_t Limit = 0;
};
template <class F>
void jsonFields(F& f, logParams& p) {
  f.name("core.logParams");
  f("after", p.After);
  f("level", p.Level);
  f("q", p.Q);
  f("limit", p.Limit);
}

// A Top of 0 becomes 100 in statsGet.
struct statsParams {
  int64_t Top = 0;
};
template <class F>
void jsonFields(F& f, statsParams& p) {
  f.name("core.statsParams");
  f("top", p.Top);
}

struct seriesParams {
  bool Minute = false;
};
template <class F>
void jsonFields(F& f, seriesParams& p) {
  f.name("core.seriesParams");
  f("minute", p.Minute);
}

// An empty Network is taken as "tcp"; App may be a path, a bundle identifier or a program name, as
// testInput sorts it.
struct testParams {
  std::string App;
  int64_t PID = 0;
  std::string Host;
  int64_t Port = 0;
  std::string Network;
  std::optional<std::vector<model::Rule>> Rules;  // absent: the profile's own rules
};
template <class F>
void jsonFields(F& f, testParams& p) {
  f.name("core.testParams");
  f("app", p.App);
  f("pid", p.PID);
  f("host", p.Host);
  f("port", p.Port);
  f("network", p.Network);
  f("rules", p.Rules);
}

// A non-empty ID takes the active profile's proxy of that ID in place of Proxy; a proxy without a
// host is refused.
struct checkParams {
  model::Proxy Proxy;
  std::string ID;
  std::string Target;
  bool UDP = false;
};
template <class F>
void jsonFields(F& f, checkParams& p) {
  f.name("core.checkParams");
  f("proxy", p.Proxy);
  f("id", p.ID);
  f("target", p.Target);
  f("udp", p.UDP);
}

// Every ID is measured against URL at the same time, and results come back in the order they
// finish.
struct latencyParams {
  std::vector<std::string> IDs;
  std::string URL;
};
template <class F>
void jsonFields(F& f, latencyParams& p) {
  f.name("core.latencyParams");
  f("ids", p.IDs);
  f("url", p.URL);
}

struct selectParams {
  std::string Group;
  std::string Member;
};
template <class F>
void jsonFields(F& f, selectParams& p) {
  f.name("core.selectParams");
  f("group", p.Group);
  f("member", p.Member);
}

// modeSet accepts only "off", "tun" and "system".
struct modeParams {
  std::string Mode;
};
template <class F>
void jsonFields(F& f, modeParams& p) {
  f.name("core.modeParams");
  f("mode", p.Mode);
}

}  // namespace orvo::proxy::core
