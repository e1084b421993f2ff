// SSH sign-in methods from a proxy's private key and password, and the pinned host key's
// stored form.
#include "proxy/outbound/ssh.hpp"

#include <libssh/libssh.h>

#include "base/text.hpp"

namespace orvo::proxy::outbound {

namespace {

// Reads a private key; asked is set when the key wanted a pass phrase that was not given.
base::Result<std::shared_ptr<ssh_key_struct>> importKey(const std::string& text,
                                                        const char* passphrase, bool* asked) {
  // Called by the import for a key with a pass phrase when none is given; answering
  // nothing fails the import.
  auto ask = [](const char*, char*, size_t, int, int, void* userdata) -> int {
    *static_cast<bool*>(userdata) = true;
    return -1;
  };
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase, passphrase ? nullptr : +ask,
                                         asked, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    return base::fail(passphrase ? "ssh: cannot decrypt the private key with this passphrase"
                                 : "ssh: cannot parse the private key");
  }
  return std::shared_ptr<ssh_key_struct>(key, ssh_key_free);
}

base::Error unreadable(const base::Error& cause) {
  return base::wrap(cause, "the SSH private key could not be read");
}

}  // namespace

base::Result<sshMethods> sshAuthMethods(std::string_view privateKey, const std::string& password) {
  sshMethods methods;
  bool passphraseUsed = false;
  std::string key(base::trimSpaceUnicode(privateKey));
  if (!key.empty()) {
    bool asked = false;
    auto k = importKey(key, nullptr, &asked);
    if (!k && asked) {
      if (password.empty()) {
        return base::fail("the SSH private key is encrypted: enter its passphrase in the "
                          "password field");
      }
      passphraseUsed = true;
      k = importKey(key, password.c_str(), nullptr);
    }
    if (!k) return base::fail(unreadable(k.error()));
    methods.push_back({.kind = sshAuthMethod::Kind::PublicKey, .key = std::move(*k)});
  }
  if (!password.empty() && !passphraseUsed) {
    methods.push_back({.kind = sshAuthMethod::Kind::Password, .password = password});
    methods.push_back({.kind = sshAuthMethod::Kind::KeyboardInteractive, .password = password});
  }
  if (methods.empty()) return base::fail("SSH needs a password or a private key");
  return methods;
}

base::Result<std::string> normalizeSSHPin(std::string_view text) {
  std::string_view t = base::trimSpaceUnicode(text);
  if (t.empty()) return std::string();
  constexpr std::string_view kPrefix = "SHA256:";
  if (t.size() <= kPrefix.size() || !base::equalFoldUnicode(t.substr(0, kPrefix.size()), kPrefix)) {
    return base::fail(base::errorf(
        "the pinned SSH host key must be a SHA256 fingerprint like SHA256:AbC…, got {}",
        base::quote(t)));
  }
  std::string_view rest = t.substr(kPrefix.size());
  while (!rest.empty() && rest.back() == '=') rest.remove_suffix(1);
  return std::string(kPrefix) + std::string(rest);
}

}  // namespace orvo::proxy::outbound
