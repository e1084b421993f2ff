// The sign-in methods made from an SSH proxy's key and password, and the pinned host key.
#include "proxy/outbound/ssh.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "base/text.hpp"
#include "proxy/outbound/error.hpp"
#include "support/async_test.hpp"
#include "support/protocol_check.hpp"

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

TEST(SSHChannelErrors, ByReasonCode) {
  struct row {
    uint32_t code;
    std::string message;
    Stage stage;
    Reason reason;
    std::string msg;
  };
  const std::string notAllowed = "the SSH server does not allow forwarding to this destination";
  const std::string noConnect = "the SSH server could not connect to the destination";
  std::vector<row> rows{
      {1, "open failed", Stage::Target, 2, notAllowed},
      {2, "Connection refused", Stage::Target, 5, noConnect},
      {2, "  CONNECTION REFUSED  ", Stage::Target, 5, noConnect},
      {2, "No route to host", Stage::Target, 4, noConnect},
      {2, "", Stage::Target, 4, noConnect},
      {3, "unknown channel type", Stage::Handshake, 0,
       "the SSH server does not support TCP forwarding"},
      {4, "resource shortage", Stage::Target, 1, "the SSH server refused the channel"},
      {99, "refused", Stage::Target, 1, "the SSH server refused the channel"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} {}", r.code, r.message));
    auto err = sshChannelError("Tunnel", r.code, r.message);
    const auto* d = base::as<DialError>(err);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Proxy, "Tunnel");
    EXPECT_EQ(d->Stage, r.stage);
    EXPECT_EQ(d->Reason, r.reason);
    EXPECT_EQ(d->Code, static_cast<int>(r.code));
    EXPECT_EQ(d->Msg, r.msg);
    const auto* cause = base::as<sshOpenFailure>(err);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code, r.code);
    EXPECT_EQ(cause->message, r.message);
  }
}

TEST(SSHChannelErrors, RefusalText) {
  struct row {
    std::string text;
    std::optional<std::pair<uint32_t, std::string>> want;
  };
  std::vector<row> rows{
      // libssh's texts for sshd's refusals.
      {"Channel opening failure: channel 43 error (2) Connection refused",
       std::make_pair(2u, std::string("Connection refused"))},
      {"Channel opening failure: channel 0 error (1) administratively prohibited: open failed",
       std::make_pair(1u, std::string("administratively prohibited: open failed"))},
      {"Channel opening failure: channel 7 error (2) ", std::make_pair(2u, std::string())},
      {"Channel opening failure: channel 7 error (4294967295) x",
       std::make_pair(4294967295u, std::string("x"))},
      // Anything else is no refusal.
      {"Channel opening failure: channel 7 error (4294967296) x", std::nullopt},
      {"Channel opening failure: channel x error (2) Connection refused", std::nullopt},
      {"Channel opening failure: channel 1 error 2 Connection refused", std::nullopt},
      {"Channel opening failure: channel 1 error (2 Connection refused", std::nullopt},
      {"Channel opening failure: channel 1 error () oops", std::nullopt},
      {"Socket error: disconnected", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = parseChannelRefusal(r.text);
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->code, r.want->first);
    EXPECT_EQ(got->message, r.want->second);
  }
}

TEST(SSHHandshakeErrors, Rows) {
  auto pinned = newHostKeyError("SHA256:got", "SHA256:want");
  const std::string keyText =
      "the SSH server's host key is SHA256:got, but SHA256:want is pinned (the server was "
      "reinstalled, or the connection is being intercepted)";
  EXPECT_EQ(pinned.message(), keyText);
  struct row {
    base::Error err;
    Stage stage;
    std::string msg;
    bool hasCause;
  };
  std::vector<row> rows{
      {base::wrap(pinned, "ssh"), Stage::Handshake, keyText, false},
      {base::Error::New("ssh: unable to authenticate: no methods"), Stage::Auth,
       "authentication failed: check the user name and the password or key", true},
      {base::ErrDeadlineExceeded(), Stage::Handshake, "the SSH handshake timed out", true},
      {base::wrap(base::ErrTimeout(), "read"), Stage::Handshake, "the SSH handshake timed out",
       true},
      {base::Error::New("ssh: Socket error: disconnected"), Stage::Handshake,
       "the SSH handshake failed", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err.message());
    auto e = sshHandshakeError("Tunnel", r.err);
    const auto* d = base::as<DialError>(e);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Proxy, "Tunnel");
    EXPECT_EQ(d->Stage, r.stage);
    EXPECT_EQ(d->Msg, r.msg);
    EXPECT_EQ(static_cast<bool>(d->Err), r.hasCause);
  }
}

// The descriptors the process holds.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// The version exchange, the one part of the handshake before the key exchange's random
// bytes: a server that ends it gives a clean error at every split and failed operation, and
// leaves no socket pair or pump behind.
TEST(SSHHandshake, VersionExchangeFailures) {
  const std::string hello = "SSH-2.0-libssh_" SSH_STRINGIFY(LIBSSH_VERSION) "\r\n";
  const std::string old = "ssh: No version of SSH protocol usable (banner: SSH-1.5-Old)";
  struct row {
    std::string name;
    std::string reply;  // empty: the server closes
    std::string want;
  };
  std::vector<row> rows{
      {"an SSH-1 server", "SSH-1.5-Old\r\n", old},
      {"lines before the version are passed over", "Welcome\r\nSSH-1.5-Old\r\n", old},
      {"a line too long", std::string(300, 'x') + "\r\n",
       "ssh: Receiving banner: too large banner"},
      {"the server closes", "", "ssh: Socket error: disconnected"},
  };
  size_t before = openDescriptors();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing::ProtocolScript script;
    script.expect(hello);
    if (r.reply.empty()) {
      script.closeWrite();
    } else {
      script.send(r.reply);
    }
    script.failsWith(r.want);
    testing::checkProtocol(script, [](base::StreamPtr s) -> base::Task<base::Status> {
      sshConfig cfg;
      cfg.user = "u";
      auto cl = co_await sshClient::handshake(base::Call(), s, std::move(cfg));
      if (!cl) co_return base::fail(cl.error());
      co_return base::fail("the handshake succeeded");
    });
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace orvo::proxy::outbound
