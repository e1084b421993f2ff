// A profile written as one Clash/mihomo configuration file: the general keys, "tun" and "dns",
// the proxies, a proxy provider per subscription, the proxy groups, the rules as Clash rule
// lines (logical AND/OR lines where a rule has several kinds of conditions) and a rule provider
// per rule set, with a warning for everything Clash cannot express.
//
// The YAML is written by the package's writer (yaml_writer.hpp), so that the layout is fixed
// byte for byte; the mappings keyed by names (providers, headers) are sorted.
//
// Every function is a pure function of its arguments; any number of exports may run at once.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace orvo::proxy::importer
