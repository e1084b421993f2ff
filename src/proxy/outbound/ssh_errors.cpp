// The SSH client's errors: a host key other than the pinned one, refused channels and
// failed handshakes as outbound errors.
#include "proxy/outbound/ssh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/text.hpp"
#include "proxy/outbound/error.hpp"

namespace orvo::proxy::outbound {

base::Error newHostKeyError(std::string got, std::string want) {
  std::string text = fmt::format(
      "the SSH server's host key is {}, but {} is pinned (the server was reinstalled, or the "
      "connection is being intercepted)",
      got, want);
  hostKeyError p;
  p.got = std::move(got);
  p.want = std::move(want);
  // The payload carries got and want, so sshHandshakeError can find it with base::as and rebuild
  // the message.
  return base::Error::WithPayload(std::move(text), std::move(p));
}

namespace {

// Reads a decimal number at the start of text into n (at most ten digits); the digits
// read, 0 when there are none or the number does not fit.
size_t readNumber(std::string_view text, uint32_t* n) {
  uint64_t v = 0;
  size_t i = 0;
  // Ten digits fit in uint64_t: 9999999999 cannot overflow.
  while (i < text.size() && i < 10 && std::isdigit(static_cast<unsigned char>(text[i]))) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i;
  }
  // For example, "4294967296" has ten digits but exceeds the uint32_t maximum, so 0 is returned.
  if (i == 0 || v > std::numeric_limits<uint32_t>::max()) return 0;
  // An eleventh digit rejects the whole number rather than splitting it after ten.
  if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  *n = static_cast<uint32_t>(v);
  return i;
}

bool containsFold(std::string_view text, std::string_view word) {
  // The comparison lowers each byte; it folds single bytes only. An empty word matches at the
  // start.
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace

// Given "Channel opening failure: channel 3 error (2) Connection refused", this returns code 2 and
// the message "Connection refused". The channel number is checked and then discarded, and any
// other shape gives nullopt.
std::optional<sshOpenFailure> parseChannelRefusal(std::string_view text) {
  constexpr std::string_view kHead = "Channel opening failure: channel ";
  if (!text.starts_with(kHead)) return std::nullopt;
  std::string_view rest = text.substr(kHead.size());
  uint32_t channel = 0;
  size_t n = readNumber(rest, &channel);
  if (n == 0) return std::nullopt;
  rest.remove_prefix(n);
  constexpr std::string_view kError = " error (";
  if (!rest.starts_with(kError)) return std::nullopt;
  rest.remove_prefix(kError.size());
  sshOpenFailure f;
  n = readNumber(rest, &f.code);
  if (n == 0) return std::nullopt;
  rest.remove_prefix(n);
  if (!rest.starts_with(")")) return std::nullopt;
  rest.remove_prefix(1);
  // A single space after ")" is dropped; any further spaces stay in the message.
  if (rest.starts_with(" ")) rest.remove_prefix(1);
  f.message = std::string(rest);
  return f;
}

base::Error sshChannelError(std::string_view proxy, uint32_t code, std::string_view message) {
  sshOpenFailure refusal;
  refusal.code = code;
  refusal.message = std::string(message);
  // The payload lets dial, or later readers, find the refusal with base::as<sshOpenFailure>.
  auto cause = base::Error::WithPayload(
      fmt::format("ssh: the server refused the channel (reason {}): {}", code, message),
      std::move(refusal));
  ErrorFields f{.Proxy = std::string(proxy), .Code = static_cast<int>(code), .Err = cause};
  switch (code) {
    case 1:
      f.Stage = Stage::Target;
      f.Reason = 2;
      f.Msg = "the SSH server does not allow forwarding to this destination";
      break;
    case 2:
      f.Stage = Stage::Target;
      // A message containing "refused", in any case, gives Reason 5: "Connection refused" gives 5,
      // and "timed out" gives 4.
      f.Reason = containsFold(base::trimSpaceUnicode(message), "refused") ? 5 : 4;
      f.Msg = "the SSH server could not connect to the destination";
      break;
    case 3:
      f.Stage = Stage::Handshake;
      f.Reason = 0;
      f.Msg = "the SSH server does not support TCP forwarding";
      break;
    // Any other code, or one beyond those above, is reported as a generic refusal at the target
    // stage.
    default:
      f.Stage = Stage::Target;
      f.Reason = 1;
      f.Msg = "the SSH server refused the channel";
      break;
  }
  return makeError(std::move(f));
}

base::Error sshHandshakeError(std::string_view proxy, const base::Error& err) {
  ErrorFields f{.Proxy = std::string(proxy), .Stage = Stage::Handshake};
  if (const auto* hk = base::as<hostKeyError>(err)) {
    // A host-key mismatch is rebuilt from its payload and has no Err attached.
    f.Msg = newHostKeyError(hk->got, hk->want).message();
  } else if (err.message().find("unable to authenticate") != std::string::npos) {
    f.Stage = Stage::Auth;
    f.Msg = "authentication failed: check the user name and the password or key";
    f.Err = err;
  } else if (isTimeout(err)) {
    f.Msg = "the SSH handshake timed out";
    f.Err = err;
  } else {
    f.Msg = "the SSH handshake failed";
    f.Err = err;
  }
  return makeError(std::move(f));
}

}  // namespace orvo::proxy::outbound
