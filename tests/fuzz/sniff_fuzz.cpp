// libFuzzer target for host sniffing (scripts/fuzz sniff): reading the destination's name
// from a captured connection's first bytes. The first byte picks what runs:
//   bits 0-1  0: parseSNI, 1: parseHTTPHost, 2 and 3: peekConn::sniffHost over a memory
//             pipe that holds the bytes, then the end of the stream
//   bits 2-7  for sniffHost, the most bytes one read of the pipe brings (0: no limit)
// The rest is what the application sent first.
//
// Besides crashes and sanitizer reports it checks what hostile input must not break: a
// sniffed name is one the engine can dial (an address or a valid name, as makeTarget takes
// it) and lies within the bytes: a server name is the lowered name of a host-name entry inside
// the record's declared length, so bytes after that record change nothing; a Host header's
// name is a piece of the lowered bytes. sniffHost finds what the parsers find in the bytes it
// held, names the protocol by the first byte, consumes nothing (every byte is read again in
// order) and keeps no buffer once the connection is drained.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/memory_pipe.hpp"
#include "base/relay.hpp"
#include "base/text.hpp"
#include "invariant.hpp"
#include "proxy/core/sniff.hpp"
#include "proxy/outbound/target.hpp"

namespace asio = boost::asio;
namespace base = orvo::base;
namespace core = orvo::proxy::core;

namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr size_t kRecordHeader = 5;
constexpr size_t kHTTPPeek = 4096;  // what sniffHost gives parseHTTPHost at most

std::span<const uint8_t> spanOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void checkDialable(const std::string& host, std::string_view input) {
  if (!orvo::proxy::outbound::makeTarget(host, 443)) {
    failInvariant("a sniffed name the engine cannot dial", input);
  }
}

void fuzzSNI(std::string_view b, std::string_view input) {
  const std::string name = core::parseSNI(spanOf(b));
  if (name.empty()) return;
  checkDialable(name, input);
  if (b.size() < 9) failInvariant("a name from bytes shorter than a record header", input);
  // An entry: name type 0, a two-byte length, the name; all inside the declared ClientHello.
  const size_t declared =
      9 + ((size_t(uint8_t(b[6])) << 16) | (size_t(uint8_t(b[7])) << 8) | uint8_t(b[8]));
  const size_t end = std::min(b.size(), declared);
  bool found = false;
  for (size_t at = 3; at < end && !found; ++at) {
    const size_t len = (size_t(uint8_t(b[at - 2])) << 8) | uint8_t(b[at - 1]);
    if (b[at - 3] != 0 || len == 0 || at + len > end) continue;
    found = base::toLowerUnicode(b.substr(at, len)) == name;
  }
  if (!found) failInvariant("a server name that is no entry of the ClientHello", input);
  if (declared <= b.size()) {
    std::string longer(b);
    longer.append(16, '\xff');
    if (core::parseSNI(spanOf(longer)) != name) {
      failInvariant("bytes after the ClientHello change the server name", input);
    }
  }
}

void fuzzHTTPHost(std::string_view b, std::string_view input) {
  const std::string host = core::parseHTTPHost(b);
  if (host.empty()) return;
  checkDialable(host, input);
  if (base::toLowerUnicode(b).find(host) == std::string::npos) {
    failInvariant("a Host name that is not in the bytes", input);
  }
}

struct PipeRun {
  core::Sniffed sniffed;
  size_t held = 0;
  std::string drained;
  size_t buffersAfter = 0;
};

base::Task<void> sniffThrough(std::shared_ptr<base::MemoryPipeEnd> app,
                              std::shared_ptr<base::MemoryPipeEnd> captured, std::string bytes,
                              PipeRun& run) {
  (void)co_await app->writeAll(asio::buffer(bytes));
  (void)app->closeWrite();
  auto pc = std::make_shared<core::peekConn>(captured);
  run.sniffed = co_await pc->sniffHost(std::chrono::seconds(1));
  run.held = pc->buffered() - captured->buffered();
  char buf[512];
  for (;;) {
    auto n = co_await pc->readSome(asio::buffer(buf));
    if (!n) break;
    run.drained.append(buf, *n);
  }
  run.buffersAfter = base::RelayBuffer::inUse();
}

void fuzzSniffHost(std::string_view b, size_t maxChunk, std::string_view input) {
  PipeRun run;
  {
    static asio::io_context io;  // its reactor is made once, not for every input
    io.restart();
    base::PipeOptions opts;
    opts.maxChunk = maxChunk;
    opts.bufferSize = std::max<size_t>(b.size(), 1);  // the application never waits
    auto [app, captured] = base::memoryPipe(io.get_executor(), opts);
    asio::co_spawn(io, sniffThrough(app, captured, std::string(b), run), asio::detached);
    io.run();
  }
  if (run.drained != b) failInvariant("sniffing consumed or changed bytes", input);
  if (run.buffersAfter != 0) failInvariant("a drained connection still holds a buffer", input);
  if (run.held > b.size()) failInvariant("more bytes held than sent", input);
  const std::string_view held = b.substr(0, run.held);
  core::Sniffed want;
  if (b.empty()) {
  } else if (uint8_t(b[0]) == kHandshakeRecord) {
    want.protocol = "tls";
    if (held.size() >= kRecordHeader) {
      const size_t length = (size_t(uint8_t(b[3])) << 8) | uint8_t(b[4]);
      want.host = core::parseSNI(spanOf(held.substr(0, length + kRecordHeader)));
    }
  } else {
    want.host = core::parseHTTPHost(held.substr(0, kHTTPPeek));
    if (!want.host.empty()) want.protocol = "http";
  }
  if (!(run.sniffed == want)) failInvariant("sniffHost found otherwise than the parsers", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view rest = input.substr(1);
  switch (data[0] & 3) {
    case 0:
      fuzzSNI(rest, input);
      break;
    case 1:
      fuzzHTTPHost(rest, input);
      break;
    default:
      fuzzSniffHost(rest, data[0] >> 2, input);
      break;
  }
  return 0;
}
