/*
 * Builds a peer's script as a list of steps and plays it on a stream as a coroutine. playPeer runs
 * playSteps over the steps in order; only when they all ran without a close step or an I/O failure
 * does it apply the chosen ending (echo, drain or nothingMore). It then always closes the stream.
 * The shared PeerLog gathers what each expect read, the first mismatch and whether the script
 * reached its end. splitAt counts across the bytes of all send steps together.
 */
#include "support/scripted_peer.hpp"

#include <fmt/format.h>

#include <string_view>

#include "support/async_test.hpp"
#include "support/bytes.hpp"

namespace orvo::testing {

namespace asio = boost::asio;
using Step = PeerScript::Step;

// A turn becomes an expect step then a send step, so Turn{"", "x"} only sends.
PeerScript::PeerScript(const std::vector<Turn>& turns) {
  for (const auto& t : turns) {
    if (!t.expect.empty()) expect(t.expect);
    if (!t.reply.empty()) send(t.reply);
  }
}

PeerScript& PeerScript::expect(std::string bytes) {
  steps_.push_back({Step::Kind::expect, std::move(bytes)});
  return *this;
}

PeerScript& PeerScript::send(std::string bytes) {
  steps_.push_back({Step::Kind::send, std::move(bytes)});
  return *this;
}

PeerScript& PeerScript::closeWrite() {
  steps_.push_back({Step::Kind::closeWrite, {}});
  return *this;
}

PeerScript& PeerScript::close() {
  steps_.push_back({Step::Kind::close, {}});
  return *this;
}

// Only send steps count; checkProtocol splits at each offset below this total.
size_t PeerScript::sentBytes() const {
  size_t n = 0;
  for (const auto& s : steps_) {
    if (s.kind == Step::Kind::send) n += s.bytes.size();
  }
  return n;
}

base::Task<void> echoUntilEnd(base::StreamPtr s) {
  std::vector<char> buf(4096);
  for (;;) {
    auto n = co_await s->readSome(asio::buffer(buf));
    // A failed read, whether the end or an error, stops the echo; a failed write does too.
    if (!n) break;
    auto w = co_await s->writeAll(asio::buffer(buf.data(), *n));
    if (!w) break;
  }
  s->close();
}

namespace {

// Plays the steps; false when the peer stopped before their end.
base::Task<bool> playSteps(base::StreamPtr s, const PeerScript& script, PeerOptions options,
                           std::shared_ptr<PeerLog> log) {
  size_t sent = 0;
  for (const auto& step : script.steps()) {
    switch (step.kind) {
      case Step::Kind::expect: {
        // Read as readFull does (what came before the end is kept).
        std::string in(step.bytes.size(), '\0');
        size_t have = 0;
        while (have < in.size()) {
          auto n = co_await s->readSome(asio::buffer(in.data() + have, in.size() - have));
          if (!n) break;
          have += *n;
        }
        in.resize(have);
        log->got.push_back(in);
        // A short read means the stream ended, so the script stops and playedAll stays false.
        if (in.size() < step.bytes.size()) co_return false;
        if (in != step.bytes) {
          // Only the first mismatch is kept, so one with stopOnMismatch off does not hide it.
          if (log->problem.empty()) {
            log->problem =
                fmt::format("wrote {} where the script expects {}", hex(in), hex(step.bytes));
          }
          if (options.stopOnMismatch) co_return false;
        }
        break;
      }
      case Step::Kind::send: {
        std::string_view b = step.bytes;
        size_t at = options.splitAt;
        // Sends of 3 and 4 bytes, splitAt 5: the first gets cut 0; the second has sent 3, so cut
        // is 2. It writes 2 bytes, settles, then writes 2. With splitAt 3, at equals sent on the
        // second send, so it settles before writing.
        size_t cut = at > sent && at < sent + b.size() ? at - sent : 0;
        if (at == sent && sent > 0) co_await settle();  // the cut falls between sends
        if (cut > 0) {
          auto first = co_await s->writeAll(asio::buffer(b.data(), cut));
          if (!first) co_return false;
          co_await settle();
        }
        auto rest = co_await s->writeAll(asio::buffer(b.data() + cut, b.size() - cut));
        if (!rest) co_return false;
        sent += b.size();
        break;
      }
      case Step::Kind::closeWrite: {
        auto half = s->closeWrite();
        if (!half) co_return false;
        break;
      }
      // The script counts as played, but returning false skips the ending.
      case Step::Kind::close:
        log->playedAll = true;
        co_return false;
    }
  }
  log->playedAll = true;
  co_return true;
}

}  // namespace

base::Task<void> playPeer(base::StreamPtr s, PeerScript script, PeerOptions options,
                          std::shared_ptr<PeerLog> log) {
  bool goOn = co_await playSteps(s, script, options, log);
  if (goOn) {
    switch (options.end) {
      case PeerEnd::echo:
        co_await echoUntilEnd(s);
        break;
      case PeerEnd::drain: {
        char buf[4096];
        for (;;) {
          auto n = co_await s->readSome(asio::buffer(buf));
          if (!n) break;
          log->got.emplace_back(buf, *n);  // more than the script expected
        }
        break;
      }
      case PeerEnd::nothingMore: {
        char c;
        // A successful one-byte read is an extra byte; a failure is the expected end.
        auto extra = co_await s->readSome(asio::buffer(&c, 1));
        if (extra && log->problem.empty()) log->problem = "wrote bytes past the end of the script";
        break;
      }
    }
  }
  s->close();
}

}  // namespace orvo::testing
