// The Linux reading of the system DNS: the resolver file's nameserver lines under a moved
// root.
#include "internal/sysnet/dns.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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

}  // namespace
}  // namespace orvo::internal::sysnet
