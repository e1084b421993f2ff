// Errors as values: a cheap shared handle with a message, the errors it wraps and an
// optional typed payload. Result<T> carries either a value or an Error.
#pragma once

#include <fmt/format.h>

#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <typeinfo>
#include <vector>

namespace orvo::base {

class Error;

// Payload attached to an error (a dial error with its stage, a command error with its
// output, an OS error with its code). A payload may recognise other errors as "the same
// kind" by overriding is(); base::is() asks every payload in the tree.
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
  virtual bool is(const Error& /*target*/) const { return false; }
};

// Error is null (no error) when default-constructed; every other value holds a message.
// Copies share the same node, and named error values compare by identity with is().
class Error {
 public:
  Error() = default;

  // A new error with this message and no cause.
  static Error New(std::string message);
  // A new error with a message that wraps the given causes ("%w" forms).
  static Error Wrapping(std::string message, std::vector<Error> causes);
  // A new error with a payload; the payload's type is found again with as<P>().
  template <class P>
  static Error WithPayload(std::string message, P payload, std::vector<Error> causes = {}) {
    return make(std::move(message), std::move(causes),
                std::make_shared<const P>(std::move(payload)));
  }

  explicit operator bool() const { return node_ != nullptr; }
  // The full text, as %v prints it. Empty for the null error.
  const std::string& message() const;
  const std::vector<Error>& causes() const;
  const ErrorPayload* payload() const;
  // Whether both handles are the same error value.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorPayload> payload;
  };
  static Error make(std::string message, std::vector<Error> causes,
                    std::shared_ptr<const ErrorPayload> payload);
  std::shared_ptr<const Node> node_;
};

// A value or an Error. A result may not be dropped: the compiler warns (an error in our
// builds) where a call's Result is ignored; write `(void)` only where losing the failure is
// meant, with a comment that says why.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& b) : Base(b) {}             // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}       // NOLINT(google-explicit-constructor)
  using Base::operator=;
};
using Status = Result<void>;

// fail(err) is the failing side of any Result.
inline tl::unexpected<Error> fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error::New(std::move(message)));
}
inline Status ok() { return {}; }

// errorf("bad %s", x): a new error with a formatted message.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// wrap(cause, "open the journal") reads "open the journal: <cause>" and keeps the cause.
Error wrap(const Error& cause, std::string_view context);
// wrapf(cause, "copy %s", x): the formatted context, ": ", then the cause.
template <class... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}
// join(errs): null entries are dropped; null when none is left; the messages are joined
// by line feeds, like Go's errors.Join.
Error join(const std::vector<Error>& errs);

// is(err, target): whether target is err or any error it wraps, or a payload in the tree
// says it is.
bool is(const Error& err, const Error& target);

// as<P>(err): the first payload of type P in the tree (depth first), or nullptr.
template <class P>
const P* as(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const P*>(err.payload())) return p;
  for (const auto& c : err.causes()) {
    if (auto* p = as<P>(c)) return p;
  }
  return nullptr;
}

// The operating system's error code, attached by osError().
struct OsError : ErrorPayload {
  boost::system::error_code code;
  explicit OsError(boost::system::error_code c) : code(c) {}
};

// Standard texts that users see; compare with is(). Each is made on first use, so its
// identity never depends on the order in which files initialise their statics.
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrTimeout();           // "i/o timeout"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrClosed();            // "use of closed network connection"

// The text an error code prints as, in the C library's lower-case wording
// ("connection refused").
std::string errnoText(const boost::system::error_code& ec);

// osError(ec, "connect") reads "connect: connection refused" and carries OsError.
// Well-known codes map to the standard errors above: end of file to ErrEOF(), a timed-out
// operation to ErrTimeout (wrapped with op). Null for a zero code.
Error osError(const boost::system::error_code& ec, std::string_view op = {});

// Whether the error carries an OS error with this errno value.
bool isErrno(const Error& err, int errnoValue);

}  // namespace orvo::base

template <>
struct fmt::formatter<orvo::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvo::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e ? std::string_view(e.message()) : std::string_view("<nil>"), ctx);
  }
};
