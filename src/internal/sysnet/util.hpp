// Small parsers and validators shared by the backends: tool output, host names, addresses,
// bypass entries and the text forms of commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runner.hpp"
#include "base/text.hpp"

namespace orvo::internal::sysnet {

class FileSystem;

// Whether Stat succeeds and names a folder.
bool dirExists(FileSystem& fs, const std::string& path);

// The text without the white space (Unicode) at either end.
std::string trim(std::string_view s);

// The text without any of chars at either end.
std::string trimChars(std::string_view s, std::string_view chars);

// Fields of a line split at runs of blanks and tabs.
std::vector<std::string> fields(std::string_view line);

// Line feeds split the text (a carriage return before one goes too); trailing lines that
// hold only white space are dropped, leading and inner blank lines stay.
std::vector<std::string> lines(std::string_view text);

struct KeyValue {
  std::string key;
  std::string value;
};
// A "Key: value" line of tool output: the line must start with a letter; it splits at the
// first colon that ends the line or is followed by a blank or tab. A colon followed by
// another colon (an IPv6 address such as fe80::1) makes the line no key and value.
std::optional<KeyValue> keyValue(std::string_view line);

struct HostAndPort {
  std::string host;  // without brackets
  int port = 0;
};
// "host:port" (an IPv6 host in brackets) with a port of 1 to 65535 and a host that passes
// validHost.
base::Result<HostAndPort> splitHostPort(std::string_view text);

// An IP address (a zone allowed), or a name of at most 253 bytes made of ASCII letters,
// digits, "-", "." and "_" that does not start with "-" or ".".
bool validHost(std::string_view host);

// "<local>", an address prefix, an IP address, or up to 255 bytes of ASCII letters, digits
// and "-._*?:/" that does not start with "-" (each entry reaches a command as an argument
// of its own, where it must not read as an option).
bool validBypassEntry(std::string_view entry);

// Items trimmed, empty ones dropped, and an item whose lower-case form came before
// dropped; the first keeps its letter case; order kept.
std::vector<std::string> dedupe(const std::vector<std::string>& items);

// The items that are IP addresses (after trimming white space and then leading and
// trailing "," and ";"), in canonical text form; others dropped silently.
std::vector<std::string> parseIPs(const std::vector<std::string>& items);

// A decimal integer of the trimmed text, with an optional sign.
std::optional<long long> atoi(std::string_view text);

// The text forms of commands and their output (base/text.hpp, base/runner.hpp).
using base::commandLine;
using base::cut;
using base::oneLine;
using base::quoteArg;

// Whether the text (in any letter case) holds one of the phrases with which tools report
// missing administrator rights.
bool looksLikePermissionDenied(std::string_view text);
// Whether the text holds one of the phrases with which tools report that no desktop
// session is reachable.
bool looksLikeNoUserSession(std::string_view text);

}  // namespace orvo::internal::sysnet
