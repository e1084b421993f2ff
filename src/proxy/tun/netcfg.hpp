// One change of the host, as a running tunnel makes it: the commands that make it and the
// commands that take it back. The plan builders (plan.hpp) make steps; the change log
// (journal.hpp) applies them and records their undo.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "proxy/tun/routecheck.hpp"

namespace orvo::proxy::tun {

// One command: the program (an absolute path on macOS, a bare tool name on Linux), then
// its arguments. Never empty.
using commandArgv = std::vector<std::string>;

// Receives a warning, already formatted.
using warnFn = std::function<void(const std::string&)>;

// One planned change of the host.
struct step {
  std::string desc;   // lower case, such as: route 0.0.0.0/1 into utun5
  std::string group;  // "physical" for what depends on the physical interface, else ""
  std::vector<commandArgv> doCmds;  // make the change, in order
  std::vector<commandArgv> undo;    // take it back, in order
  std::vector<commandArgv> after;   // run after the undo commands whatever their outcome
  bool optional = false;            // a failure warns and the plan goes on
  bool bestEffort = false;          // a failure is ignored without a word
  bool v6 = false;                  // skipped once IPv6 has been given up
  bool gate6 = false;  // decides whether IPv6 is usable: when optional, failing gives it up
  int retries = 0;     // more tries of each do command after a failure
  std::vector<std::string> exists;  // phrases of a failure that mean "already in place"
  bool ownExists = false;           // a change found in place is ours: its undo stays recorded
  bool device = false;              // dies with the TUN device: the undo lives in memory only
  outputCheck check;                // of a successful do command's standard output
  std::string hint;                 // a remedy the failure's message names
};

}  // namespace orvo::proxy::tun
