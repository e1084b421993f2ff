// An SSH channel's inbox and outbox without libssh: a stream's loop and a session's loop,
// both run by the test in turn, and a channel whose window and timing the test sets.
#include "proxy/outbound/ssh_channel_box.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/handoff.hpp"
#include "base/notifier.hpp"
#include "support/async_test.hpp"

namespace orvo::proxy::outbound::detail {
namespace {

using orvo::testing::failedWith;
using orvo::testing::succeeded;

// The bytes 0, 1, ... 250, 0, 1, ... from offset on: any slip shows.
std::string pattern(size_t n, size_t offset = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((offset + i) % 251);
  return s;
}

// A channel on the session's loop: a window the test sets, the bytes it was handed, and a
// server that echoes them in a later turn of that loop. What the inbox has no room for it
// keeps, offering it again with later bytes and to refill, as libssh does.
struct boxChannel final : sshChannelBox::channel {
  sshChannelBox* box = nullptr;
  asio::io_context* loop = nullptr;
  uint32_t win = 1u << 20;
  bool echo = true;
  std::string got;   // handed to the channel
  std::string kept;  // for the inbox, not taken yet
  bool eof = false;
  std::function<void()> duringWrite;  // what the stream's loop does meanwhile

  bool usable() const override { return true; }
  uint32_t window() override { return win; }
  base::Result<size_t> write(const char* p, uint32_t n) override {
    got.append(p, n);
    win -= n;
    if (echo) asio::post(*loop, [this, bytes = std::string(p, n)] { arrive(bytes); });
    if (duringWrite) duringWrite();
    return size_t{n};
  }
  flushed flush() override { return flushed::done; }
  base::Status sendEof() override {
    eof = true;
    return base::ok();
  }
  base::Result<size_t> read(char* p, uint32_t n) override {
    size_t k = std::min<size_t>(n, kept.size());
    std::memcpy(p, kept.data(), k);
    kept.erase(0, k);
    return k;
  }
  // Bytes from the server.
  void arrive(const std::string& bytes) {
    kept += bytes;
    kept.erase(0, box->deliver(kept.data(), kept.size()));
  }
};

// The box between the two loops, both run by the test on its own thread, in turn: the order
// of everything is the test's.
struct boxRig {
  sshChannelBox box;
  boxChannel ch;
  base::Notifier gate;  // the writer's next piece was released
  size_t released = 0;
  bool more = false;  // the last writeOut left something for later
  // After what the frames on them touch.
  asio::io_context streamLoop;
  asio::io_context sessionLoop;
  std::shared_ptr<base::Handoff> kick;

  boxRig() {
    ch.box = &box;
    ch.loop = &sessionLoop;
    kick = base::Handoff::makeRepeating(sessionLoop.get_executor(), [this] {
      box.refill(ch);
      more = box.writeOut(ch);
    });
    box.setKick(kick);
    box.attach(streamLoop.get_executor());
  }
  ~boxRig() {
    box.close();
    kick->close();
    run();
  }

  // Runs both loops, the stream's first, until neither has anything to do.
  void run() {
    for (;;) {
      size_t n = streamLoop.poll();
      streamLoop.restart();
      n += sessionLoop.poll();
      sessionLoop.restart();
      if (n == 0) return;
    }
  }
  // Runs fn on the session's loop.
  void onSession(std::function<void()> fn) { asio::post(sessionLoop, std::move(fn)); }
  // Lets the writer take its next piece.
  void release() {
    ++released;
    gate.notifyAll();
  }

  // Starts task on the stream's loop; its result once it has finished.
  template <class T>
  std::shared_ptr<std::optional<T>> start(base::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(streamLoop, std::move(task), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(v));
    });
    return out;
  }

  // Reads until want bytes came or a read fails: the bytes, and the failure.
  base::Task<std::pair<std::string, base::Error>> reader(size_t want) {
    std::string got;
    std::string buf(16 * 1024, '\0');
    while (got.size() < want) {
      auto n = co_await box.read(asio::buffer(buf));
      if (!n) co_return std::make_pair(got, n.error());
      got.append(buf.data(), *n);
    }
    co_return std::make_pair(got, base::Error());
  }
  // Writes each piece once the test released it; then the end of data when asked.
  base::Task<base::Status> writer(std::vector<std::string> pieces, bool thenEnd = false) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      while (released <= i) (void)co_await gate.wait();
      if (auto s = co_await box.write(asio::buffer(pieces[i])); !s) co_return s;
    }
    if (thenEnd) co_return box.closeWrite();
    co_return base::ok();
  }
};

std::vector<std::string> piecesOf(const std::vector<size_t>& sizes) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t n : sizes) {
    out.push_back(pattern(n, at));
    at += n;
  }
  return out;
}

