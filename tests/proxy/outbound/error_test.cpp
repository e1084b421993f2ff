/*
 * Tests for the outbound dial errors. makeError turns a set of fields into a message plus a
 * DialError payload, and reasonText maps numeric reasons to text. ReasonOf picks a reason from an
 * error or its causes. IsProxyFault, isTimeout and isRefused sort errors into kinds, and named
 * attaches a proxy name to a failure. Each case is checked through the message text and through
 * the payload reached with base::as and base::is.
 */
#include "proxy/outbound/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "base/call.hpp"

namespace orvo::proxy::outbound {
namespace {

// Builds an OS error from errno n in the system category under operation op, so ECONNREFUSED reads
// "connect: connection refused" as the expected texts below show.
base::Error sysErr(int n, std::string_view op = "connect") {
  return base::osError(boost::system::error_code(n, boost::system::system_category()), op);
}

// The expected texts follow one pattern: the proxy name and a colon when set, then Msg or else
// "<stage> failed", then ": " and the cause when Err is set. For example, Handshake with no Msg
// gives "Office: handshake failed: connect: connection refused".
TEST(OutboundError, Text) {
  const base::Error cause = sysErr(ECONNREFUSED);
  struct Case {
    ErrorFields e;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.Proxy = "Office", .Stage = Stage::Connect, .Msg = "the proxy refused", .Err = cause},
       "Office: the proxy refused: connect: connection refused"},
      {{.Proxy = "Office", .Stage = Stage::Handshake, .Err = cause},
       "Office: handshake failed: connect: connection refused"},
      {{.Stage = Stage::Auth}, "auth failed"},
      {{.Stage = Stage::TLS, .Msg = "bad certificate"}, "bad certificate"},
      {{.Proxy = "P", .Stage = Stage::Resolve}, "P: resolve failed"},
      {{.Proxy = "P", .Stage = Stage::Target}, "P: target failed"},
  };
  for (const auto& c : cases) {
    base::Error err = makeError(c.e);
    EXPECT_EQ(err.message(), c.text);
    const DialError* p = base::as<DialError>(err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Proxy, c.e.Proxy);
    // Only cases with a cause check it stays reachable through the wrap; the others have nothing
    // to match.
    if (c.e.Err) {
      EXPECT_TRUE(base::is(err, c.e.Err));
    }
  }
}

TEST(OutboundError, ReasonText) {
  const std::vector<std::string> texts = {
      "succeeded",           "general failure",       "connection not allowed by ruleset",
      "network unreachable", "host unreachable",      "connection refused",
      "TTL expired",         "command not supported", "address type not supported"};
  // Reasons 0 to 8 index this list in order, so reason 5 must read "connection refused".
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(reasonText(static_cast<Reason>(i)), texts[i]);
  // Any reason past the table prints its number instead, checked at the first gap, 9, and at 255.
  EXPECT_EQ(reasonText(9), "unknown error (code 9)");
  EXPECT_EQ(reasonText(255), "unknown error (code 255)");
}

TEST(OutboundError, SharedValues) {
  EXPECT_EQ(errInvalidHost().message(), "invalid host name");
  EXPECT_EQ(errResolveFailed().message(), "name resolution failed");
  EXPECT_EQ(errUDPUnsupported().message(), "UDP is not supported through this proxy");
  EXPECT_EQ(errSetClosed().message(), "outbound: the proxy set is closed");
}

TEST(OutboundError, ReasonOf) {
  // Builds a Target-stage error for proxy P with reason r and the given cause.
  auto target = [](Reason r, base::Error cause) {
    return makeError({.Proxy = "P", .Stage = Stage::Target, .Reason = r, .Err = cause});
  };
  auto lookup = base::Error::WithPayload("lookup nowhere.invalid: no such host",
                                         DNSError("nowhere.invalid", -2));
  struct Case {
    std::string name;
    base::Error err;
    Reason want;
  };
  // A Target error keeps a nonzero Reason of its own; with 0 the reason comes from the cause:
  // refused 5, network down or unreachable 3, time-outs, lookups and host failures 4, invalid host
  // 8. Connect and Handshake stages give 1 whatever their reason, no error gives 0, and anything
  // unrecognised gives 1. In a join a time-out wins over a reset.
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"handshake whatever its reason",
       makeError({.Stage = Stage::Handshake, .Reason = 5, .Err = sysErr(ECONNREFUSED)}), 1},
      {"connect stage", makeError({.Stage = Stage::Connect, .Err = sysErr(ECONNREFUSED)}), 1},
      {"target with its own reason", target(2, sysErr(ECONNREFUSED)), 2},
      {"target, reason from a refused cause", target(0, sysErr(ECONNREFUSED)), 5},
      {"target inside a wrap", base::wrap(target(0, sysErr(ENETUNREACH)), "dial"), 3},
      {"target without cause", target(0, {}), 1},
      {"bare refused", sysErr(ECONNREFUSED), 5},
      {"bare time-out", base::ErrTimeout(), 4},
      {"system time-out", sysErr(ETIMEDOUT), 4},
      {"call deadline", base::ErrDeadlineExceeded(), 4},
      {"cancelled call", base::ErrCanceled(), 1},
      {"network down", sysErr(ENETDOWN), 3},
      {"network unreachable", sysErr(ENETUNREACH), 3},
      {"host down", sysErr(EHOSTDOWN), 4},
      {"host unreachable", sysErr(EHOSTUNREACH), 4},
      {"reset", sysErr(ECONNRESET), 1},
      {"reset, then a time-out", base::join({sysErr(ECONNRESET), base::ErrTimeout()}), 4},
      {"invalid host", base::wrap(errInvalidHost(), "x"), 8},
      {"lookup failure", base::wrap(lookup, "dial"), 4},
      {"resolve failure",
       base::Error::Wrapping("name resolution failed: h: no addresses", {errResolveFailed()}), 4},
      {"anything else", base::Error::New("boom"), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReasonOf(c.err), c.want) << c.name;
  }
}

