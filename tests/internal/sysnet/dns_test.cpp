// The Linux reading of the system DNS under a moved root: which resolver is in charge,
// the resolver files, a recorded "resolvectl status", and the restore of a resolver file.
#include "internal/sysnet/dns.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "internal/sysnet/snapshot.hpp"
#include "support/sysnet_fakes.hpp"
#include "support/temp_dir.hpp"

namespace orvo::internal::sysnet {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseResolvConf, Lines) {
  struct Case {
    std::string_view text;
    Strings want;
  };
  const Case cases[] = {
      {"nameserver 192.0.2.1\nnameserver 2001:db8::1\n", {"192.0.2.1", "2001:db8::1"}},
      {"  nameserver\t192.0.2.1   # office\n", {"192.0.2.1"}},  // a trailing word is ignored
      {"# nameserver 192.0.2.1\n; nameserver 192.0.2.2\n", {}},
      {"nameserver\nnameserver example.com\nnameservers 192.0.2.1\n", {}},
      {"nameserver fe80::1%eth0\n", {"fe80::1%eth0"}},         // the zone stays
      {"nameserver 192.0.2.1,\r\nnameserver 192.0.2.1\n", {"192.0.2.1", "192.0.2.1"}},
      {"search example.com\noptions ndots:2\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseResolvConf(c.text), c.want) << c.text;
}

class LinuxDNS : public ::testing::Test {
 protected:
  LinuxDNS() {
    host_.OS = "linux";
    host_.FS = std::make_shared<OSFS>();
    host_.Root = root_.path() + "/";
    std::filesystem::create_directories(root_.file("etc"));
  }
  testing::TempDir root_;
  Host host_;
};

TEST_F(LinuxDNS, ReadsTheResolverFileUnderTheRoot) {
  root_.write("etc/resolv.conf",
              "# generated\nnameserver 127.0.0.53\nnameserver 192.0.2.1\nNameserver 192.0.2.9\n"
              "nameserver 127.0.0.53\n");
  auto dns = GetSystemDNS(host_, base::Call());
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->Backend, "resolv.conf");
  EXPECT_EQ(dns->Defaults, (Strings{"127.0.0.53", "192.0.2.1"}));  // repeats dropped
  EXPECT_TRUE(dns->Interfaces.empty());
}

TEST_F(LinuxDNS, MissingFileAndOtherSystems) {
  auto dns = GetSystemDNS(host_, base::Call());
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().message().rfind("sysnet: read /etc/resolv.conf: open " + root_.path() +
                                            "/etc/resolv.conf: no such file or directory",
                                        0),
            0u)
      << dns.error().message();

  root_.write("etc/resolv.conf", "nameserver 192.0.2.1\n");
  host_.OS = "plan9";
  auto other = GetSystemDNS(host_, base::Call());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "system DNS on plan9: " + ErrNotSupported().message());
  EXPECT_TRUE(base::is(other.error(), ErrNotSupported()));
}

// "resolvectl status" of systemd 252: a global section with servers and named servers, a
// link with a server list continued on the next line, a link that is no default route,
// one without servers, one with servers and no protocol line, and one routing "~.".
constexpr std::string_view kResolvectl252 =
    "Global\n"
    "           Protocols: -LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported\n"
    "    resolv.conf mode: stub\n"
    "  Current DNS Server: 9.9.9.9#dns.quad9.net\n"
    "         DNS Servers: 9.9.9.9#dns.quad9.net 1.1.1.1\n"
    "Fallback DNS Servers: 1.0.0.1\n"
    "                      8.8.4.4\n"
    "\n"
    "Link 2 (enp1s0)\n"
    "    Current Scopes: DNS\n"
    "         Protocols: +DefaultRoute +LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported\n"
    "Current DNS Server: 192.168.1.1\n"
    "       DNS Servers: 2001:db8::1 192.168.1.1\n"
    "                    fe80::1%enp1s0\n"
    "        DNS Domain: lan\n"
    "                    home.arpa\n"
    "\n"
    "Link 3 (wg0)\n"
    "    Current Scopes: DNS\n"
    "         Protocols: -DefaultRoute +LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported\n"
    "       DNS Servers: 10.8.0.1\n"
    "        DNS Domain: corp.example\n"
    "\n"
    "Link 4 (virbr0)\n"
    "Current Scopes: none\n"
    "     Protocols: -DefaultRoute +LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported\n"
    "\n"
    "Link 5 (tun1)\n"
    "   DNS Servers: 10.9.0.1\n"
    "\n"
    "Link 6 (tailscale0)\n"
    "         Protocols: -DefaultRoute\n"
    "       DNS Servers: 100.100.100.100\n"
    "        DNS Domain: ~.\n"
    "                    1.2.3.4\n";

