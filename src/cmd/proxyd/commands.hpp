// The program's description for the frame and its two extra commands: "user-proxy", which
// the desktop app runs as the signed-in user where each user has a system proxy of their
// own, and "cleanup", which an administrator runs to stop the service and undo what it
// changed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "internal/engine/app.hpp"
#include "internal/svc/svc.hpp"
#include "internal/sysnet/host.hpp"

namespace orvo::cmd::proxyd {

// What the commands reach: the frame's process (the service host with its root and root
// check, the outputs) and the host of the system settings (null: this computer).
struct Deps {
  internal::engine::Process Proc;
  std::shared_ptr<const internal::sysnet::Host> System;
};

// The service this program installs.
internal::svc::Spec serviceSpec();

// The help text printed after the frame's usage lines.
std::string usageText();

// The whole program over deps.
internal::engine::App NewApp(const Deps& deps);

// The entries of a ";"-separated text: each piece without spaces and tabs at its ends,
// empty pieces dropped.
std::vector<std::string> splitSemi(std::string_view text);

// "user-proxy set|restore --state <file> [--manual host:port] [--bypass list]": points
// this user's proxy settings at the local port, recording the previous ones in the journal
// file first, or puts back what the journal file recorded. Exit codes: 0 done, 1 the
// journal operation failed, 2 a usage error.
int userProxy(const Deps& deps, const std::vector<std::string>& args);

// "cleanup": as an administrator, stops the service when it runs, then calls cleanup.
// Exit codes: 0 done, 1 the cleanup failed, 77 not an administrator.
int cleanup(const Deps& deps, const internal::svc::Spec& spec,
            const internal::engine::CleanupFn& cleanupFn);

}  // namespace orvo::cmd::proxyd
