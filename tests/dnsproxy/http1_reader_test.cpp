// The HTTP/1.1 response reader against a scripted server, at every split of what it sends
// and every failed operation: bodies by length, chunked and up to the end, the size limit
// each way, heads that are cut short or not HTTP.
#include <gtest/gtest.h>

#include "dnsproxy/http.hpp"
#include "support/protocol_check.hpp"

namespace orvo::dnsproxy {
namespace {

using base::Call;
using base::Status;
using base::Task;

struct ReadCase {
  std::string name;
  std::string response;  // what the server sends, then it closes
  size_t limit;
  std::string want;  // the body, or "error: <text>"
  bool headOnly = false;
};

TEST(Http1Reader, AtEverySplitAndFailure) {
  const std::string big(40, 'x');
  const std::vector<ReadCase> cases = {
      {"by length", "HTTP/1.1 200 OK\r\nETag: \"t\"\r\nContent-Length: 5\r\n\r\nhello", 5, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n"
       "Trailer: 1\r\n\r\n",
       5, "abcde"},
      {"to the end of the stream", "HTTP/1.1 200 OK\r\n\r\nuntil close", 100, "until close"},
      {"one byte over by length", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", 5,
       "error: the file is larger than 20 MB"},
      {"one byte over chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5,
       "error: the file is larger than 20 MB"},
      {"one byte over to the end", "HTTP/1.1 200 OK\r\n\r\n" + big, 39,
       "error: the file is larger than 20 MB"},
      {"the body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", 100,
       "error: unexpected EOF"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 100, "error: http: bad version"},
      {"the head cut short", "HTTP/1.1 200 OK\r\nContent-Le", 100, "error: unexpected EOF"},
      {"nothing at all", "", 100, "error: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProtocolScript script;
    script.send(c.response).closeWrite();
    if (c.want.starts_with("error: ")) {
      script.failsWith(c.want.substr(7));
    } else {
      script.succeeds();
    }
    testing::checkProtocol(script, [c](base::StreamPtr s) -> Task<Status> {
      http1Reader r(s);
      if (Status st = co_await r.head(Call::background()); !st) co_return st;
      base::Error tooLarge = base::Error::New("the file is larger than 20 MB");
      auto body = co_await r.body(Call::background(), c.limit, tooLarge);
      if (!body) co_return base::fail(body.error());
      if (*body != c.want) co_return base::fail("body " + *body);
      if (r.parsed().status != 200) co_return base::fail("status");
      co_return base::ok();
    });
  }
}

TEST(Http1Reader, HeadOfOtherAnswers) {
  testing::ProtocolScript script;
  script.send("HTTP/1.0 404 File not found\r\nContent-Type: text/html\r\n\r\n<html>").succeeds();
  testing::checkProtocol(script, [](base::StreamPtr s) -> Task<Status> {
    http1Reader r(s);
    if (Status st = co_await r.head(Call::background()); !st) co_return st;
    if (r.parsed().status != 404 || r.parsed().reason != "File not found") {
      co_return base::fail("status line");
    }
    if (r.header("content-type") != "text/html" || !r.header("ETag").empty()) {
      co_return base::fail("headers");
    }
    co_return base::ok();
  });
}

}  // namespace
}  // namespace orvo::dnsproxy