TEST(ResolvectlStatus, Systemd252) {
  std::vector<resolvedScope> got = parseResolvectlStatus(kResolvectl252);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], (resolvedScope{"global", 0, "9.9.9.9", {"9.9.9.9", "1.1.1.1"}, {}, true}));
  EXPECT_EQ(got[1], (resolvedScope{"enp1s0",
                                   2,
                                   "192.168.1.1",
                                   {"2001:db8::1", "192.168.1.1", "fe80::1%enp1s0"},
                                   {"lan", "home.arpa"},
                                   true}));
  EXPECT_EQ(got[2], (resolvedScope{"wg0", 3, "", {"10.8.0.1"}, {"corp.example"}, false}));
  EXPECT_EQ(got[3], (resolvedScope{"virbr0", 4, "", {}, {}, false}));
  EXPECT_EQ(got[4], (resolvedScope{"tun1", 5, "", {"10.9.0.1"}, {}, true}));
  // A continued domain list takes every word, addresses included.
  EXPECT_EQ(got[5],
            (resolvedScope{"tailscale0", 6, "", {"100.100.100.100"}, {"~.", "1.2.3.4"}, true}));

  SystemDNS dns = dnsFromResolved(got);
  EXPECT_EQ(dns.Backend, "systemd-resolved");
  EXPECT_EQ(dns.Defaults, (Strings{"9.9.9.9", "1.1.1.1", "192.168.1.1", "2001:db8::1",
                                   "fe80::1%enp1s0", "10.9.0.1", "100.100.100.100"}));
  ASSERT_EQ(dns.Interfaces.size(), 5u);  // virbr0 has no servers
  EXPECT_EQ(dns.Interfaces[0], (InterfaceDNS{"global", 0, {"9.9.9.9", "1.1.1.1"}, true, {}}));
  // The current server first, without a repeat.
  EXPECT_EQ(dns.Interfaces[1], (InterfaceDNS{"enp1s0",
                                             2,
                                             {"192.168.1.1", "2001:db8::1", "fe80::1%enp1s0"},
                                             false,
                                             {"lan", "home.arpa"}}));
  EXPECT_EQ(dns.Interfaces[2].Name, "wg0");
}

