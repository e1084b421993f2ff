// The HTTP/1.1 response reader against a scripted server, at every split of what it sends
// and every failed operation: bodies by length, chunked and up to the end, the size limit
// each way, heads that are cut short or not HTTP.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/memory_pipe.hpp"
#include "dnsproxy/http.hpp"
#include "support/async_test.hpp"
#include "support/protocol_check.hpp"

namespace orvo::dnsproxy {
namespace {

using base::Call;
using base::Status;
using base::Task;
namespace asio = boost::asio;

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

// A chunked body whose first line is the last chunk's, a byte per read: Beast's parser must
// not be given "0\r\n" alone (behind the head or not) and then a single byte more (it
// asserts there).
TEST(Http1Reader, LastChunkFirstAByteAtATime) {
  for (std::string_view body : {"0\r\n\r\n", "0\r\nX-Sum: 1\r\n\r\n", "0\r\n\r"}) {
    SCOPED_TRACE(body);
    asio::io_context io;
    base::PipeOptions opts;
    opts.maxChunk = 1;
    auto [client, server] = base::memoryPipe(io.get_executor(), opts);
    auto got = testing::runTask(io, [&]() -> Task<base::Result<std::string>> {
      std::string sent =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(body);
      if (auto w = co_await server->writeAll(asio::buffer(sent)); !w)
        co_return base::fail(w.error());
      (void)server->closeWrite();
      http1Reader r(client);
      if (Status st = co_await r.head(Call::background()); !st) co_return base::fail(st.error());
      co_return co_await r.body(Call::background(), 100, base::Error::New("too large"));
    }());
    if (body.ends_with("\r\n\r\n")) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "unexpected EOF");
    }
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
