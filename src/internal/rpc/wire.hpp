// The control channel's messages on the wire: lines read, requests read, responses and
// events written, and the parameters of the authentication methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/stream.hpp"
#include "internal/rpc/rpc.hpp"

namespace orvo::internal::rpc {

// Splits what a stream brings into lines, through a buffer of 64 KiB. Reads end when the
// call ends.
class LineReader {
 public:
  struct Line {
    std::string text;  // without trailing carriage returns and line feeds
    bool tooLong = false;
    base::Error err;  // reading ended (end of stream, failure); text is the last line
  };

  LineReader(base::StreamPtr reader, base::Call call);

  // The next line of at most limit bytes before its line feed. The limit is checked while
  // the line is gathered, so an over-long line is refused after at most limit plus one
  // buffer of input.
  base::Task<Line> read(size_t limit);

 private:
  base::StreamPtr reader_;
  base::Call call_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// One request line: the raw id (absent: no response), the method and the raw params ("{}"
// when absent).
struct Request {
  std::optional<std::string> id;
  std::string method;
  std::string params;
};

// The request in a line, or nullopt when the line is not one request object.
std::optional<Request> decodeRequest(std::string_view line);

// Writes v at the writer's position.
void writeValue(base::json::Writer& w, const Value& v);

// The response line (without its line feed): {"id":...,"result":...} on success,
// {"id":...,"result":null,"error":{"code":...,"message":...}} on failure. An Error payload
// anywhere in the failure's chain is used as it is; any other failure becomes its text
// without a code. A result that cannot be encoded is answered with INTERNAL "could not
// encode the result: " and the encoder's message.
std::string encodeResponse(std::string_view id, const Result<Value>& answer);

// {"event":...,"data":...}, or the encoder's failure.
Result<std::string> encodeEvent(std::string_view event, const Value& data);

// "auth" parameters; members that fail to decode stay empty.
struct AuthParams {
  std::string token;
  std::string proof;
  int64_t pid = 0;
};
AuthParams decodeAuthParams(std::string_view params);

// The "nonce" member of "auth.challenge"; empty when it fails to decode.
std::string decodeChallengeParams(std::string_view params);

}  // namespace orvo::internal::rpc