TEST(ResolvectlStatus, SectionRules) {
  struct Case {
    std::string_view text;
    std::vector<resolvedScope> want;
  };
  const Case cases[] = {
      // Lines before the first section are ignored; a global section without servers
      // still parses.
      {"DNS Servers: 1.1.1.1\nGlobal\n", {{"global", 0, "", {}, {}, true}}},
      // An explicit setting wins over the servers; "no" in any case.
      {"Link 7 (eth1)\nDefaultRoute setting: NO\nDNS Servers: 10.0.0.1\n",
       {{"eth1", 7, "", {"10.0.0.1"}, {}, false}}},
      {"Global\nDefaultRoute setting: no\nDNS Servers: 10.0.0.1\n",
       {{"global", 0, "", {"10.0.0.1"}, {}, false}}},
      // A new section forgets the last key: the address line after it is not a server.
      {"Link 2 (eth0)\nDNS Servers: 10.0.0.1\nLink 3 (eth1)\n10.0.0.2\n",
       {{"eth0", 2, "", {"10.0.0.1"}, {}, true}, {"eth1", 3, "", {}, {}, false}}},
      // Another key ends the continuation; a server that is no address is dropped.
      {"Link 2 (eth0)\nDNS Servers: 10.0.0.1 dns.example\nCurrent Scopes: DNS\n10.0.0.9\n",
       {{"eth0", 2, "", {"10.0.0.1"}, {}, true}}},
      // An index that is no number.
      {"Link x (eth0)\n", {{"eth0", 0, "", {}, {}, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseResolvectlStatus(c.text), c.want) << c.text;

  EXPECT_EQ(resolvedAddrs({"9.9.9.9#dns.quad9.net", "#x", "2001:db8::1#", "name", "10.0.0.1"}),
            (Strings{"9.9.9.9", "2001:db8::1", "10.0.0.1"}));
}

// A Linux host over a moved root, its tools found where the test says.
class LinuxResolver : public ::testing::Test {
 protected:
  LinuxResolver() {
    std::filesystem::create_directories(root_.file("etc"));
    std::filesystem::create_directories(root_.file("run/systemd/resolve"));
  }
  Host host() {
    Host h = fake_.host();
    h.Root = root_.path();
    return h;
  }
  void stub() { root_.write("run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n"); }

  testing::TempDir root_;
  testing::FakeHost fake_{"linux"};
  base::Call call_ = base::Call::background();
};

TEST_F(LinuxResolver, ModeDetection) {
  // Without the stub file the resolver file is in charge whatever it names.
  root_.write("etc/resolv.conf", "nameserver 127.0.0.53\n");
  EXPECT_EQ(linuxResolverMode(host()), "resolv.conf");

  stub();
  const std::pair<std::string, std::string> files[] = {
      {"nameserver 127.0.0.53\n", "systemd-resolved"},
      {"nameserver 127.0.0.54 # the proxy stub\n", "systemd-resolved"},
      {"nameserver 127.0.0.1\n", "resolv.conf"},
      {"# nameserver 127.0.0.53\n", "resolv.conf"},
  };
  for (const auto& [content, want] : files) {
    root_.write("etc/resolv.conf", content);
    EXPECT_EQ(linuxResolverMode(host()), want) << content;
  }
  // A link into systemd's folder decides, whatever the target holds.
  std::filesystem::remove(root_.file("etc/resolv.conf"));
  std::filesystem::create_symlink("../run/systemd/resolve/resolv.conf",
                                  root_.file("etc/resolv.conf"));
  EXPECT_EQ(linuxResolverMode(host()), "systemd-resolved");
  // An unreadable file (here a dangling link elsewhere) is "resolv.conf".
  std::filesystem::remove(root_.file("etc/resolv.conf"));
  std::filesystem::create_symlink("/nonexistent/resolv.conf", root_.file("etc/resolv.conf"));
  EXPECT_EQ(linuxResolverMode(host()), "resolv.conf");
}

TEST_F(LinuxResolver, ResolvectlThenSystemdFileThenResolvConf) {
  stub();
  root_.write("etc/resolv.conf", "nameserver 127.0.0.53\nnameserver 127.0.0.53\n");
  root_.write("run/systemd/resolve/resolv.conf", "nameserver 10.0.0.1\nnameserver 10.0.0.1\n");
  fake_.tools["resolvectl"] = "/usr/bin/resolvectl";

  fake_.script().expect({"/usr/bin/resolvectl", "status"}).out(std::string(kResolvectl252));
  auto dns = GetSystemDNS(host(), call_);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->Backend, "systemd-resolved");
  EXPECT_EQ(dns->Interfaces.size(), 5u);

  // resolvectl fails: systemd's own file, its repeats kept.
  fake_.script().expect({"/usr/bin/resolvectl", "status"}).exit(1);
  dns = GetSystemDNS(host(), call_);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->Backend, "systemd-resolved");
  EXPECT_EQ(dns->Defaults, (Strings{"10.0.0.1", "10.0.0.1"}));
  EXPECT_TRUE(dns->Interfaces.empty());

  // Neither: the resolver file, its repeats dropped.
  fake_.tools.clear();
  std::filesystem::remove(root_.file("run/systemd/resolve/resolv.conf"));
  dns = GetSystemDNS(host(), call_);
  ASSERT_TRUE(dns) << dns.error().message();
  EXPECT_EQ(dns->Backend, "resolv.conf");
  EXPECT_EQ(dns->Defaults, (Strings{"127.0.0.53"}));

  // A resolver file without servers gives an empty list, never an absent one.
  root_.write("etc/resolv.conf", "search lan\n");
  dns = GetSystemDNS(host(), call_);
  ASSERT_TRUE(dns);
  EXPECT_TRUE(dns->Defaults.empty());
  EXPECT_EQ(*base::json::encode(dns->Defaults), "[]");
  EXPECT_TRUE(fake_.script().pending().empty());
}

TEST_F(LinuxResolver, RestoreResolvConf) {
  const std::string etc = root_.file("etc/resolv.conf");
  root_.write("etc/resolv.conf", "nameserver 10.9.9.9\n");
  root_.write("etc/resolv.conf.orvo-backup", "nameserver 10.9.9.9\n");
  fileState recorded{etc, true, "nameserver 192.0.2.1\n", 0644, ""};
  auto snap = host().newSnapshot(kSystemDNSKind, kResolvConfBackend,
                                 linuxDNSState{"resolv.conf", recorded});
  ASSERT_TRUE(snap);

  // Without administrator rights nothing changes.
  fake_.admin = false;
  auto st = host().RestoreSnapshot(call_, *snap);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), ErrAdmin()));
  EXPECT_EQ(root_.read("etc/resolv.conf"), "nameserver 10.9.9.9\n");

  fake_.admin = true;
  ASSERT_TRUE(host().RestoreSnapshot(call_, *snap));
  EXPECT_EQ(root_.read("etc/resolv.conf"), "nameserver 192.0.2.1\n");
  EXPECT_FALSE(std::filesystem::exists(root_.file("etc/resolv.conf.orvo-backup")));
  // Again, with the backup gone: no error.
  EXPECT_TRUE(host().RestoreSnapshot(call_, *snap));
  EXPECT_TRUE(fake_.script().calls().empty());

  // A backup that cannot be removed (a folder with content) fails the restore.
  std::filesystem::create_directories(root_.file("etc/resolv.conf.orvo-backup/x"));
  st = linuxRestoreDNS(host(), call_, "resolv.conf", recorded);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("resolv.conf.orvo-backup"), std::string::npos)
      << st.error().message();
}

