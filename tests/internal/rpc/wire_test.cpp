/*
 * Checks LineReader against a scripted stream. Each table case sends its bytes, closes the writing
 * side, and expects readLines to collect exactly the wanted lines before the stream ends or before
 * the over-long line named in the error.
 */
#include "internal/rpc/wire.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/protocol_check.hpp"

namespace orvo::internal::rpc {
namespace {

// Reads lines of at most limit bytes until the stream ends; fails unless they are want.
base::Task<base::Status> readLines(base::StreamPtr s, size_t limit, std::vector<std::string> want) {
  LineReader lines(s, base::Call());
  std::vector<std::string> got;
  for (;;) {
    auto line = co_await lines.read(limit);
    // An over-long line fails with its 1-based number only when the lines before it matched;
    // otherwise the mismatch message below reports what was read instead.
    if (line.tooLong) {
      if (got != want) break;
      co_return base::fail(fmt::format("line {} is too long", got.size() + 1));
    }
    // A line that arrives together with the end of the stream is kept if it has text, so a last
    // line without its line feed counts, while an empty tail adds no empty line.
    if (!line.err || !line.text.empty()) got.push_back(line.text);
    if (!line.err) continue;
    // Only the end of the stream stops reading quietly; any other error fails the task with that
    // error.
    if (!base::is(line.err, base::ErrEOF())) co_return base::fail(line.err);
    break;
  }
  if (got != want) co_return base::fail(fmt::format("read [{}]", fmt::join(got, "|")));
  co_return base::ok();
}

TEST(LineReader, EverySplitAndFailure) {
  struct Case {
    std::string name;
    std::string in;
    size_t limit;
    std::vector<std::string> want;  // the lines read before the end (or before the error)
    std::string error;              // the outcome's error text, or "" for success
  };
  const std::vector<Case> cases = {
      {"line feeds and carriage returns", "{\"id\":1}\n\r\ntwo\r\r\nlast", 64,
       {"{\"id\":1}", "", "two", "last"}, ""},
      {"nothing", "", 64, {}, ""},
      {"a line at the limit, then one over it", "12345678\n123456789\n", 8, {"12345678"},
       "line 2 is too long"},
      {"an over-long last line without its line feed", "ok\n123456789", 8, {"ok"},
       "line 2 is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvo::testing::ProtocolScript script;
    // Empty input sends nothing, so the reader meets the end at once and reads no lines.
    if (!c.in.empty()) script.send(c.in);
    script.closeWrite();
    if (c.error.empty()) {
      script.succeeds();
    } else {
      script.failsWith(c.error);
    }
    size_t limit = c.limit;
    auto want = c.want;
    orvo::testing::checkProtocol(
        script, [limit, want](base::StreamPtr s) { return readLines(s, limit, want); });
  }
}

}  // namespace
}  // namespace orvo::internal::rpc
