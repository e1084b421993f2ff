/*
 * Tests the Error type. wrap and wrapf prefix a message while keeping the inner error findable
 * through is. join drops empty errors and joins the rest with newlines. Payloads are reachable
 * through as<T> and can answer is themselves. OS error codes map onto ErrEOF, ErrTimeout and errno
 * checks.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace orvo::base {
namespace {

const Error errNamed = Error::New("named");

struct Kind : ErrorPayload {
  int n = 0;
  explicit Kind(int v) : n(v) {}
  // Matches errNamed only when n is 7, so is(wp, errNamed) succeeds through the payload.
  bool is(const Error& target) const override { return target.same(errNamed) && n == 7; }
};

TEST(Error, WrapJoinIsAs) {
  Error base = Error::New("boom");
  Error w = wrap(base, "open the journal");
  EXPECT_EQ(w.message(), "open the journal: boom");
  EXPECT_TRUE(is(w, base));
  EXPECT_FALSE(is(w, ErrEOF()));

  Error j = join({Error{}, w, ErrEOF(), Error{}});
  EXPECT_EQ(j.message(), "open the journal: boom\nEOF");
  EXPECT_TRUE(is(j, base));
  EXPECT_TRUE(is(j, ErrEOF()));
  // Joining only empty errors gives an empty Error, which tests false.
  EXPECT_FALSE(join({Error{}, Error{}}));

  Error p = Error::WithPayload("kind 7", Kind(7), {ErrTimeout()});
  Error wp = wrapf(p, "step {}", 2);
  EXPECT_EQ(wp.message(), "step 2: kind 7");
  ASSERT_NE(as<Kind>(wp), nullptr);
  EXPECT_EQ(as<Kind>(wp)->n, 7);
  EXPECT_TRUE(is(wp, errNamed));  // the payload recognises it
  EXPECT_TRUE(is(wp, ErrTimeout()));
  EXPECT_EQ(as<OsError>(wp), nullptr);
}

TEST(Error, OsErrors) {
  EXPECT_FALSE(osError({}));
  EXPECT_TRUE(is(osError(boost::asio::error::eof, "read"), ErrEOF()));
  Error refused = osError(boost::asio::error::connection_refused, "connect");
  EXPECT_EQ(refused.message(), "connect: connection refused");
  EXPECT_TRUE(isErrno(wrap(refused, "dial"), ECONNREFUSED));
  Error timedOut = osError(boost::system::error_code(ETIMEDOUT, boost::system::system_category()),
                           "read");
  // ETIMEDOUT reads as "i/o timeout" and also counts as ErrTimeout.
  EXPECT_EQ(timedOut.message(), "read: i/o timeout");
  EXPECT_TRUE(is(timedOut, ErrTimeout()));
  EXPECT_EQ(fmt::format("{}", Error{}), "<nil>");
}

}  // namespace
}  // namespace orvo::base
