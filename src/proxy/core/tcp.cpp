#include "proxy/core/tcp.hpp"

#include <cmath>
#include <cstdio>
#include <exception>

#include "base/relay.hpp"
#include "base/task.hpp"
#include "proxy/core/engine.hpp"

namespace orvo::proxy::core {

namespace {

std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

bool isClosedErr(const base::Error& err) {
  if (!err) return false;
  if (base::is(err, base::ErrEOF()) || base::is(err, base::ErrClosed())) return true;
  const std::string text = err.message();
  for (std::string_view s : {"use of closed", "connection reset", "broken pipe"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

std::string sizeText(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " bytes";
  if (n < (1ull << 20)) return format("%.1f KB", double(n) / 1024);
  if (n < (1ull << 30)) return format("%.1f MB", double(n) / (1 << 20));
  return format("%.1f GB", double(n) / (1 << 30));
}

std::string clockText(base::Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return buf;
}

base::Task<base::Error> Relay(base::StreamPtr a, base::StreamPtr b, base::Duration idle) {
  base::RelayOptions opts;
  opts.idleTimeout = idle > base::Duration::zero() ? idle : kRelayIdle;
  opts.firstEndDecides = true;
  std::exception_ptr fault;
  try {
    auto r = co_await base::relay(base::Call::background(), a, b, opts);
    co_return r.err;
  } catch (...) {
    fault = std::current_exception();
  }
  a->close();
  b->close();
  co_return base::Error::New("internal error: " + base::faultText(fault));
}

void Handle::Watch(Closer closer) const {
  if (tc_) tc_->addCloser(std::move(closer));
}

base::StreamPtr Handle::wrap(base::StreamPtr conn) const {
  if (!tc_) return conn;
  Watch(closerOf(conn));
  return std::make_shared<countingConn>(std::move(conn), tc_);
}

base::Error Handle::fail(base::Error err) const {
  if (!tc_) return err;
  const std::string text = err.message();
  tc_->update([&](ConnInfo& r) {
    r.Status = "failed";
    r.Error = text;
  });
  e_->tracker().Finish(tc_, "failed", text);
  e_->log().Add("error", app_, target_ + " error : " + text);
  return err;
}

void Handle::Done(const base::Error& err) {
  if (!tc_ || done_.exchange(true)) return;
  const std::string text = err && !isClosedErr(err) ? err.message() : std::string();
  ConnInfo row = e_->tracker().Finish(tc_, "closed", text);
  if (!e_->log().Enabled("info")) return;
  auto life = std::chrono::round<std::chrono::seconds>(row.End - row.Start);
  e_->log().Add("info", app_,
                target_ + " close, " + sizeText(row.Sent) + " sent, " + sizeText(row.Received) +
                    " received, lifetime " + clockText(life));
}

void doneConn::finish() {
  if (!once_.exchange(true)) h_->Done(base::Error());
}

}  // namespace orvo::proxy::core
