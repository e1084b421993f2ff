// The SSH client's forwarding channels: libssh's channel on the session's loop, which fills
// and drains the channel's box, and the stream on the loop that opened it.
#include "proxy/outbound/ssh.hpp"

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "base/handoff.hpp"
#include "proxy/outbound/ssh_channel_box.hpp"
#include "proxy/outbound/ssh_session.hpp"

namespace orvo::proxy::outbound {

namespace detail {

// A forwarding channel on the session's loop: libssh's channel, whose callbacks fill the
// box's inbox and which takes what the box's outbox holds.
struct sshChannel final : sshChannelBox::channel {
  explicit sshChannel(std::shared_ptr<sshConnState> s) : st(std::move(s)) {}

  std::shared_ptr<sshConnState> st;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  bool queued = false;  // in st->sending
  sshChannelBox box;

  // ---- the box's channel ----
  bool usable() const override { return ch != nullptr && !st->over; }
  uint32_t window() override { return ssh_channel_window_size(ch); }
  base::Result<size_t> write(const char* p, uint32_t n) override {
    int wrote = ssh_channel_write(ch, p, n);
    if (wrote == SSH_ERROR) return base::fail(libsshError(st->sess->s));
    return static_cast<size_t>(wrote);
  }
  flushed flush() override {
    int rc = ssh_blocking_flush(st->sess->s, 0);
    if (rc == SSH_ERROR) return flushed::failed;
    if (rc == SSH_AGAIN) return flushed::again;
    return flushed::done;
  }
  base::Status sendEof() override {
    if (ssh_channel_send_eof(ch) == SSH_ERROR) return base::fail(libsshError(st->sess->s));
    return base::ok();
  }
  base::Result<size_t> read(char* p, uint32_t n) override {
    int got = ssh_channel_read_nonblocking(ch, p, n, 0);
    if (got == SSH_ERROR) return base::fail(libsshError(st->sess->s));
    return got > 0 ? static_cast<size_t>(got) : size_t{0};
  }

  // libssh's callbacks, on the session's loop while it handles packets. The data callback
  // gets every byte libssh holds for the channel, in order, and takes what fits.
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
    auto* c = static_cast<sshChannel*>(user);
    if (isStderr != 0) return static_cast<int>(len);  // a forwarding channel has none
    return static_cast<int>(c->box.deliver(static_cast<const char*>(data), len));
  }
  // The end of data, or the server's close (which may come without one).
  static void onEnd(ssh_session, ssh_channel, void* user) {
    static_cast<sshChannel*>(user)->box.endOfData();
  }

  void watch() {
    cb.userdata = this;
    cb.channel_data_function = &sshChannel::onData;
    cb.channel_eof_function = &sshChannel::onEnd;
    cb.channel_close_function = &sshChannel::onEnd;
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(ch, &cb);
    st->channels.insert(this);
  }

  // What the stream asked for: the bytes libssh held back, the outbox, then libssh's turn.
  void service() {
    if (ch == nullptr || st->over) return;
    box.refill(*this);
    writeOut();
    st->process();
  }

  // Hands libssh the outbox as the window allows; what is left waits for the session's
  // next turn.
  void writeOut() {
    bool more = box.writeOut(*this);
    if (more && !queued && ch != nullptr) {
      queued = true;
      st->sending.push_back(this);
    }
  }

  // The stream closed: what the window takes of its output goes first, then the channel.
  void closeFromStream() {
    if (ch != nullptr && !st->over) writeOut();
    free();
  }

  void free() {
    if (ch == nullptr) return;
    // libssh keeps a channel it closed until the server's close comes: no callback may
    // reach this channel after it.
    ssh_remove_channel_callbacks(ch, &cb);
    ssh_channel_free(ch);  // closes an open channel; one never opened only goes away
    ch = nullptr;
    st->channels.erase(this);
    std::erase(st->sending, this);
    queued = false;
    if (box.kick()) box.kick()->close();
    st->process();
    st->waiters.notifyAll();
  }
};

void sshConnState::serviceChannels() {
  if (sending.empty()) return;
  auto now = std::move(sending);
  sending.clear();
  for (auto* c : now) c->queued = false;
  for (auto* c : now) {
    if (over) return;
    if (channels.count(c) != 0) c->writeOut();
  }
}

void sshConnState::endChannels() {
  sending.clear();
  auto err = endError();
  for (auto* c : channels) {
    c->queued = false;
    c->box.ended(err);
  }
}

}  // namespace detail

