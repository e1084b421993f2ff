// SSH proxies: the sign-in methods made from a proxy's private key and password, and the
// pinned host-key fingerprint. The profile check prepares both; the SSH dialer uses them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct ssh_key_struct;

namespace orvo::proxy::outbound {

// One way to sign in to an SSH server.
struct sshAuthMethod {
  enum class Kind {
    PublicKey,            // the private key
    Password,             // the password
    KeyboardInteractive,  // every question of every challenge answered with the password
  };
  Kind kind = Kind::Password;
  std::shared_ptr<ssh_key_struct> key{};  // PublicKey only
  std::string password{};                 // Password and KeyboardInteractive
};
using sshMethods = std::vector<sshAuthMethod>;

// The sign-in methods, in order: the private key (the key itself in PEM or OpenSSH form,
// not a file name; blank: none), decrypted with the password when it has a pass phrase;
// then, when the password did not serve as the pass phrase, the password and
// keyboard-interactive. Errors: "the SSH private key is encrypted: enter its passphrase in
// the password field", "the SSH private key could not be read: ...", "SSH needs a password
// or a private key".
base::Result<sshMethods> sshAuthMethods(std::string_view privateKey, const std::string& password);

// The pinned host key in its stored form: "SHA256:" and the fingerprint without trailing
// "=" signs ("" when the text is blank: no pin). The prefix may be written in any case.
// Error: "the pinned SSH host key must be a SHA256 fingerprint like SHA256:AbC…, got %q".
base::Result<std::string> normalizeSSHPin(std::string_view text);

}  // namespace orvo::proxy::outbound
