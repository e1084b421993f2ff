#include "support/loopback.hpp"

namespace orvo::testing {

LoopbackListeners listenLoopbacks(boost::asio::any_io_executor ex) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto v4 = base::listenTcp(ex, {boost::asio::ip::address_v4::loopback(), 0});
    // An IPv4 failure gives up at once with no listeners.
    if (!v4) return {};
    uint16_t port = v4->local_endpoint().port();
    auto v6 = base::listenTcp(ex, {boost::asio::ip::address_v6::loopback(), port});
    if (!v6) {
      const auto* os = base::as<base::OsError>(v6.error());
      // On continue, v4 goes out of scope and frees its port before the next try.
      if (os && os->code == boost::asio::error::address_in_use) continue;  // taken on ::1 alone
    }
    // Any other IPv6 failure falls through here, so only the IPv4 listener is returned.
    LoopbackListeners out{port, {std::make_shared<base::TcpListener>(std::move(*v4))}};
    if (v6) out.listeners.push_back(std::make_shared<base::TcpListener>(std::move(*v6)));
    return out;
  }
  return {};
}

}  // namespace orvo::testing
