// A profile written as one Clash/mihomo configuration file: the general keys, "tun" and "dns",
// the proxies, a proxy provider per subscription, the proxy groups, the rules as Clash rule
// lines (logical AND/OR lines where a rule has several kinds of conditions) and a rule provider
// per rule set, with a warning for everything Clash cannot express.
//
// The YAML is written by a small writer of our own, so that the layout is fixed byte for byte:
// block style, two blanks per level, list items two blanks in from their key, the mappings
// keyed by names (providers, headers) sorted, text outside ASCII unchanged, and a scalar
// double-quoted exactly when a YAML 1.1 or 1.2 reader could take it for anything but that text.
//
// Every function is a pure function of its arguments; any number of exports may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/importer/export_result.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::importer {

// The address every proxy provider's health check asks: an HTTPS connectivity check that
// answers 204 No Content.
inline constexpr std::string_view kClashHealthCheckURL = "https://www.gstatic.com/generate_204";

// The interval of that health check, in seconds.
inline constexpr int64_t kClashHealthCheckInterval = 300;

// Writes the profile as a Clash/mihomo YAML document; fails only on text that is not UTF-8
// ("clash: the value of <key> is not valid UTF-8"). The caller's profile is not changed.
ExportResult ExportClash(const model::Profile& profile);

// The text with every slash, backslash, colon, blank and character below U+0020 replaced by
// "_" (the file part of provider paths).
std::string safeFileName(std::string_view text);

// One scalar as the writer puts it: the text as it is when a YAML 1.1 and a YAML 1.2 reader
// both read it back as that text, else in double quotes with YAML escapes. nullopt for text
// that is not valid UTF-8, which no YAML document can hold.
std::optional<std::string> clashYAMLScalar(std::string_view text);

}  // namespace orvo::proxy::importer
