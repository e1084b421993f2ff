#include "base/stream.hpp"

namespace orvo::base {

namespace {
const Error& errNoDeadlines() {
  static const Error e = Error::New("deadlines are not supported on this stream");
  return e;
}

// The hook fires at the call's deadline as well (onCancel arms a timer for it on the
// connection's loop), so the connection's own deadline is cleared rather than set to the
// same instant: one timer an exchange, not two.
template <class Conn, class SetDeadline>
Result<Call::Hook> bindDeadline(const Call& call, const std::shared_ptr<Conn>& conn,
                                SetDeadline set) {
  if (auto st = set(*conn, std::nullopt); !st) return fail(st.error());
  std::weak_ptr<Conn> weak = conn;
  return call.onCancel(conn->executor(), [weak, set] {
    if (auto c = weak.lock()) (void)set(*c, kPastDeadline);  // a closed one has no deadline
  });
}

}  // namespace

Status Stream::setReadDeadline(std::optional<TimePoint>) { return fail(errNoDeadlines()); }
Status Stream::setWriteDeadline(std::optional<TimePoint>) { return fail(errNoDeadlines()); }

Status Stream::setDeadline(std::optional<TimePoint> t) {
  auto r = setReadDeadline(t);
  auto w = setWriteDeadline(t);
  if (!r) return r;
  return w;
}

Status PacketConn::setReadDeadline(std::optional<TimePoint>) { return fail(errNoDeadlines()); }

Task<Status> readFull(Stream& s, asio::mutable_buffer buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.readSome(asio::buffer(static_cast<char*>(buf.data()) + got,
                                              buf.size() - got));
    if (!n) {
      if (is(n.error(), ErrEOF()) && got > 0) co_return fail(ErrUnexpectedEOF());
      co_return fail(n.error());
    }
    got += *n;
  }
  co_return ok();
}

Result<Call::Hook> bindContext(const Call& call, const StreamPtr& conn) {
  return bindDeadline(call, conn,
                      [](Stream& s, std::optional<TimePoint> t) { return s.setDeadline(t); });
}

Result<Call::Hook> bindContext(const Call& call, const PacketConnPtr& conn) {
  return bindDeadline(
      call, conn, [](PacketConn& c, std::optional<TimePoint> t) { return c.setReadDeadline(t); });
}

Error underCall(const Call& call, const Error& err) {
  if (Error e = call.err()) return e;
  return err;
}

}  // namespace orvo::base
