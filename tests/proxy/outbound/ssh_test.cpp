// The sign-in methods made from an SSH proxy's key and password, and the pinned host key.
#include "proxy/outbound/ssh.hpp"

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <cstdlib>

#include "base/text.hpp"
#include "support/async_test.hpp"

namespace orvo::proxy::outbound {
namespace {

using testing::succeeded;
using Kind = sshAuthMethod::Kind;

// A private key made here: ed25519 keys are written in the OpenSSH form, ECDSA keys as PEM.
std::string newKey(ssh_keytypes_e type, const char* passphrase) {
  ssh_key key = nullptr;
  EXPECT_EQ(ssh_pki_generate(type, type == SSH_KEYTYPE_ECDSA_P256 ? 256 : 0, &key), SSH_OK);
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_privkey_base64(key, passphrase, nullptr, nullptr, &b64), SSH_OK);
  std::string out = b64 ? b64 : "";
  std::free(b64);
  ssh_key_free(key);
  return out;
}

std::vector<Kind> kinds(const sshMethods& m) {
  std::vector<Kind> out;
  for (const auto& x : m) out.push_back(x.kind);
  return out;
}

TEST(SSHAuthMethods, KeysAndPasswords) {
  for (auto type : {SSH_KEYTYPE_ED25519, SSH_KEYTYPE_ECDSA_P256}) {
    SCOPED_TRACE(type == SSH_KEYTYPE_ED25519 ? "OpenSSH form" : "PEM form");
    std::string plain = newKey(type, nullptr);
    std::string locked = newKey(type, "open sesame");
    ASSERT_NE(plain.find("PRIVATE KEY"), std::string::npos);

    // A plain key with a password: key, password, keyboard-interactive, in that order.
    auto all = sshAuthMethods("\n  " + plain + "\n", "pw");
    ASSERT_TRUE(succeeded(all));
    EXPECT_EQ(kinds(*all), (std::vector<Kind>{Kind::PublicKey, Kind::Password,
                                              Kind::KeyboardInteractive}));
    EXPECT_NE((*all)[0].key, nullptr);
    EXPECT_EQ((*all)[1].password, "pw");
    EXPECT_EQ((*all)[2].password, "pw");

    // The pass phrase opens the key and is no password of its own.
    auto opened = sshAuthMethods(locked, "open sesame");
    ASSERT_TRUE(succeeded(opened));
    EXPECT_EQ(kinds(*opened), std::vector<Kind>{Kind::PublicKey});

    auto noPhrase = sshAuthMethods(locked, "");
    ASSERT_FALSE(noPhrase);
    EXPECT_EQ(noPhrase.error().message(),
              "the SSH private key is encrypted: enter its passphrase in the password field");
    auto wrong = sshAuthMethods(locked, "wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "the SSH private key could not be read: ssh: cannot decrypt the private key with "
              "this passphrase");
  }
  auto password = sshAuthMethods("   ", "pw");
  ASSERT_TRUE(succeeded(password));
  EXPECT_EQ(kinds(*password), (std::vector<Kind>{Kind::Password, Kind::KeyboardInteractive}));

  auto nothing = sshAuthMethods("", "");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "SSH needs a password or a private key");
  auto garbage = sshAuthMethods("-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n", "pw");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(),
            "the SSH private key could not be read: ssh: cannot parse the private key");
}

TEST(SSHPins, Normalised) {
  struct Case {
    std::string in;
    std::string want;  // the pin, or "error"
  };
  std::vector<Case> cases = {
      {"", ""},
      {"  \t", ""},
      {"SHA256:AbCdEf0123", "SHA256:AbCdEf0123"},
      {" sha256:AbCdEf0123== ", "SHA256:AbCdEf0123"},
      {"Sha256:x=", "SHA256:x"},
      {"SHA256:", "error"},
      {"MD5:16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48", "error"},
      {"AbCdEf0123", "error"},
  };
  for (const auto& c : cases) {
    auto r = normalizeSSHPin(c.in);
    if (c.want != "error") {
      ASSERT_TRUE(succeeded(r)) << c.in;
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(),
              "the pinned SSH host key must be a SHA256 fingerprint like SHA256:AbC…, got " +
                  base::quote(base::trimSpaceUnicode(c.in)));
  }
}

}  // namespace
}  // namespace orvo::proxy::outbound
