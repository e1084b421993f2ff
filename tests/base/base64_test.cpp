/*
 * Checks base64Encode and base64Decode in three ways. First, a table of encodings over both
 * alphabets, with and without padding. Second, a table of decodes, where std::nullopt marks input
 * that must be refused. Third, a round trip over every input length from 0 to 39 bytes. Inputs of
 * one, two and three bytes cover each remainder of a three-byte group.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvo::base {
namespace {

using A = Base64Alphabet;

TEST(Base64, EncodeAllForms) {
  struct Case {
    std::string in;
    A alphabet;
    bool pad;
    std::string want;
  };
  const Case cases[] = {
      {"", A::standard, true, ""},
      {"f", A::standard, true, "Zg=="},
      {"fo", A::standard, true, "Zm8="},
      {"foo", A::standard, true, "Zm9v"},
      {"f", A::standard, false, "Zg"},
      {"fo", A::url, false, "Zm8"},
      {"\xfb\xff\xfe", A::standard, true, "+//+"},
      {"\xfb\xff\xfe", A::url, true, "-__-"},
  };
  for (const auto& c : cases) {
    // Streaming c.want labels a failing case with the text it expected.
    EXPECT_EQ(base64Encode(c.in, c.alphabet, c.pad), c.want) << c.want;
  }
}

TEST(Base64, DecodeTable) {
  struct Case {
    std::string in;
    A alphabet;
    bool padded;
    std::optional<std::string> want;
  };
  // With padded true, the input must fill whole four-character groups with "=". With padded false,
  // any "=" is refused. CR and LF are skipped but a space is refused. Each alphabet rejects the
  // other's two special characters.
  const Case cases[] = {
      {"Zm9v", A::standard, true, "foo"},
      {"Zg==", A::standard, true, "f"},
      {"Zm8=", A::standard, true, "fo"},
      {"Zg=", A::standard, true, std::nullopt},       // short padding
      {"Zg", A::standard, true, std::nullopt},        // padding required
      {"Zg==Zg==", A::standard, true, std::nullopt},  // data after padding
      {"=", A::standard, true, std::nullopt},
      {"Zg", A::standard, false, "f"},
      {"Zg==", A::standard, false, std::nullopt},  // no "=" without padding
      {"Z", A::standard, false, std::nullopt},     // one character cannot hold a byte
      {"Zm9vYg", A::url, false, "foob"},
      {"+//+", A::standard, true, "\xfb\xff\xfe"},
      {"+//+", A::url, true, std::nullopt},
      {"-__-", A::url, true, "\xfb\xff\xfe"},
      {"Zm\r\n9v", A::standard, true, "foo"},  // line breaks are skipped
      {"Zm 9v", A::standard, true, std::nullopt},
      {"Zh", A::standard, false, "f"},  // unused low bits are ignored
      {"", A::standard, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Decode(c.in, c.alphabet, c.padded), c.want) << c.in;
  }
}

TEST(Base64, RoundTripEveryLength) {
  std::string data;
  // The data grows by one byte after each pass, so encodings of every remainder are decoded again
  // several times over.
  for (int i = 0; i < 40; ++i) {
    for (A a : {A::standard, A::url}) {
      for (bool pad : {true, false}) {
        EXPECT_EQ(base64Decode(base64Encode(data, a, pad), a, pad), data) << i;
      }
    }
    // The formula gives varied byte values, many above 127, so high bits reach the encoder.
    data += static_cast<char>(i * 37 + 200);
  }
}

}  // namespace
}  // namespace orvo::base
