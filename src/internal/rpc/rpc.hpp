// The control channel server: line-delimited JSON requests, responses and events over the
// control socket (untrusted until a client authenticates) or over the standard input and
// output of the child engine (trusted). The server frames, authenticates, limits,
// dispatches, answers and protects the process against misbehaving clients; what a method
// does is up to the handlers registered with Handle.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "base/call.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/stream.hpp"
#include "base/sync.hpp"
#include "base/task.hpp"
#include "internal/rpc/auth.hpp"

namespace orvo::internal::rpc {

namespace asio = boost::asio;
using base::Call;
using base::Result;
using base::Status;
using base::Task;

// A value as a handler answers it, "hello" returns it and an event carries it: JSON text
// (base::json::RawJSON: written compacted, an empty text as null), or anything base::json
// encodes (a record with jsonFields, a text, a number, a list, a map), encoded when the
// Value is made. Written with the program's JSON rules (<, >, &, U+2028 and U+2029 escaped
// in texts). A value without a JSON form (raw text that is not JSON, a float that is not
// finite) fails when it is written: a response then becomes INTERNAL "could not encode the
// result: ...".
class Value {
 public:
  Value() = default;  // JSON null
  Value(base::json::RawJSON raw) : raw_(std::move(raw)) {}  // NOLINT(google-explicit-constructor)
  // A JSON text value (a string literal is one, never a bool).
  explicit Value(std::string_view text) : Value(std::string(text)) {}
  template <class T>
    requires(!std::same_as<T, base::json::RawJSON> && !std::same_as<T, Value> &&
             (std::same_as<T, std::string> || !std::convertible_to<const T&, std::string_view>))
  explicit Value(const T& v) {
    auto text = base::json::encode(v);
    if (text) {
      raw_.text = std::move(*text);
    } else {
      err_ = text.error();
    }
  }

  // The JSON text (empty: null); meaningful only without error().
  const base::json::RawJSON& raw() const { return raw_; }
  // Why the value has no JSON form, or null.
  const base::Error& error() const { return err_; }

 private:
  base::json::RawJSON raw_;
  base::Error err_;
};

// The error object of a failed request: a short upper-case code the client reacts to
// ("AUTH", "BAD_PARAMS", "FORBIDDEN", "UNKNOWN_METHOD", "INTERNAL"; empty means none) and a
// sentence for the user. It travels as the payload of a base::Error whose text is the
// message; wrapping it keeps it: the answer uses the first one found in the chain.
struct RpcError : base::ErrorPayload {
  std::string code;
  std::string message;
  RpcError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}
};

// A new error with that code and the formatted message.
base::Error newError(std::string code, std::string message);
template <class... Args>
base::Error Errorf(std::string code, fmt::format_string<Args...> f, Args&&... args) {
  return newError(std::move(code), fmt::format(f, std::forward<Args>(args)...));
}

class Server;
struct Request;
struct ServerProbe;  // tests look at the connection table through it

// One client connection. Handlers receive it to know which client asks; it lives at least
// as long as the handler runs.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Made by the server only (public for std::make_shared).
  Conn(std::weak_ptr<Server> srv, const Call& parent, asio::any_io_executor ex, bool trusted,
       base::StreamPtr closer, int64_t peerPID, bool peerKnow);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool trusted() const { return trusted_; }

 private:
  friend class Server;

  bool isAuthed() const;
  // Closes once: cancels ctx_ (handlers, queue waits and pending I/O end), drops the queue,
  // leaves the server's tables and closes the socket. Safe from any thread.
  void close();
  bool closed() const { return closed_.load(); }
  // Hands a line to the writer, waiting for room until the connection closes (then the
  // line is dropped).
  Task<void> send(std::shared_ptr<const std::string> line);
  // Hands a line to the writer when there is room; false when the queue is full or closed.
  bool offer(std::shared_ptr<const std::string> line);
  // Queues a line with its place; false (the place goes back) when closed.
  bool enqueue(std::shared_ptr<const std::string> line, base::AsyncSemaphore::Permit room);
  Task<void> writeLoop(base::StreamPtr writer);

  std::weak_ptr<Server> srv_;  // the tasks that serve it hold the server
  asio::any_io_executor ex_;
  const bool trusted_;
  base::StreamPtr closer_;
  const int64_t peerPID_;
  const bool peerKnow_;
  Call ctx_;
  Call::CancelFn cancel_;
  std::atomic<bool> closed_{false};

  // The outgoing queue: room_ counts free places (each queued line holds one until the
  // writer takes it), lines_ queued lines.
  struct Queued {
    std::shared_ptr<const std::string> line;
    base::AsyncSemaphore::Permit room;
  };
  base::AsyncSemaphore room_;
  base::AsyncSemaphore lines_;
  std::mutex qmu_;
  std::deque<Queued> out_;
  // Requests of an untrusted connection in flight at once; made when serving starts.
  std::optional<base::AsyncSemaphore> slots_;

  mutable std::mutex mu_;  // guards authed_, nonceC_, nonceS_
  bool authed_;
  std::string nonceC_;
  std::string nonceS_;
};

