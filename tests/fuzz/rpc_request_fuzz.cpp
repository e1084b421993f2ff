// libFuzzer target for the control channel's request parser (scripts/fuzz rpc_request): the
// input is one line as a client, authenticated or not, may send. It is read before any
// authentication, so it must never crash the engine.
//
// Besides crashes and sanitizer reports it checks that an accepted request's id and params
// are JSON, and that the response to it is one JSON line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "internal/rpc/wire.hpp"
#include "invariant.hpp"

namespace json = orvo::base::json;
namespace rpc = orvo::internal::rpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = rpc::decodeRequest(line);
  (void)rpc::decodeAuthParams(line);
  (void)rpc::decodeChallengeParams(line);
  if (!req) return 0;
  if (!json::parse(req->params)) failInvariant("params are not JSON", line);
  (void)rpc::decodeAuthParams(req->params);
  (void)rpc::decodeChallengeParams(req->params);
  if (!req->id) return 0;
  if (!json::parse(*req->id)) failInvariant("the id is not JSON", line);
  for (const orvo::base::Result<rpc::Value>& answer :
       {orvo::base::Result<rpc::Value>(rpc::Value(json::RawJSON{req->params})),
        orvo::base::Result<rpc::Value>(
            orvo::base::fail(rpc::Errorf("BAD_PARAMS", "{}", req->method)))}) {
    std::string response = rpc::encodeResponse(*req->id, answer);
    if (response.find('\n') != std::string::npos) failInvariant("a response spans lines", line);
    if (!json::parse(response)) failInvariant("a response is not JSON", line);
  }
  return 0;
}