// A forwarding channel. Its stream lives on the loop that opened it and meets the session's
// loop only in the channel's box: reads take from the inbox, writes add to the outbox, and
// a wait is woken from there.
class sshChannelStream final : public base::Stream {
 public:
  sshChannelStream(asio::any_io_executor ex, std::shared_ptr<detail::sshChannel> c)
      : ex_(std::move(ex)), c_(std::move(c)), local_(c_->st->ex == ex_) {
    c_->box.attach(ex_);  // closed by close(), before this goes
  }
  ~sshChannelStream() override { close(); }

  asio::any_io_executor executor() const override { return ex_; }

  base::Task<base::Result<size_t>> readSome(asio::mutable_buffer buf) override {
    return c_->box.read(buf);
  }
  base::Task<base::Status> writeAll(asio::const_buffer buf) override {
    return c_->box.write(buf);
  }
  base::Status closeWrite() override { return c_->box.closeWrite(); }
  void close() override {
    if (!c_->box.close()) return;
    if (local_) {
      c_->closeFromStream();
      return;
    }
    base::closeOn(c_->st->ex, [c = c_] { c->closeFromStream(); });
  }
  base::Task<base::Status> waitReadable() override { return c_->box.waitReadable(); }
  std::optional<base::Result<size_t>> tryReadSome(asio::mutable_buffer buf) override {
    return c_->box.tryRead(buf);
  }
  std::string remoteAddress() const override { return c_->st->server->remoteAddress(); }
  std::string localAddress() const override { return c_->st->server->localAddress(); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<detail::sshChannel> c_;
  bool local_;
};

namespace {

using detail::sshChannel;
using detail::sshConnState;

base::Task<base::Result<base::StreamPtr>> openOn(std::shared_ptr<sshConnState> st,
                                                 asio::any_io_executor caller, std::string host,
                                                 uint16_t port) {
  if (st->over) co_return base::fail(st->endError());
  auto c = std::make_shared<sshChannel>(st);
  c->ch = ssh_channel_new(st->sess->s);
  if (c->ch == nullptr) co_return base::fail(detail::libsshError(st->sess->s));
  c->watch();
  std::weak_ptr<sshChannel> weak = c;
  c->box.setKick(base::Handoff::makeRepeating(st->ex, [weak] {
    if (auto held = weak.lock()) held->service();
  }));
  for (;;) {
    int rc = ssh_channel_open_forward(c->ch, host.c_str(), port, "127.0.0.1", 0);
    st->waiters.notifyAll();
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) {
      std::string text = ssh_get_error(st->sess->s);
      c->free();
      if (st->over) co_return base::fail(st->endError());
      if (auto refusal = parseChannelRefusal(text)) {
        std::string msg = fmt::format("ssh: the server refused the channel (reason {}): {}",
                                      refusal->code, refusal->message);
        co_return base::fail(base::Error::WithPayload(std::move(msg), std::move(*refusal)));
      }
      co_return base::fail(base::errorf("ssh: {}", text));
    }
    if (st->over) {
      c->free();
      co_return base::fail(st->endError());
    }
    bool more = co_await st->waiters.wait();
    if (!more) {
      c->free();
      co_return base::fail(base::ErrCanceled());
    }
  }
  co_return base::StreamPtr(std::make_shared<sshChannelStream>(std::move(caller), std::move(c)));
}

}  // namespace

base::Task<base::Result<base::StreamPtr>> sshClient::openChannel(base::Call call, std::string host,
                                                                 uint16_t port) {
  auto here = co_await asio::this_coro::executor;
  auto op = base::runOn(st_->ex, openOn(st_, here, std::move(host), port));
  co_return co_await call.bound(std::move(op));
}

}  // namespace orvo::proxy::outbound