// A control method: gets the connection's call (cancelled when the connection closes), the
// connection and the "params" JSON text as received ("{}" when absent; read it with
// base::json::decode), and answers a value or an error. Runs on the connection's loop;
// handlers of one connection and of different connections run concurrently. An exception
// thrown by a handler is answered as INTERNAL and logged with its stack; the connection
// goes on.
using Handler = std::function<Task<Result<Value>>(Call call, std::shared_ptr<Conn> conn,
                                                  base::json::RawJSON params)>;

// The server. Make it with NewServer and set the public fields before serving; they are
// read without a lock afterwards. Handle, Broadcast and Clients are safe from any thread.
class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(base::LineLogger log) : Log(std::move(log)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Source of the service token, read at every "auth" and "auth.challenge" (on the
  // blocking pool, as it may read a file); absent means no token.
  std::function<std::string()> Token;
  // What "hello" and a successful "auth" return; absent means an empty object.
  std::function<Value()> Info;
  // Called when a trusted connection asks for "shutdown" or ends; may be called more than
  // once.
  std::function<void()> OnShutdown;
  // Where the server's lines go (required).
  base::LineLogger Log;
  // The process at the other end of a socket connection, and whether it is known; called
  // on the connection's loop. Absent means the peer is never known.
  std::function<std::pair<int64_t, bool>(base::Stream&)> PeerPID;
  // Limits; zero or negative means the default (10 s, 16, 128, 64).
  std::chrono::nanoseconds PreAuthTimeout{0};
  int64_t MaxPending = 0;
  int64_t MaxConns = 0;
  int64_t MaxInFlight = 0;

  // Registers a method; a later registration of the same name replaces the earlier one.
  // Names of built-in methods ("ping", "hello", "shutdown", "auth.challenge", "auth") may
  // be registered but are never reached.
  void Handle(std::string name, Handler handler);

  // Accepts connections on the acceptor's loop until accepting fails (closing the acceptor
  // is how it is stopped) and returns that failure. Each connection is served in a task of
  // its own on that loop. Connections still open when it returns are not closed.
  Task<Status> Serve(asio::local::stream_protocol::acceptor& listener);

  // Serves the process's standard input and output as one trusted connection until it
  // ends (end of input, read or write failure, over-long line). The descriptors are not
  // closed.
  Task<void> ServeStdio();

  // Serves one connection over reader and writer (which may be one stream) in the calling
  // coroutine until it ends; closer, when set, is closed when the connection closes. Runs
  // on the calling coroutine's executor, which must be the streams' executor.
  Task<void> ServeConn(base::StreamPtr reader, base::StreamPtr writer, base::StreamPtr closer,
                       bool trusted);

  // Ends every connection, the trusted one included (handlers see their call end, queued
  // lines are dropped, sockets close), and returns once every task the server started for
  // them (connections, writers, requests) has ended. A connection accepted afterwards ends
  // at once; Serve ends when its listener is closed. Any loop; safe from any thread.
  Task<void> Close();

  // Sends one event line to every authenticated connection, without waiting: a connection
  // whose queue is full misses it. Safe from any thread.
  void Broadcast(std::string_view event, const Value& data);

  // The number of authenticated connections, trusted ones included.
  int Clients() const;

 private:
  friend class Conn;
  friend struct ServerProbe;

  std::chrono::nanoseconds preAuthTimeout() const;
  size_t maxPending() const;
  size_t maxConns() const;
  size_t maxInFlight() const;

  std::shared_ptr<Conn> newConn(asio::any_io_executor ex, bool trusted, base::StreamPtr closer,
                                int64_t peerPID, bool peerKnow);
  void forget(Conn* c);
  Task<void> serveConn(std::shared_ptr<Conn> c, base::StreamPtr reader, base::StreamPtr writer);
  Task<void> dispatch(std::shared_ptr<Conn> c, std::shared_ptr<Request> req);
  Task<Result<Value>> handle(std::shared_ptr<Conn> c, std::shared_ptr<Request> req);
  Task<Result<Value>> challenge(std::shared_ptr<Conn> c, std::string params);
  Task<Result<Value>> auth(std::shared_ptr<Conn> c, std::string params);
  // The token, read on the blocking pool; the call's error when it ends first.
  Task<Result<std::string>> token(Call call);
  Value info() const;

  // Every task serving a connection; its call is the parent of every connection's.
  base::TaskGroup tasks_;
  mutable std::shared_mutex mu_;  // guards methods_, conns_, pending_
  std::map<std::string, Handler, std::less<>> methods_;
  std::unordered_set<std::shared_ptr<Conn>> conns_;
  std::deque<std::shared_ptr<Conn>> pending_;  // oldest first
};

// A new server with an empty method table and no connections, logging to log.
std::shared_ptr<Server> NewServer(base::LineLogger log);

}  // namespace orvo::internal::rpc
