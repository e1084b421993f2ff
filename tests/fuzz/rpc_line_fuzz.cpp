// libFuzzer target for the control channel's line decoder (scripts/fuzz rpc_line). The
// first byte sets the line limit (1 to 256 bytes) and the second the most a read brings (1
// to 256 bytes); the rest is what the client sends before it closes.
//
// Besides crashes and sanitizer reports it checks the lines against a plain reading of the
// same bytes: lines split at line feeds, trailing carriage returns and line feeds dropped,
// a line over the limit refused, the text after the last line feed (unless nothing is left
// of it) given with the end of the stream.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_pipe.hpp"
#include "internal/rpc/wire.hpp"
#include "invariant.hpp"

namespace asio = boost::asio;
namespace base = orvo::base;
namespace rpc = orvo::internal::rpc;

namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool tooLong = false;
  bool operator==(const Outcome&) const = default;
};

std::string stripped(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

Outcome expected(std::string_view in, size_t limit) {
  Outcome o;
  for (;;) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    if (line.size() > limit) {
      o.tooLong = true;
      return o;
    }
    if (nl == std::string_view::npos) {
      if (std::string last = stripped(line); !last.empty()) o.lines.push_back(last);
      return o;
    }
    o.lines.push_back(stripped(line));
    in.remove_prefix(nl + 1);
  }
}

base::Task<void> readAll(base::StreamPtr s, size_t limit, Outcome& out) {
  rpc::LineReader reader(s, base::Call());
  for (;;) {
    auto line = co_await reader.read(limit);
    if (line.tooLong) {
      out.tooLong = true;
      co_return;
    }
    if (!line.err || !line.text.empty()) out.lines.push_back(line.text);
    if (line.err) co_return;
  }
}

base::Task<void> sendAll(std::shared_ptr<base::MemoryPipeEnd> s, std::string bytes) {
  (void)co_await s->writeAll(asio::buffer(bytes));  // the reader may stop early
  (void)s->closeWrite();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0] + 1u;
  base::PipeOptions opts;
  opts.maxChunk = data[1] + 1u;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  asio::io_context io;
  auto [client, server] = base::memoryPipe(io.get_executor(), opts);
  Outcome got;
  asio::co_spawn(io, sendAll(client, std::string(in)), asio::detached);
  asio::co_spawn(io, readAll(server, limit, got), asio::detached);
  io.run();
  if (!(got == expected(in, limit))) failInvariant("the lines differ from a plain reading", in);
  return 0;
}