// A relay's two directions on one channel: a reader waiting for the server's answer and a
// writer handing on what its client sends, piece by piece, the server echoing each.
TEST(SSHChannelBox, AReaderAndAWriterInPieces) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    // Each next piece comes while the session's loop hands the channel the one before, so
    // one turn empties the outbox twice, taking the waiting reader's wake-up the first time.
    bool midTurn;
  };
  const Case cases[] = {
      {"each piece in a turn of its own", {9, 64, 4096}, false},
      {"the next piece while the last is handed on", {9, 64}, true},
      {"three pieces, each while the last is handed on", {9, 64, 1}, true},
      {"a piece larger than the box", {kChannelBox + 1000, 9}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxRig rig;
    auto pieces = piecesOf(c.pieces);
    size_t total = 0;
    for (auto& p : pieces) total += p.size();
    if (c.midTurn) {
      rig.ch.duringWrite = [&] {
        if (rig.released == pieces.size()) return;
        rig.release();
        rig.streamLoop.poll();  // the writer runs on its loop meanwhile
        rig.streamLoop.restart();
      };
    }
    auto read = rig.start(rig.reader(total));
    auto wrote = rig.start(rig.writer(pieces));
    rig.run();  // the reader waits
    if (c.midTurn) {
      rig.release();
      rig.run();
    } else {
      for (size_t i = 0; i < pieces.size(); ++i) {
        rig.release();
        rig.run();
      }
    }
    EXPECT_EQ(rig.ch.got, pattern(total));
    if (!wrote->has_value() || !read->has_value()) {
      ADD_FAILURE() << "asleep for good:" << (wrote->has_value() ? "" : " the writer")
                    << (read->has_value() ? "" : " the reader");
      continue;
    }
    EXPECT_TRUE(succeeded(**wrote));
    EXPECT_FALSE((*read)->second) << (*read)->second.message();
    EXPECT_EQ((*read)->first, pattern(total));
  }
}

// A shut window fills the outbox and holds the writer; once it opens, the outbox drains in
// order, the writer goes on, and the end of data follows the last byte.
TEST(SSHChannelBox, AShutWindowHoldsTheWriterUntilItOpens) {
  boxRig rig;
  rig.ch.win = 0;
  rig.ch.echo = false;
  std::string bytes = pattern(3 * kChannelBox);
  rig.release();
  auto wrote = rig.start(rig.writer({bytes}, true));
  rig.run();
  EXPECT_FALSE(wrote->has_value());  // two boxes' worth taken, the rest waits
  EXPECT_TRUE(rig.more);
  EXPECT_EQ(rig.ch.got, "");

  rig.ch.win = 1u << 30;
  rig.onSession([&] { rig.more = rig.box.writeOut(rig.ch); });  // the window adjustment
  rig.run();
  ASSERT_TRUE(wrote->has_value());
  EXPECT_TRUE(succeeded(**wrote));
  EXPECT_FALSE(rig.more);
  EXPECT_EQ(rig.ch.got, bytes);
  EXPECT_TRUE(rig.ch.eof);
}

// What a reader waiting on an empty inbox, and a writer waiting on a full outbox, get when
// the channel's stream closes, its connection ends, or the server's end of data comes after
// more bytes than the inbox holds.
TEST(SSHChannelBox, WhatEndsAWaitingReader) {
  enum class Event { streamCloses, connectionEnds, endOfData };
  struct Case {
    const char* name;
    Event event;
    size_t bytes;           // delivered in the event's turn, before it
    base::Error readerEnd;  // after the bytes it gets
    size_t readerGets;
    base::Error writerEnd;  // null: still waiting
  };
  auto gone = base::Error::New("ssh: the connection ended: gone");
  const Case cases[] = {
      {"the stream closes", Event::streamCloses, 0, base::ErrClosed(), 0, base::ErrClosed()},
      {"the connection ends", Event::connectionEnds, 10, gone, 10, gone},
      {"the end of data after bytes kept back", Event::endOfData, kChannelBox + 5,
       base::ErrEOF(), kChannelBox + 5, base::Error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxRig rig;
    rig.ch.win = 0;
    rig.ch.echo = false;
    auto read = rig.start(rig.reader(std::numeric_limits<size_t>::max()));
    rig.release();
    auto wrote = rig.start(rig.writer({pattern(3 * kChannelBox)}));
    rig.run();
    ASSERT_FALSE(read->has_value());
    ASSERT_FALSE(wrote->has_value());

    if (c.event == Event::streamCloses) {
      EXPECT_TRUE(rig.box.close());
      EXPECT_FALSE(rig.box.close());
    } else {
      rig.onSession([&] {
        rig.ch.arrive(pattern(c.bytes));
        if (c.event == Event::connectionEnds) {
          rig.box.ended(gone);
        } else {
          rig.box.endOfData();
        }
      });
    }
    rig.run();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->first, pattern(c.readerGets));
    EXPECT_TRUE(base::is((*read)->second, c.readerEnd)) << (*read)->second.message();
    EXPECT_EQ(wrote->has_value(), static_cast<bool>(c.writerEnd));
    if (c.writerEnd && wrote->has_value()) {
      EXPECT_TRUE(failedWith(**wrote, c.writerEnd));
    }
  }
}

}  // namespace
}  // namespace orvo::proxy::outbound::detail
