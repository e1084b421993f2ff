/*
 * Every Error is one immutable Node shared by all copies: New, Wrapping and WithPayload all build
 * it through make. wrap and join put the causes' text into a new message and keep the causes
 * themselves, so is() and isErrno can walk the tree. osError turns Boost error codes into Errors
 * and maps end of file and timeouts to the shared standard errors, which is() matches by identity.
 */
#include "base/error.hpp"

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace orvo::base {

namespace {
// The null error's accessors return references to these, so message() and causes() can hand out
// const references without a node.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) { return make(std::move(message), {}, nullptr); }

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  // Null causes are dropped, so no walk over causes ever meets a null error.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return make(std::move(message), std::move(causes), nullptr);
}

Error Error::make(std::string message, std::vector<Error> causes,
                  std::shared_ptr<const ErrorPayload> payload) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(message), std::move(causes),
                                              std::move(payload)});
  return e;
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }
const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }
const ErrorPayload* Error::payload() const { return node_ ? node_->payload.get() : nullptr; }

Error wrap(const Error& cause, std::string_view context) {
  // A null cause gives just the context text, with no trailing ": ".
  if (!cause) return Error::New(std::string(context));
  return Error::Wrapping(fmt::format("{}: {}", context, cause.message()), {cause});
}

Error join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errs) {
    if (!e) continue;
    // The separator goes only between kept messages: "a", null, "b" gives "a\nb" with two causes.
    if (!kept.empty()) text += '\n';
    text += e.message();
    kept.push_back(e);
  }
  if (kept.empty()) return {};
  return Error::Wrapping(std::move(text), std::move(kept));
}

bool is(const Error& err, const Error& target) {
  // Two null errors match; a null error never matches a non-null one.
  if (!err || !target) return !err && !target;
  if (err.same(target)) return true;
  if (auto* p = err.payload(); p && p->is(target)) return true;
  for (const auto& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

const Error& ErrEOF() {
  // Built once on first call, so every caller shares one node and is() can match by identity.
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}
const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

namespace {
bool isSystem(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ||
         ec.category() == boost::system::generic_category();
}
}  // namespace

std::string errnoText(const boost::system::error_code& ec) {
  if (isSystem(ec)) {
    // strerror gives "Connection refused"; Go and our messages use lower case.
    std::string s = std::strerror(ec.value());
    // Only the first letter is lowered, and only when the second is not a capital, so a leading
    // acronym keeps its case.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
      s[0] = static_cast<char>(s[0] - 'A' + 'a');
    }
    return s;
  }
  return ec.message();
}

Error osError(const boost::system::error_code& ec, std::string_view op) {
  if (!ec) return {};
  // The shared ErrEOF itself is returned and op is dropped, so is(err, ErrEOF()) holds.
  if (ec == boost::asio::error::eof) return ErrEOF();
  // ETIMEDOUT counts only in the system or generic category. With op, the message reads "connect:
  // i/o timeout" and ErrTimeout stays a cause for is().
  if (ec.value() == ETIMEDOUT && isSystem(ec)) {
    Error base = ErrTimeout();
    return op.empty() ? base : Error::Wrapping(fmt::format("{}: {}", op, base.message()), {base});
  }
  std::string text = errnoText(ec);
  std::string msg = op.empty() ? text : fmt::format("{}: {}", op, text);
  // The OsError payload lets isErrno and as<OsError> recover the code.
  return Error::WithPayload(std::move(msg), OsError(ec));
}

bool isErrno(const Error& err, int errnoValue) {
  if (!err) return false;
  if (auto* p = dynamic_cast<const OsError*>(err.payload())) {
    if (p->code.value() == errnoValue && isSystem(p->code)) {
      return true;
    }
  }
  for (const auto& c : err.causes()) {
    if (isErrno(c, errnoValue)) return true;
  }
  return false;
}

}  // namespace orvo::base
