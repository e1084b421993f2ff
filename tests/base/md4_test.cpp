// MD4 against the test suite of RFC 1320 (appendix A.5).
#include "base/md4.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/bytes.hpp"

namespace orvo::base {
namespace {

// Each case hashes the input's bytes and compares the result with the expected digest text.
TEST(Md4, RFC1320Suite) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case suite[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const Case& c : suite) {
    // The string's characters are viewed as bytes with the string's size, so the empty case hashes
    // zero bytes.
    auto d = md4({reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()});
    // The digest is copied into a byte vector so that testing::hex gets the same type on both
    // sides.
    std::vector<uint8_t> got(d.begin(), d.end());
    // Both sides are compared as hex text so a mismatch prints readably, and the quoted input
    // names the failing case.
    EXPECT_EQ(testing::hex(got), testing::hex(testing::fromHex(c.digest))) << '"' << c.input << '"';
  }
}

}  // namespace
}  // namespace orvo::base