TEST_F(LinuxResolver, RestoreSystemdResolved) {
  const std::string etc = root_.file("etc/resolv.conf");
  fileState recorded{etc, true, "", 0, "../run/systemd/resolve/stub-resolv.conf"};

  // Without systemctl: not supported, after the file is back.
  auto st = linuxRestoreDNS(host(), call_, "systemd-resolved", recorded);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "systemctl not found to restart systemd-resolved: " + ErrNotSupported().message());
  EXPECT_TRUE(base::is(st.error(), ErrNotSupported()));
  EXPECT_TRUE(std::filesystem::is_symlink(etc));

  // The restart's failure is the error; a failing flush is not.
  fake_.tools["systemctl"] = "/usr/bin/systemctl";
  fake_.tools["resolvectl"] = "/usr/bin/resolvectl";
  fake_.script().expect({"/usr/bin/systemctl", "restart", "systemd-resolved.service"}).exit(5);
  st = linuxRestoreDNS(host(), call_, "systemd-resolved", recorded);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("/usr/bin/systemctl restart systemd-resolved.service: "))
      << st.error().message();

  fake_.script().expect({"/usr/bin/systemctl", "restart", "systemd-resolved.service"});
  fake_.script().expect({"/usr/bin/resolvectl", "flush-caches"}).exit(1);
  EXPECT_TRUE(linuxRestoreDNS(host(), call_, "systemd-resolved", recorded));
  EXPECT_TRUE(fake_.script().pending().empty());

  // A file that cannot be put back ends the restore before any command.
  fileState blocked{root_.file("missing/dir/resolv.conf"), true, "x", 0644, ""};
  st = linuxRestoreDNS(host(), call_, "systemd-resolved", blocked);
  ASSERT_FALSE(st);
  EXPECT_EQ(fake_.script().calls().size(), 3u);
}

}  // namespace
}  // namespace orvo::internal::sysnet
