// libFuzzer target for the parameters of the control methods (scripts/fuzz rpc_params): the
// first byte picks the method, the rest is its "params" as a client sent them. Only the
// decoding runs, into the method's own record, as the method does before it acts.
//
// Besides crashes and sanitizer reports it checks that params a method refuses give a
// BAD_PARAMS error, and that params it accepts, written out again, read back to the same
// record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "internal/rpc/auth.hpp"
#include "internal/rpc/rpc.hpp"
#include "internal/rpc/wire.hpp"
#include "invariant.hpp"
#include "proxy/control/params.hpp"
#include "proxy/model/profile.hpp"

namespace json = orvo::base::json;
namespace rpc = orvo::internal::rpc;
namespace core = orvo::proxy::core;

namespace {

template <class Record>
void decodeRecord(std::string_view params, std::string_view input) {
  Record first{};
  if (orvo::base::Status st = core::decodeParams(json::RawJSON{std::string(params)}, first); !st) {
    const auto* refusal = orvo::base::as<rpc::RpcError>(st.error());
    if (refusal == nullptr || refusal->code != "BAD_PARAMS") {
      failInvariant("a refusal is not BAD_PARAMS", input);
    }
    return;
  }
  auto written = json::encode(first);
  if (!written) failInvariant("accepted params cannot be written", input);
  Record again{};
  if (!core::decodeParams(json::RawJSON{*written}, again)) {
    failInvariant("written params are refused", input);
  }
  auto rewritten = json::encode(again);
  if (!rewritten || *rewritten != *written) {
    failInvariant("written params read back to another record", input);
  }
}

// The authentication methods read what they can and ignore the rest.
void decodeAuth(std::string_view params, std::string_view) { (void)rpc::decodeAuthParams(params); }

void decodeChallenge(std::string_view params, std::string_view) {
  (void)rpc::validClientNonce(rpc::decodeChallengeParams(params));
}

using Decoder = void (*)(std::string_view params, std::string_view input);

// Every method that reads parameters; profile.set first.
constexpr Decoder kMethods[] = {
    decodeRecord<orvo::proxy::model::Profile>,  // profile.set
    decodeRecord<core::nameParams>,             // profiles.switch, profiles.delete, dns.explain
    decodeRecord<core::createParams>,           // profiles.create
    decodeRecord<core::renameParams>,           // profiles.rename
    decodeRecord<core::importParams>,           // profile.import
    decodeRecord<core::exportParams>,           // profile.export
    decodeRecord<core::parseParams>,            // proxies.parse
    decodeRecord<core::listParams>,             // conns.list
    decodeRecord<core::closeParams>,            // conns.close
    decodeRecord<core::logParams>,              // log.query
    decodeRecord<core::statsParams>,            // stats.get
    decodeRecord<core::seriesParams>,           // traffic.series
    decodeRecord<core::testParams>,             // rules.test
    decodeRecord<core::checkParams>,            // proxies.check
    decodeRecord<core::latencyParams>,          // proxies.latency
    decodeRecord<core::selectParams>,           // groups.select
    decodeRecord<core::modeParams>,             // mode.set
    decodeAuth,                                 // auth
    decodeChallenge,                            // auth.challenge
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kMethods[data[0] % std::size(kMethods)](input.substr(1), input);
  return 0;
}
