// The HTTP/1.1 client codec: the request writer's bytes, the parser fed in one piece, and
// the response reader against a scripted server at every split of what it sends and every
// failed operation: bodies by length, chunked and up to the end, the size limit each way,
// heads that are cut short or not HTTP.
#include "base/http1.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/memory_pipe.hpp"
#include "support/async_test.hpp"
#include "support/protocol_check.hpp"

namespace orvo::base {
namespace {

TEST(Http1Request, BytesOnTheWire) {
  const std::string body = "hello";
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  struct Case {
    std::string method;
    std::vector<HTTPHeader> headers;
    std::span<const uint8_t> body;
    std::string want;
  } cases[] = {
      {"GET", {}, {}, "GET /a?b=c HTTP/1.1\r\nHost: example.test:8080\r\n\r\n"},
      {"GET",
       {{"User-Agent", "x/1"}, {"accept", "*/*"}, {"Connection", "close"}},
       {},
       "GET /a?b=c HTTP/1.1\r\nHost: example.test:8080\r\nUser-Agent: x/1\r\naccept: */*\r\n"
       "Connection: close\r\n\r\n"},
      {"POST",
       {{"Content-Type", "application/dns-message"}},
       bytes,
       "POST /a?b=c HTTP/1.1\r\nHost: example.test:8080\r\nContent-Type: "
       "application/dns-message\r\nContent-Length: 5\r\n\r\nhello"},
      {"POST",
       {},
       {},
       "POST /a?b=c HTTP/1.1\r\nHost: example.test:8080\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http1Request(c.method, "/a?b=c", "example.test:8080", c.headers, c.body), c.want);
  }
}

// A response and what follows it in one buffer: the parser takes the response and leaves
// the rest, kept or only counting the body.
TEST(Http1ResponseParser, TakesOneResponseAndNoMore) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    http1ResponseParser p(keep);
    std::string pending = response + "HTTP/1.1 200 OK\r\n";
    ASSERT_TRUE(p.feedFrom(pending));
    EXPECT_TRUE(p.is_done());
    EXPECT_EQ(pending, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(p.bodyBytes, 5u);
    EXPECT_EQ(p.body, keep ? "abcde" : "");
    EXPECT_EQ(p.header("transfer-encoding"), "chunked");
  }
  http1ResponseParser bad;
  std::string pending = "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n";
  auto st = bad.feedFrom(pending);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "http: bad Content-Length");
}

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
    testing::checkProtocol(script, [c](StreamPtr s) -> Task<Status> {
      http1Reader r(s);
      if (Status st = co_await r.head(Call::background()); !st) co_return st;
      Error tooLarge = Error::New("the file is larger than 20 MB");
      auto body = co_await r.body(Call::background(), c.limit, tooLarge);
      if (!body) co_return fail(body.error());
      if (*body != c.want) co_return fail("body " + *body);
      if (r.parsed().status != 200) co_return fail("status");
      co_return ok();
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
    PipeOptions opts;
    opts.maxChunk = 1;
    auto [client, server] = memoryPipe(io.get_executor(), opts);
    auto got = testing::runTask(io, [&]() -> Task<Result<std::string>> {
      std::string sent =
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(body);
      if (auto w = co_await server->writeAll(asio::buffer(sent)); !w)
        co_return fail(w.error());
      (void)server->closeWrite();
      http1Reader r(client);
      if (Status st = co_await r.head(Call::background()); !st) co_return fail(st.error());
      co_return co_await r.body(Call::background(), 100, Error::New("too large"));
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
  testing::checkProtocol(script, [](StreamPtr s) -> Task<Status> {
    http1Reader r(s);
    if (Status st = co_await r.head(Call::background()); !st) co_return st;
    if (r.parsed().status != 404 || r.parsed().reason != "File not found") {
      co_return fail("status line");
    }
    if (r.header("content-type") != "text/html" || !r.header("ETag").empty()) {
      co_return fail("headers");
    }
    co_return ok();
  });
}

}  // namespace
}  // namespace orvo::base
