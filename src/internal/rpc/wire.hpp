// The control channel's messages on the wire: requests read, responses and events written,
// and the parameters of the authentication methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/rpc/rpc.hpp"

namespace orvo::internal::rpc {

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
