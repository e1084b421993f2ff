/*
 * Frames the control channel's traffic. LineReader cuts a stream into lines, and decodeRequest
 * turns one line into a Request through the RequestRecord field map. encodeResponse and
 * encodeEvent build their objects with a json::Writer, and writeValue copies each Value's raw text
 * into it. A Value that carries an error marks the writer failed: encodeResponse answers that with
 * a second response holding an INTERNAL error, while encodeEvent hands the failure back. The auth
 * and challenge decoders return whatever json::decode left in their records and ignore its result.
 */
#include "internal/rpc/wire.hpp"

#include <cstring>

namespace orvo::internal::rpc {

namespace json = base::json;

template <class F>
void jsonFields(F& f, AuthParams& p) {
  f.name("rpc.authParams");
  f("token", p.token);
  f("proof", p.proof);
  f("pid", p.pid);
}

namespace {

constexpr size_t kLineBuffer = 65536;

void stripLineEnd(std::string& s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

struct RequestRecord {
  json::RawJSON id;
  std::string method;
  json::RawJSON params;
};

template <class F>
void jsonFields(F& f, RequestRecord& r) {
  f.name("rpc.Request");
  f("id", r.id);
  f("method", r.method);
  f("params", r.params);
}

struct ChallengeParams {
  std::string nonce;
};

template <class F>
void jsonFields(F& f, ChallengeParams& p) {
  f.name("rpc.challengeParams");
  f("nonce", p.nonce);
}

void writeError(json::Writer& w, const base::Error& err) {
  std::string_view code;
  std::string_view message = err.message();
  if (const auto* e = base::as<RpcError>(err)) {
    code = e->code;
    message = e->message;
  }
  w.beginObject();
  if (!code.empty()) w.key("code").str(code);
  w.key("message").str(message);
  w.endObject();
}

json::Writer response(std::string_view id, const Result<Value>& answer) {
  json::Writer w;
  w.beginObject();
  w.key("id").raw(id);
  w.key("result");
  if (answer) {
    writeValue(w, *answer);
  } else {
    w.null();
    w.key("error");
    writeError(w, answer.error());
  }
  w.endObject();
  return w;
}

}  // namespace

LineReader::LineReader(base::StreamPtr reader, base::Call call)
    : reader_(std::move(reader)), call_(std::move(call)), buf_(kLineBuffer) {}

base::Task<LineReader::Line> LineReader::read(size_t limit) {
  Line r;
  for (;;) {
    if (start_ < end_) {
      const char* b = buf_.data() + start_;
      size_t n = end_ - start_;
      const void* nl = std::memchr(b, '\n', n);
      // piece is the byte count up to but not including the line feed, or the whole buffered rest
      // when the buffer holds none.
      size_t piece = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - b) : n;
      // The check comes before appending, so a line of exactly limit bytes passes; with limit 10,
      // 6 bytes gathered and a piece of 5, the sum 11 refuses the line.
      if (r.text.size() + piece > limit) {
        r.tooLong = true;
        co_return r;
      }
      r.text.append(b, piece);
      start_ += piece;
      if (nl != nullptr) {
        // Steps over the line feed itself so the next read begins on the following line.
        ++start_;
        stripLineEnd(r.text);
        co_return r;
      }
    }
    // The buffer is used up, so it is reset and readSome refills it from its start.
    start_ = end_ = 0;
    auto n = co_await call_.bound(reader_->readSome(asio::buffer(buf_)));
    if (!n) {
      r.err = n.error();
      // The text gathered so far comes back with the error, so a last line without a line feed
      // still reaches the caller.
      stripLineEnd(r.text);
      co_return r;
    }
    end_ = *n;
  }
}

std::optional<Request> decodeRequest(std::string_view line) {
  RequestRecord r;
  if (!json::decode(line, r)) return std::nullopt;
  Request out;
  if (!r.id.empty()) out.id = std::move(r.id.text);
  out.method = std::move(r.method);
  // Absent params become "{}", so callers can always decode an object from them.
  out.params = r.params.empty() ? std::string("{}") : std::move(r.params.text);
  return out;
}

void writeValue(json::Writer& w, const Value& v) {
  if (v.error()) {
    // Marks the writer failed for the caller to see; the null keeps the output well formed.
    w.setError(v.error());
    w.null();
    return;
  }
  w.raw(v.raw().text);
}

std::string encodeResponse(std::string_view id, const Result<Value>& answer) {
  json::Writer w = response(id, answer);
  // On an encoding failure, the whole response is rebuilt around an INTERNAL error, whose message
  // carries only text.
  if (!w.error()) return w.take();
  Result<Value> internal =
      base::fail(Errorf("INTERNAL", "could not encode the result: {}", w.error().message()));
  return response(id, internal).take();
}

Result<std::string> encodeEvent(std::string_view event, const Value& data) {
  json::Writer w;
  w.beginObject();
  w.key("event").str(event);
  w.key("data");
  writeValue(w, data);
  w.endObject();
  if (w.error()) return base::fail(w.error());
  return w.take();
}

AuthParams decodeAuthParams(std::string_view params) {
  AuthParams p;
  (void)json::decode(params, p);  // decoding problems are ignored
  return p;
}

std::string decodeChallengeParams(std::string_view params) {
  ChallengeParams p;
  (void)json::decode(params, p);  // decoding problems are ignored
  return p.nonce;
}

}  // namespace orvo::internal::rpc
