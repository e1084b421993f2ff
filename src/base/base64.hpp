// Base64 in the standard and URL-safe alphabets, with or without "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvo::base {

enum class Base64Alphabet {
  standard,  // "+" and "/"
  url,       // "-" and "_"
};

// Encodes bytes; `pad` appends "=" up to a multiple of four characters.
std::string base64Encode(std::string_view data, Base64Alphabet alphabet, bool pad);

// Decodes text in one alphabet. Carriage returns and line feeds anywhere in the text are
// skipped. With `padded` the text must be padded to a multiple of four characters with "=";
// without it any "=" is refused, and a last group of one character is refused too. Unused
// low bits of the last character are ignored. Any other character outside the alphabet gives
// nullopt.
std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet,
                                        bool padded);

}  // namespace orvo::base
