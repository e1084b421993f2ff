// The dialers' error model. It is defined in proxy/wire/error.hpp, below both the dialers
// and the local port (which maps a dial error to its reply); the dialers and their callers
// name it as the outbound package's own.
#pragma once

#include "proxy/wire/error.hpp"

namespace orvo::proxy::outbound {

using wire::DialError;
using wire::DNSError;
using wire::ErrorFields;
using wire::Reason;
using wire::Stage;

using wire::errInvalidHost;
using wire::errResolveFailed;
using wire::errSetClosed;
using wire::errUDPUnsupported;
using wire::handshakeError;
using wire::IsProxyFault;
using wire::isRefused;
using wire::isTimeout;
using wire::makeError;
using wire::named;
using wire::netReason;
using wire::ReasonOf;
using wire::reasonText;
using wire::reshapeError;
using wire::stageText;

}  // namespace orvo::proxy::outbound
