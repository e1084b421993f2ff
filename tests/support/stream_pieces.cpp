/*
 * Helpers that drive a stream the way an application would, all running as coroutines on the
 * caller's executor. sendPieces and receiveAll are the two halves of a bulk transfer, and
 * sendAndReceive runs both on one end at once. heldReadAndWrite starts a read and a huge write
 * together so something else must end them. askMany runs echo rounds, each pairing a full read of
 * the answer with askInTwo's two-piece write.
 */
#include "support/stream_pieces.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <random>
#include <vector>

namespace orvo::testing {

namespace asio = boost::asio;

std::string seededBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

base::Task<base::Status> sendPieces(base::StreamPtr s, std::string data) {
  static constexpr size_t kSizes[] = {1, 3, 1000, 65536, 7, 300000, 4096, 33};
  size_t off = 0;
  for (size_t i = 0; off < data.size(); ++i) {
    // The sizes cycle and the last piece is cut to what is left: 10 bytes go out as 1, 3, then
    // min(1000, 6) = 6.
    size_t n = std::min(kSizes[i % std::size(kSizes)], data.size() - off);
    auto w = co_await s->writeAll(asio::buffer(data.data() + off, n));
    if (!w) co_return w;
    off += n;
  }
  co_return s->closeWrite();
}

base::Task<base::Result<std::string>> receiveAll(base::StreamPtr s, size_t piece) {
  std::string got;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = co_await s->readSome(asio::buffer(buf));
    if (!n) {
      // EOF is the normal end and yields everything read so far; any other error drops the partial
      // data.
      if (base::is(n.error(), base::ErrEOF())) co_return got;
      co_return base::fail(n.error());
    }
    got.append(buf.data(), *n);
  }
}

base::Task<base::Result<std::string>> sendAndReceive(base::StreamPtr s, std::string out,
                                                     size_t piece) {
  using namespace asio::experimental::awaitable_operators;
  auto both = co_await (sendPieces(s, std::move(out)) && receiveAll(s, piece));
  // A send error wins over whatever was received.
  if (auto& sent = std::get<0>(both); !sent) co_return base::fail(sent.error());
  co_return std::move(std::get<1>(both));
}

base::Task<std::pair<base::Result<size_t>, base::Status>> heldReadAndWrite(base::StreamPtr s) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<char> in(1024);
  // 48 MiB exceeds the suite's default blockingWrite of 32 MiB, so the write stalls while the far
  // end reads nothing.
  std::string out(48 << 20, 'x');
  auto r = co_await (s->readSome(asio::buffer(in)) && s->writeAll(asio::buffer(out)));
  co_return std::make_pair(std::get<0>(std::move(r)), std::get<1>(std::move(r)));
}

base::Task<base::Status> askInTwo(base::StreamPtr s) {
  static const std::string head(9, 'h');
  static const std::string body(64, 'b');
  auto ex = co_await asio::this_coro::executor;
  auto w = co_await s->writeAll(asio::buffer(head));
  if (!w) co_return w;
  // Yielding one turn of the loop lets the far end see the head alone before the body arrives.
  co_await asio::post(ex, asio::use_awaitable);
  co_return co_await s->writeAll(asio::buffer(body));
}

base::Task<base::Status> askMany(base::StreamPtr s, int rounds) {
  using namespace asio::experimental::awaitable_operators;
  std::string answer(73, '\0');
  for (int i = 0; i < rounds; ++i) {
    // The read is started together with the write, so it is already waiting when the pieces
    // arrive.
    auto both = co_await (base::readFull(*s, asio::buffer(answer)) && askInTwo(s));
    if (auto& read = std::get<0>(both); !read) co_return read;
    if (auto& wrote = std::get<1>(both); !wrote) co_return wrote;
  }
  co_return s->closeWrite();
}

}  // namespace orvo::testing
