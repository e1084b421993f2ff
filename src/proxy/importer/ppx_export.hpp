// A profile written as a Proxifier profile for Proxifier on Windows or macOS: the plan (which
// proxies can be written, groups as Proxifier chains, numeric ids, exclusions and rules as
// Proxifier rules) and the byte-exact XML text, with a warning for everything Proxifier cannot
// express. What the export writes, the Proxifier import (ppx.hpp) reads back as the same
// proxies, chains, rules and options.
//
// Every function is a pure function of its arguments; any number of exports may run at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proxy/importer/export_result.hpp"
#include "proxy/model/profile.hpp"

namespace orvo::proxy::importer {

// Rule sets are copied into every rule that uses them, so the written text could grow far past
// what one control-channel answer carries: an export that would pass this size fails.
inline constexpr size_t kMaxPPXExport = 32 * 1024 * 1024;

// Writes the profile for the platform ("Windows" or "MacOSX" and their other names, see
// ppxExportPlatform). Fails only for an unknown platform or a file past kMaxPPXExport. The
// caller's profile is not changed.
ExportResult ExportPPX(std::string_view platform, const model::Profile& profile);

// "Windows" or "MacOSX" for a platform text (trimmed, any case).
base::Result<std::string> ppxExportPlatform(std::string_view text);

// Text as XML carries it: "&", "<", ">" escaped, and in attribute mode also the double quote,
// line feed, carriage return and tab; invalid UTF-8 reads as U+FFFD; characters XML cannot
// carry are dropped. The apostrophe is never escaped.
std::string xmlEscape(std::string_view text, bool attribute);

}  // namespace orvo::proxy::importer
