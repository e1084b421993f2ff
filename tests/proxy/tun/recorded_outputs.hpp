// Outputs of the macOS routing tools recorded on a Mac whose tunnel holds the default
// route, shared by the parser tests and the discovery tests.
#pragma once

#include <string_view>

namespace orvo::proxy::tun::recorded {

// "netstat -rn -f inet" of a Mac whose tunnel utun4 holds the default route, with the
// Wi-Fi's default route scoped to en0 beneath it.
inline constexpr std::string_view kNetstat4 =
    "Routing tables\n"
    "\n"
    "Internet:\n"
    "Destination        Gateway            Flags               Netif Expire\n"
    "default            link#22            UCSg                utun4       \n"
    "default            192.168.1.1        UGScIg                en0       \n"
    "0/1                198.18.0.1         UGSc                utun4       \n"
    "127                127.0.0.1          UCS                   lo0       \n"
    "127.0.0.1          127.0.0.1          UH                    lo0       \n"
    "128.0/1            198.18.0.1         UGSc                utun4       \n"
    "169.254            link#6             UCS                   en0      !\n"
    "192.168.1          link#6             UCS                   en0      !\n"
    "192.168.1.1        a4:91:b1:12:34:56  UHLWIir               en0   1185\n"
    "255.255.255.255/32 link#6             UCS                   en0      !\n";
// The IPv6 table that "netstat -rn" lists after it.
inline constexpr std::string_view kNetstat6 =
    "\n"
    "Internet6:\n"
    "Destination                             Gateway                                 Flags  "
    "             Netif Expire\n"
    "default                                 fe80::1%en0                             UGcg   "
    "               en0       \n"
    "::1                                     ::1                                     UHL    "
    "               lo0       \n";

}  // namespace orvo::proxy::tun::recorded
