// libFuzzer target for the HTTP/1.1 response reader that downloads go through
// (scripts/fuzz http_response). The first byte picks the body limit (0 to 255 bytes, so
// that inputs reach it), the second the most one read brings (1 to 256 bytes); the rest is
// what the server sends before it closes, read over a memory pipe: the head, then the body.
//
// Besides crashes and sanitizer reports it checks: the reader ends once the server has
// closed; a head it accepts has a status of three digits (Beast takes "008" as 8); a body it
// accepts is no longer than the limit, and when the head gave a Content-Length to a status that has
// a body (not 1xx, 204 or 304), exactly that long; a refused size is the limit's error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http1.hpp"
#include "outbound_client.hpp"

namespace asio = boost::asio;
namespace base = orvo::base;
namespace fuzz = orvo::fuzz;
using orvo::base::http1Reader;

namespace {

const base::Error& tooLarge() {
  static const base::Error e = base::Error::New("too large");
  return e;
}

struct Outcome {
  bool headOK = false;
  int status = 0;
  std::optional<uint64_t> length;
  bool bodyOK = false;
  size_t bodySize = 0;
  bool refused = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0];
  base::PipeOptions opts;
  opts.maxChunk = size_t(data[1]) + 1;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string server(input.substr(2));
  auto outcome = fuzz::runAgainst<Outcome>(
      input, server, opts, [limit](base::StreamPtr s) -> base::Task<Outcome> {
        Outcome o;
        http1Reader r(s);
        if (!co_await r.head(base::Call::background())) co_return o;
        o.headOK = true;
        o.status = r.parsed().status;
        if (auto n = r.parsed().content_length()) o.length = *n;
        auto body = co_await r.body(base::Call::background(), limit, tooLarge());
        if (body) {
          o.bodyOK = true;
          o.bodySize = body->size();
        } else {
          o.refused = base::is(body.error(), tooLarge());
        }
        co_return o;
      });
  if (outcome.headOK && (outcome.status < 0 || outcome.status > 999)) {
    failInvariant("a head with a status beyond three digits was accepted", input);
  }
  if (outcome.bodyOK && outcome.bodySize > limit) {
    failInvariant("a body beyond the limit was accepted", input);
  }
  const bool bodyless = (outcome.status >= 100 && outcome.status < 200) || outcome.status == 204 ||
                        outcome.status == 304;
  if (outcome.bodyOK && outcome.length && !bodyless && *outcome.length != outcome.bodySize) {
    failInvariant("a body of another size than its Content-Length was accepted", input);
  }
  if (outcome.refused && outcome.length && *outcome.length <= limit) {
    failInvariant("a body within its Content-Length and the limit was refused", input);
  }
  return 0;
}
