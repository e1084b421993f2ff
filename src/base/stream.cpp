#include "base/stream.hpp"

namespace orvo::base {

namespace {
const Error& errNoDeadlines() {
  static const Error e = Error::New("deadlines are not supported on this stream");
  return e;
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

}  // namespace orvo::base
