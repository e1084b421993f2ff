// Proxifier profiles (".ppx" files: XML whose root element is ProxifierProfile) read into a
// profile, with a warning for everything that cannot be carried over exactly. Passwords that
// Proxifier stored enciphered are recognised by the profile's encryption mode alone and left
// out; nothing here deciphers anything.
//
// Every function is a pure function of its arguments; any number of imports may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "proxy/importer/importer.hpp"

namespace orvo::proxy::importer {

// A profile holding more Proxy elements than this is refused: it bounds the memory of one
// import whatever the file holds.
inline constexpr size_t kMaxPPXProxies = 100000;

// The decoded document. Texts are as written (not trimmed); an element that may be absent is
// an optional; `Unknown` holds the names of the children no field takes, in document order.
struct ppxFlag {
  std::string Enabled;  // the "enabled" attribute; empty when absent
};
struct ppxViaProxy {
  std::string Enabled;
  std::optional<ppxFlag> TryLocalDNSFirst;
  std::vector<std::string> Unknown;
};
struct ppxExclusion {
  std::string OnlyFromListMode;
  std::vector<std::pair<std::string, std::string>> Attrs;  // every other attribute, in order
  std::string Text;
};
struct ppxResolve {
  std::optional<ppxFlag> AutoModeDetection;
  std::optional<ppxViaProxy> ViaProxy;
  std::optional<ppxExclusion> ExclusionList;
  std::optional<std::string> DNSUDPMode;
  std::vector<std::string> Unknown;
};
struct ppxOptions {
  std::optional<ppxResolve> Resolve;
  std::optional<std::string> Encryption;  // the "mode" attribute of <Encryption>
  std::optional<ppxFlag> HTTPProxiesSupport, HandleDirectConnections, ConnectionLoopDetection,
      ProcessServices, ProcessOtherUsers, BlockUDP443;
  std::vector<std::string> Unknown;
};
struct ppxAuth {
  std::optional<std::string> Enabled;  // absent: true when the user name is not empty
  std::string Username;
  std::string Password;
  std::vector<std::string> Unknown;
};
struct ppxProxy {
  std::string ID, Type;
  std::optional<std::string> Address, Port, Options, Label;
  std::optional<ppxAuth> Auth;
  std::vector<std::string> Unknown;
};
struct ppxMember {
  std::optional<std::string> Enabled;
  std::string Ref;
};
struct ppxChain {
  std::string ID, Type, Name;
  std::vector<ppxMember> Members;
  std::vector<std::string> Unknown;
};
struct ppxAction {
  std::string Type;
  std::string Ref;
};
struct ppxRule {
  std::optional<std::string> Enabled;
  std::string Name;
  std::vector<std::string> Applications, Targets, Ports;  // one text per occurrence
  std::optional<ppxAction> Action;
  std::vector<std::string> Unknown;
};
struct ppxList {
  std::vector<std::string> Unknown;
};
struct ppxProxyList : ppxList {
  std::vector<ppxProxy> Proxies;
};
struct ppxChainList : ppxList {
  std::vector<ppxChain> Chains;
};
struct ppxRuleList : ppxList {
  std::vector<ppxRule> Rules;
};
struct ppxDoc {
  std::string Version, Platform, ProductID, ProductMinVer;
  std::vector<ppxOptions> Options;
  std::vector<ppxProxyList> ProxyLists;
  std::vector<ppxChainList> ChainLists;
  std::vector<ppxRuleList> RuleLists;
  std::vector<std::string> Unknown;
};

// Imports a Proxifier profile: refuses more than 20 MiB, then decodes, converts and finalizes
// under the importer's fault guard. Errors begin with "ppx: " (the size error excepted).
base::Result<ImportResult> ImportPPX(std::string_view data);
// The same with the host's platform ("darwin", "windows", "linux") named by the caller; it
// decides the note on application names written for another platform.
base::Result<ImportResult> importPPXOn(std::string_view data, std::string_view hostPlatform);

// Decodes the bytes of a ".ppx" file (UTF-8, UTF-16 with a byte-order mark, or an 8-bit text
// that declares its character set) into `doc`. A text that is not well-formed XML 1.0, or that
// holds a document type declaration, is refused.
base::Status decodePPX(std::string_view data, ppxDoc& doc);

// The rest of a document after a declaration that names the character set `name`, as UTF-8.
base::Result<std::string> ppxCharsetReader(std::string_view name, std::string_view input);

// Bytes of an 8-bit text as UTF-8: ISO-8859-1, or Windows-1252 when `cp1252` is set (the five
// bytes that code page leaves undefined keep their own value).
std::string latin1ToUTF8(std::string_view bytes, bool cp1252);

// A profile's "platform" attribute as "darwin", "windows" or "" (open).
std::string ppxPlatformOS(std::string_view platform);

// The note the import leaves on a proxy whose options value needs one, and the export reads.
inline constexpr std::string_view kPPXOptionsNote = "Proxifier proxy options bitmask:";

}  // namespace orvo::proxy::importer
