// Binding a socket to an interface: the macOS form through a host that records the option
// it sets, the Linux form on this computer's loopback.
#include "proxy/outbound/bind.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "proxy/outbound/bound_if.hpp"

namespace orvo::proxy::outbound {
namespace {

// One setsockopt call as a host saw it; an int value is kept as its number, any other as
// its bytes.
struct SetOption {
  int level = 0;
  int option = 0;
  std::string value;
  bool operator==(const SetOption&) const = default;
};

void PrintTo(const SetOption& o, std::ostream* os) {
  *os << "level " << o.level << " option " << o.option << " value \"" << o.value << "\"";
}

// A host of the given system with interfaces "en0" (index 4) and "utun3" (index 17); it
// records every option set and fails each with failWith when that is not 0.
struct BindRecorder {
  explicit BindRecorder(std::string os) {
    host.OS = std::move(os);
    host.SetSockOpt = [this](int, int level, int option, const void* value, socklen_t len) {
      std::string text;
      if (len == sizeof(int) && level != SOL_SOCKET) {
        int n = 0;
        std::memcpy(&n, value, sizeof n);
        text = std::to_string(n);
      } else {
        text.assign(static_cast<const char*>(value), len);
      }
      seen.push_back({level, option, text});
      if (failWith == 0) return 0;
      errno = failWith;
      return -1;
    };
    host.InterfaceIndex = [](const std::string& name) -> unsigned {
      if (name == "en0") return 4;
      if (name == "utun3") return 17;
      errno = ENXIO;
      return 0;
    };
  }

  BindHost host;
  std::vector<SetOption> seen;
  int failWith = 0;
};

base::Fd openSocket(int family, int type) {
  base::Fd fd(::socket(family, type, 0));
  EXPECT_GE(fd.get(), 0) << std::strerror(errno);
  return fd;
}

TEST(BindToInterface, MacOSBindsByIndexForTheSocketsFamily) {
  struct Case {
    int family;
    int type;
    std::string name;
    SetOption want;
  };
  const std::vector<Case> cases = {
      {AF_INET, SOCK_STREAM, "en0", {IPPROTO_IP, kIPBoundIf, "4"}},
      {AF_INET, SOCK_DGRAM, "utun3", {IPPROTO_IP, kIPBoundIf, "17"}},
      {AF_INET6, SOCK_STREAM, "en0", {IPPROTO_IPV6, kIPv6BoundIf, "4"}},
      {AF_INET6, SOCK_DGRAM, "utun3", {IPPROTO_IPV6, kIPv6BoundIf, "17"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.value + " " + c.name);
    BindRecorder mac("darwin");
    base::Fd fd = openSocket(c.family, c.type);
    ASSERT_TRUE(bindToInterface(mac.host, fd.get(), c.name));
    EXPECT_EQ(mac.seen, std::vector<SetOption>{c.want});
  }
  // The values the macOS socket API gives these options.
  EXPECT_EQ(kIPBoundIf, 25);
  EXPECT_EQ(kIPv6BoundIf, 125);
}

TEST(BindToInterface, MacOSFailures) {
  BindRecorder mac("darwin");
  base::Fd fd = openSocket(AF_INET6, SOCK_STREAM);
  // An unknown interface sets nothing.
  auto st = bindToInterface(mac.host, fd.get(), "nosuch0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bind to interface \"nosuch0\": no such device");
  EXPECT_TRUE(mac.seen.empty());
  // The system's refusal comes back with its reason.
  mac.failWith = EPERM;
  st = bindToInterface(mac.host, fd.get(), "en0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bind to interface \"en0\": operation not permitted");
  EXPECT_EQ(mac.seen.size(), 1u);
}

TEST(BindToInterface, OtherSystemsBindByDeviceName) {
  for (std::string os : {"linux", "windows"}) {
    SCOPED_TRACE(os);
    BindRecorder other(os);
    base::Fd fd = openSocket(AF_INET6, SOCK_DGRAM);
    // The name goes as it is, known to the host's index or not: the kernel checks it.
    ASSERT_TRUE(bindToInterface(other.host, fd.get(), "eth9"));
    EXPECT_EQ(other.seen, (std::vector<SetOption>{{SOL_SOCKET, SO_BINDTODEVICE, "eth9"}}));
  }
}

// The device a socket is bound to, as the kernel reports it.
std::string deviceOf(int fd) {
  char name[64] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, ::strnlen(name, len));
}

TEST(BindToInterface, LinuxBindsThisComputersSocketsToTheLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding to a device needs root";
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    base::Fd fd = openSocket(family, SOCK_STREAM);
    ASSERT_TRUE(bindToInterface(fd.get(), "lo"));
    EXPECT_EQ(deviceOf(fd.get()), "lo");
    auto st = bindToInterface(fd.get(), "nosuch0");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "bind to interface \"nosuch0\": no such device");
    EXPECT_EQ(deviceOf(fd.get()), "lo");
  }
}

}  // namespace
}  // namespace orvo::proxy::outbound
