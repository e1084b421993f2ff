// MD4 against the test suite of RFC 1320, read from the shared fixtures.
#include "base/md4.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/file.hpp"
#include "base/json.hpp"
#include "support/bytes.hpp"
#include "support/source_tree.hpp"

namespace orvo::base {
namespace {

TEST(Md4, RFC1320Suite) {
  auto path = (testing::fixturesDir() / "ntlm" / "ntlmv2-vectors.json").string();
  auto text = readFile(path);
  if (!text) GTEST_SKIP() << "fixture missing: " << text.error().message();
  auto doc = json::parse(*text);
  ASSERT_TRUE(doc) << doc.error().message();
  const json::Value* suite = doc->find("md4");
  ASSERT_NE(suite, nullptr);
  ASSERT_EQ(suite->items().size(), 7u);
  for (const auto& c : suite->items()) {
    const std::string& input = c.find("input")->text();
    auto d = md4({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    std::vector<uint8_t> got(d.begin(), d.end());
    EXPECT_EQ(testing::hex(got), testing::hex(testing::fromHex(c.find("digest")->text())))
        << '"' << input << '"';
  }
}

}  // namespace
}  // namespace orvo::base
