// What the importers write must read back in the routing engine with the same meaning: every
// host entry parseHost accepts compiles in the engine, and a joined list splits back into the
// same items.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "proxy/core/match.hpp"
#include "proxy/importer/lists.hpp"

namespace orvo::proxy::importer {
namespace {

// Entries built from pieces that reach every branch of parseHost, fixed seed.
std::vector<std::string> generatedEntries() {
  static const char* const kPieces[] = {
      "a",        "Mail",
      ".",        "-",
      "*",        "?",
      "+.",       "/",
      "[",        "]",
      ":",        "1",
      "0",        "255",
      "10.0.0.1", "::1",
      "::ffff:",  "fe80::1",
      "%",        "%en0",
      "keyword:", "KeyWord:",
      "\u00e9",   "\u0301",
      "_",        "(",
      ")",        "\\",
      "^",        "$",
      " ",        "\"",
      ";",        "24",
      "/8",       "-10.0.0.9",
      "%LAN%",    "%computername%",
      "x(?i)y",   "[a-z]+",
      "\xff",     "\u4e2d",
  };
  std::mt19937 rng(20240607);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> len(1, 6);
  std::vector<std::string> out;
  for (int i = 0; i < 30000; ++i) {
    std::string e;
    for (int n = len(rng); n > 0; --n) e += kPieces[pick(rng)];
    out.push_back(std::move(e));
  }
  return out;
}

TEST(EngineAgreement, AcceptedHostEntriesCompileInTheEngine) {
  std::vector<std::string> entries = generatedEntries();
  for (const char* e :
       {"mail.test..", "+.Mail.test", "KEYWORD: Ads", "/^ad[sx]/", "[::1]", "10.0.0.1-10.0.0.9",
        "::ffff:10.1.0.0/112", "[2001:db8::]/32", "10.0.0.1-10.0.0.1", "%SimpleHostnames%",
        "*.mail.test", "2001:db8::1-2001:db8::ff", "b\u00fccher.example"}) {
    entries.emplace_back(e);
  }
  size_t accepted = 0;
  for (const std::string& e : entries) {
    auto h = parseHost(e);
    if (!h) continue;
    ++accepted;
    auto compiled = core::CompileHosts(joinList({h->text}));
    EXPECT_TRUE(compiled) << "entry " << e << " normalised to " << h->text << ": "
                          << compiled.error().message();
  }
  // The generator must reach the accepting branches, or the check above proves nothing.
  EXPECT_GT(accepted, 1000u);
}

TEST(EngineAgreement, JoinedListsSplitBackIntoTheSameItems) {
  std::vector<std::string> pool;
  for (const std::string& e : generatedEntries()) {
    if (auto h = parseHost(e)) pool.push_back(h->text);
    if (auto a = normApp(e)) pool.push_back(*a);
    if (auto p = normPort(e)) pool.push_back(*p);
  }
  for (const char* a : {"Web Browser", "a;b", "tab\there", "PID= 42", "/Applications/My App.app"}) {
    pool.emplace_back(a);
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> len(0, 8);
  for (int i = 0; i < 5000; ++i) {
    std::vector<std::string> items;
    for (int n = len(rng); n > 0; --n) items.push_back(pool[pick(rng)]);
    const std::string joined = joinList(items);
    EXPECT_EQ(core::SplitList(joined), items) << joined;
    EXPECT_EQ(modelList(joined), items) << joined;
  }
}

}  // namespace
}  // namespace orvo::proxy::importer
