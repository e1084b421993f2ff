// Binding a socket to an interface: each system's form through a host that records the
// options it sets, and the Linux forms for real on this computer's loopback.
#include "base/iface_bind.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "support/bound_device.hpp"

namespace orvo::base {
namespace {

// One setsockopt call as a host saw it: the device name's bytes, or any other value's
// number.
struct SetOption {
  int level = 0;
  int option = 0;
  std::string value;
  bool operator==(const SetOption&) const = default;
};

void PrintTo(const SetOption& o, std::ostream* os) {
  *os << "level " << o.level << " option " << o.option << " value \"" << o.value << "\"";
}

// A host of the given system that records every option set and refuses the option
// `refuse` (at any level) with EPERM.
struct BindRecorder {
  explicit BindRecorder(std::string os) {
    host.OS = std::move(os);
    host.SetSockOpt = [this](int, int level, int option, const void* value, socklen_t len) {
      std::string text;
      if (level == SOL_SOCKET && option == kSoBindToDevice) {
        text.assign(static_cast<const char*>(value), len);
      } else {
        EXPECT_EQ(len, sizeof(int));
        int n = 0;
        std::memcpy(&n, value, sizeof n);
        text = std::to_string(n);
      }
      seen.push_back({level, option, text});
      if (option != refuse) return 0;
      errno = EPERM;
      return -1;
    };
    host.InterfaceIndex = [](const std::string&) -> unsigned {
      ADD_FAILURE() << "the binding looked an index up";
      return 0;
    };
  }

  BindHost host;
  std::vector<SetOption> seen;
  int refuse = -1;
};

InterfaceBinding binding(unsigned index, std::string name, uint32_t mark) {
  InterfaceBinding to;
  to.index = index;
  to.name = std::move(name);
  to.mark = mark;
  return to;
}

TEST(BindToInterface, OptionsPerSystemAndFamily) {
  struct Case {
    std::string os;
    bool v6;
    InterfaceBinding to;
    std::vector<SetOption> want;
  };
  const std::string mark = std::to_string(0x2a1);
  const std::vector<Case> cases = {
      // macOS: the index, by the socket's family; name and mark are not its.
      {"darwin", false, binding(4, "", 0), {{IPPROTO_IP, kIPBoundIf, "4"}}},
      {"darwin", true, binding(17, "utun3", 0x2a1), {{IPPROTO_IPV6, kIPv6BoundIf, "17"}}},
      // Elsewhere the family plays no part: the name when there is one, else the index,
      // after the mark.
      {"linux", true, binding(4, "eth9", 0), {{SOL_SOCKET, kSoBindToDevice, "eth9"}}},
      {"linux",
       false,
       binding(4, "", 0x2a1),
       {{SOL_SOCKET, kSoMark, mark}, {SOL_SOCKET, kSoBindToIfindex, "4"}}},
      {"linux",
       true,
       binding(4, "eth9", 0x2a1),
       {{SOL_SOCKET, kSoMark, mark}, {SOL_SOCKET, kSoBindToDevice, "eth9"}}},
      {"windows", false, binding(0, "eth9", 0), {{SOL_SOCKET, kSoBindToDevice, "eth9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + (c.v6 ? " v6 " : " v4 ") + c.to.name);
    BindRecorder rec(c.os);
    ASSERT_TRUE(bindToInterface(rec.host, 7, c.v6, c.to));
    EXPECT_EQ(rec.seen, c.want);
  }
  // The values the macOS socket API gives its options.
  EXPECT_EQ(kIPBoundIf, 25);
  EXPECT_EQ(kIPv6BoundIf, 125);
}

// The first refused option ends the binding with the system's own error.
TEST(BindToInterface, Refusals) {
  struct Case {
    std::string os;
    int refuse;
    size_t tried;
  };
  const Case cases[] = {
      {"darwin", kIPv6BoundIf, 1},
      {"linux", kSoMark, 1},  // no binding without the mark
      {"linux", kSoBindToIfindex, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + " " + std::to_string(c.refuse));
    BindRecorder rec(c.os);
    rec.refuse = c.refuse;
    auto st = bindToInterface(rec.host, 7, true, binding(4, "", 0x2a1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "operation not permitted");
    EXPECT_TRUE(isErrno(st.error(), EPERM));
    EXPECT_EQ(rec.seen.size(), c.tried);
  }
}

TEST(BindToInterface, LinuxBindsThisComputersSocketsToTheLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding to a device needs root";
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    Fd byName(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (byName.get() < 0 && errno == EAFNOSUPPORT) continue;  // no IPv6 in this kernel
    ASSERT_GE(byName.get(), 0) << std::strerror(errno);
    ASSERT_TRUE(bindToInterface(localBindHost(), byName.get(), family == AF_INET6,
                                binding(lo, "lo", 0)));
    EXPECT_EQ(testing::boundDevice(byName.get()), "lo");
    // A device the kernel does not know leaves the socket as it was.
    auto st = bindToInterface(localBindHost(), byName.get(), family == AF_INET6,
                              binding(lo, "nosuch0", 0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no such device");
    EXPECT_EQ(testing::boundDevice(byName.get()), "lo");

    Fd byIndex(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(byIndex.get(), 0) << std::strerror(errno);
    ASSERT_TRUE(bindToInterface(localBindHost(), byIndex.get(), family == AF_INET6,
                                binding(lo, "", 0x2a1)));
    EXPECT_EQ(testing::boundDevice(byIndex.get()), "lo");
    int mark = 0;
    socklen_t len = sizeof mark;
    ASSERT_EQ(::getsockopt(byIndex.get(), SOL_SOCKET, kSoMark, &mark, &len), 0);
    EXPECT_EQ(mark, 0x2a1);
  }
}

}  // namespace
}  // namespace orvo::base