TEST(OutboundError, ProxyFaultAndTimeout) {
  // Cancelling at once leaves the cancellation in call.err() before it is wrapped.
  auto [call, cancel] = base::Call::background().withCancel();
  cancel();
  const base::Error cancelled = base::wrap(call.err(), "dial tcp 10.0.0.1:80");
  EXPECT_FALSE(IsProxyFault({}));
  EXPECT_FALSE(IsProxyFault(cancelled));
  // A Target-stage failure belongs to the destination, so it is not the proxy's fault.
  EXPECT_FALSE(IsProxyFault(makeError({.Stage = Stage::Target})));
  EXPECT_TRUE(IsProxyFault(makeError({.Stage = Stage::Connect})));
  // The DialError decides, even over a cancellation it wraps.
  EXPECT_TRUE(IsProxyFault(makeError({.Stage = Stage::Handshake, .Err = cancelled})));
  // An error of no known kind is counted against the proxy.
  EXPECT_TRUE(IsProxyFault(base::Error::New("boom")));

  EXPECT_TRUE(isTimeout(base::wrap(base::ErrTimeout(), "read")));
  EXPECT_TRUE(isTimeout(sysErr(ETIMEDOUT)));
  // A deadline under a DialError still counts as a time-out; a cancellation does not.
  EXPECT_TRUE(isTimeout(makeError({.Stage = Stage::Connect, .Err = base::ErrDeadlineExceeded()})));
  EXPECT_FALSE(isTimeout(cancelled));
  EXPECT_TRUE(isRefused(base::wrap(sysErr(ECONNREFUSED), "dial")));
  EXPECT_FALSE(isRefused(sysErr(ECONNRESET)));
}

TEST(OutboundError, Named) {
  // Without a cause there is nothing to name, so the result is an empty error.
  EXPECT_FALSE(named("P", Stage::Handshake, "x", {}));

  // A plain error gets wrapped with the stage and message given.
  base::Error plain = base::Error::New("broken pipe");
  base::Error e = named("P", Stage::Handshake, "cannot send the greeting", plain);
  EXPECT_EQ(e.message(), "P: cannot send the greeting: broken pipe");
  ASSERT_NE(base::as<DialError>(e), nullptr);
  EXPECT_EQ(base::as<DialError>(e)->Stage, Stage::Handshake);
  EXPECT_EQ(base::as<DialError>(e)->Reason, 0);
  EXPECT_TRUE(base::is(e, plain));

  // A time-out marks the message, and only a non-empty one.
  e = named("P", Stage::Handshake, "no answer", base::ErrTimeout());
  EXPECT_EQ(e.message(), "P: no answer (timed out): i/o timeout");
  e = named("P", Stage::Handshake, "", base::ErrTimeout());
  EXPECT_EQ(e.message(), "P: handshake failed: i/o timeout");

  // A DialError without a name takes it and keeps its stage and message.
  base::Error unnamed = makeError({.Stage = Stage::Auth, .Code = 407, .Msg = "sign-in refused"});
  // The stage and message passed here are dropped because the inner DialError already has its own;
  // only its empty Proxy is filled.
  e = named("Office", Stage::Handshake, "ignored", unnamed);
  EXPECT_EQ(e.message(), "Office: sign-in refused");
  ASSERT_NE(base::as<DialError>(e), nullptr);
  EXPECT_EQ(base::as<DialError>(e)->Proxy, "Office");
  EXPECT_EQ(base::as<DialError>(e)->Stage, Stage::Auth);
  EXPECT_EQ(base::as<DialError>(e)->Code, 407);

  // Also when it sits under a wrap, such as a guard's "(context canceled)".
  base::Error guarded =
      base::Error::Wrapping(fmt::format("{} ({})", unnamed.message(), base::ErrCanceled().message()),
                            {unnamed, base::ErrCanceled()});
  // The wrap holds both causes, so the name still reaches the DialError beneath it and the
  // cancellation stays detectable.
  e = named("Office", Stage::Handshake, "ignored", guarded);
  EXPECT_EQ(e.message(), "Office: sign-in refused (context canceled)");
  EXPECT_EQ(base::as<DialError>(e)->Proxy, "Office");
  EXPECT_TRUE(base::is(e, base::ErrCanceled()));

  // A DialError that names a proxy already is wrapped again under the new one.
  base::Error inner = makeError({.Proxy = "Inner", .Stage = Stage::Connect, .Msg = "refused"});
  // Inner already names a proxy, so a new DialError at the given stage wraps it and the messages
  // nest.
  e = named("Outer", Stage::Handshake, "the hop failed", inner);
  EXPECT_EQ(e.message(), "Outer: the hop failed: Inner: refused");
  EXPECT_EQ(base::as<DialError>(e)->Proxy, "Outer");
  EXPECT_EQ(base::as<DialError>(e)->Stage, Stage::Handshake);
  EXPECT_TRUE(base::is(e, inner));
}

}  // namespace
}  // namespace orvo::proxy::outbound
