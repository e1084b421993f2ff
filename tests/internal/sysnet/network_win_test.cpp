// The Windows network identity through a hand-built host: the adapters of the Windows seam,
// the route listing and the wireless listing written in the tools' forms, and the choice
// between the sources.
#include "internal/sysnet/network_win.hpp"

#include <gtest/gtest.h>

#include "support/sysnet_fakes.hpp"
#include "win_outputs.hpp"

namespace orvo::internal::sysnet {
namespace {

winAdapter adapter(int64_t index, std::string name, std::string desc, uint32_t type,
                   std::vector<std::string> gateways, uint32_t metric, std::string guid = "") {
  return {index, std::move(name),     std::move(desc), type,
          true,  std::move(gateways), metric,          std::move(guid)};
}

Network winNet(std::string ssid, std::string iface, std::string gw, std::string kind, bool vpn) {
  return {std::move(ssid), std::move(iface), std::move(gw), std::move(kind), vpn};
}

TEST(WinNetwork, VPNAdapters) {
  struct Case {
    winAdapter a;
    bool vpn;
  };
  std::vector<Case> cases = {
      {adapter(1, "Ethernet", "Intel(R) Ethernet Connection", 6, {}, 0), false},
      {adapter(2, "Teredo Tunneling", "Teredo Tunneling Pseudo-Interface", 131, {}, 0), false},
      {adapter(3, "isatap.corp", "Microsoft ISATAP Adapter", 131, {}, 0), false},
      {adapter(4, "Broadband", "WAN Miniport (PPPOE) broadband", 23, {}, 0), false},
      {adapter(5, "Dial-up", "Mobile Broadband Connection", 23, {}, 0), false},
      {adapter(6, "Office VPN", "WAN Miniport (IKEv2)", 23, {}, 0), true},
      {adapter(7, "Tunnel", "Some tunnel", 131, {}, 0), true},
      {adapter(8, "Local Area Connection", "WireGuard Tunnel", 53, {}, 0), true},
      {adapter(9, "tun0", "Generic adapter", 6, {}, 0), true},
      {adapter(10, "6to4 Adapter", "WireGuard Tunnel", 131, {}, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(winAdapterIsVPN(c.a), c.vpn) << c.a.Name;
}

TEST(WinNetwork, PickAdapter) {
  auto down = adapter(1, "Ethernet 2", "Realtek", 6, {"10.1.1.1"}, 1);
  down.Up = false;
  const std::vector<winAdapter> adapters = {
      down,
      adapter(2, "Loopback", "Software Loopback Interface 1", 24, {"127.0.0.1"}, 0),
      adapter(3, "OpenVPN", "TAP-Windows Adapter V9", 6, {"10.8.0.1"}, 1),
      adapter(4, "Ethernet", "Intel(R) Ethernet", 6, {"fe80::1", "192.168.1.1"}, 25),
      adapter(5, "Wi-Fi", "Intel(R) Wi-Fi 6", 71, {"fe80::2"}, 25),
      adapter(6, "Bluetooth", "Bluetooth Device", 6, {}, 5),
  };
  // The VPN has the lowest metric and is never chosen, but sets the flag; of equal metrics
  // the first wins; an IPv4 gateway comes before the first one.
  EXPECT_EQ(pickWinNetwork(adapters), winNet("", "Ethernet", "192.168.1.1", "ethernet", true));
  EXPECT_EQ(pickWinNetwork({adapters[4]}), winNet("", "Wi-Fi", "fe80::2", "wifi", false));
  EXPECT_EQ(pickWinNetwork({adapter(7, "Cell", "Modem", 243, {"100.64.0.1"}, 1)}),
            winNet("", "Cell", "100.64.0.1", "other", false));
  EXPECT_EQ(pickWinNetwork({adapters[0], adapters[1], adapters[5]}), Network{});
}

TEST(WinNetwork, RoutePrint) {
  EXPECT_EQ(parseRoutePrint(winOutput("route-print.txt")),
            (routePrintDefault{"10.0.0.1", "10.0.0.57"}));
  struct Case {
    std::string output;
    routePrintDefault want;
  };
  std::vector<Case> cases = {
      {"0.0.0.0 0.0.0.0 On-link 10.8.0.2 5\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.5 9\n",
       {"", "10.8.0.2"}},
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.5 9\n0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.5 9\n",
       {"192.168.1.1", "192.168.1.5"}},
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.5 Default\n"
       "0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.5 9 extra\n"
       "0.0.0.0 128.0.0.0 10.0.0.1 10.0.0.5 1\n",
       {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRoutePrint(c.output), c.want) << c.output;
}

TEST(WinNetwork, WirelessListing) {
  auto ifaces = parseNetshWlanInterfaces(winOutput("wlan-interfaces.txt"));
  // A GUID line before the name opens a nameless interface; the name opens the next one.
  EXPECT_EQ(ifaces, (std::vector<wlanInterface>{
                        {"Беспроводная сеть", "Intel(R) Wi-Fi 6 AX201 160MHz",
                         "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", "connected", "HomeNet"},
                        {"", "", "9f8e7d6c-5b4a-3928-1706-f5e4d3c2b1a0", "", ""},
                        {"Wi-Fi 2", "TP-Link Wireless USB Adapter", "", "connected", "Office"}}));
  // Lines before the first interface, and a second GUID that opens another one.
  EXPECT_EQ(parseNetshWlanInterfaces("    SSID : stray\n    GUID : a\n    GUID : b\n"
                                     "    SSID : x\n"),
            (std::vector<wlanInterface>{{"", "", "a", "", ""}, {"", "", "b", "", "x"}}));

  struct Case {
    std::string name, guid, want;
  };
  std::vector<Case> cases = {
      {"беспроводная СЕТЬ", "", "HomeNet"},
      {"", "{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}", "HomeNet"},
      {"wi-fi 2", "", "Office"},
      {"Ethernet", "{00000000-0000-0000-0000-000000000000}", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wlanSSIDFor(ifaces, c.name, c.guid), c.want) << c.name << c.guid;
  }
  // The only interface with an SSID gives it without a match.
  EXPECT_EQ(wlanSSIDFor({ifaces[0], ifaces[1]}, "Ethernet", ""), "HomeNet");
}

class WinNetworkTest : public ::testing::Test {
 protected:
  testing::FakeReply& tool(std::vector<std::string> argv) { return fake.script().expect(argv); }

  testing::FakeHost fake{"windows"};
  base::Call call = base::Call::background();
  const std::string route = "C:\\Windows\\System32\\route.exe";
  const std::string netsh = "C:\\Windows\\System32\\netsh.exe";
};

TEST_F(WinNetworkTest, FromAdapters) {
  fake.win->adapterList = {
      adapter(4, "Ethernet", "Intel(R) Ethernet", 6, {"192.168.1.1"}, 25),
      adapter(7, "Беспроводная сеть", "Intel(R) Wi-Fi 6", 71, {"192.168.0.1"}, 35,
              "{0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0}"),
  };
  // Ethernet: no wireless listing.
  EXPECT_EQ(*CurrentNetwork(fake.host(), call),
            winNet("", "Ethernet", "192.168.1.1", "ethernet", false));
  EXPECT_TRUE(fake.script().calls().empty());

  // Wi-Fi: the listing names it.
  fake.win->adapterList[0].Up = false;
  tool({netsh, "wlan", "show", "interfaces"}).out(winOutput("wlan-interfaces.txt"));
  EXPECT_EQ(*CurrentNetwork(fake.host(), call),
            winNet("HomeNet", "Беспроводная сеть", "192.168.0.1", "wifi", false));
  // A failing listing leaves the SSID empty.
  tool({netsh, "wlan", "show", "interfaces"})
      .exit(1)
      .out(
          "The Wireless AutoConfig Service "
          "(wlansvc) is not running.");
  EXPECT_EQ(*CurrentNetwork(fake.host(), call),
            winNet("", "Беспроводная сеть", "192.168.0.1", "wifi", false));
  EXPECT_TRUE(fake.script().pending().empty());
}

TEST_F(WinNetworkTest, FromRouteListing) {
  fake.win->adaptersErr = base::Error::New("GetAdaptersAddresses failed");
  tool({route, "print", "-4"}).out(winOutput("route-print.txt"));
  // Without an adapter name or GUID only a lone SSID is taken: two here.
  tool({netsh, "wlan", "show", "interfaces"}).out(winOutput("wlan-interfaces.txt"));
  EXPECT_EQ(*CurrentNetwork(fake.host(), call),
            winNet("", "10.0.0.57", "10.0.0.1", "other", false));

  tool({route, "print", "-4"}).out(winOutput("route-print.txt"));
  tool({netsh, "wlan", "show", "interfaces"})
      .out("    Name : Wi-Fi\n    State : connected\n    SSID : Cafe\n");
  EXPECT_EQ(*CurrentNetwork(fake.host(), call),
            winNet("Cafe", "10.0.0.57", "10.0.0.1", "wifi", false));

  // No default route: no interface, so no wireless listing.
  tool({route, "print", "-4"}).out("IPv4 Route Table\n");
  EXPECT_EQ(*CurrentNetwork(fake.host(), call), Network{});

  // Both failing: the adapters' error.
  tool({route, "print", "-4"}).exit(1);
  auto net = CurrentNetwork(fake.host(), call);
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().message(), "GetAdaptersAddresses failed");
  EXPECT_TRUE(fake.script().pending().empty());

  // The seam of this build falls back the same way.
  Host h = fake.host();
  h.win = nullptr;
  tool({route, "print", "-4"}).exit(1);
  net = CurrentNetwork(h, call);
  ASSERT_FALSE(net);
  EXPECT_TRUE(base::is(net.error(), ErrNotSupported()));
}

}  // namespace
}  // namespace orvo::internal::sysnet
