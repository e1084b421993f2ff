/*
 * Builds what the Windows backends share. Each regOp value carries one operation, and this build's
 * winAPI fails every call with ErrNotSupported(). It also builds tool paths under the Windows
 * folder and PowerShell command text. psScript puts psPrelude ahead of a backend's statements,
 * psQuote and psArray turn texts into single-quoted literals for those statements, and
 * runPowerShell hands the finished script to PowerShell.
 */
#include "internal/sysnet/winapi.hpp"

#include <fmt/format.h>

#include "internal/sysnet/errors.hpp"

namespace orvo::internal::sysnet {

// Sets only Delete and leaves DWord and String empty, so each value carries a single operation.
regOp regOp::remove(std::string name) {
  regOp op;
  op.Name = std::move(name);
  op.Delete = true;
  return op;
}

regOp regOp::dword(std::string name, uint32_t value) {
  regOp op;
  op.Name = std::move(name);
  op.DWord = value;
  return op;
}

regOp regOp::text(std::string name, std::string value) {
  regOp op;
  op.Name = std::move(name);
  op.String = std::move(value);
  return op;
}

base::Result<std::vector<winAdapter>> unsupportedWinAPI::adapters() {
  return base::fail(ErrNotSupported());
}
base::Status unsupportedWinAPI::notifyInetChange() { return base::fail(ErrNotSupported()); }
base::Result<Proc> unsupportedWinAPI::processInfo(int64_t /*pid*/) {
  return base::fail(ErrNotSupported());
}
base::Result<winInetValues> unsupportedWinAPI::readInetSettings() {
  return base::fail(ErrNotSupported());
}
base::Result<std::vector<std::string>> unsupportedWinAPI::rootCerts(bool /*system*/) {
  return base::fail(ErrNotSupported());
}
base::Status unsupportedWinAPI::setPerConnection(const winPerConn& /*options*/) {
  return base::fail(ErrNotSupported());
}
base::Result<std::string> unsupportedWinAPI::tcpTable(bool /*v6*/) {
  return base::fail(ErrNotSupported());
}
base::Status unsupportedWinAPI::writeInetSettings(const std::vector<regOp>& /*ops*/) {
  return base::fail(ErrNotSupported());
}

std::string winSystem32(const Host& host, std::string_view name) {
  return host.windowsDir() + "\\System32\\" + std::string(name);
}

std::string powershellPath(const Host& host) {
  return host.windowsDir() + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// The whole script goes as one argument after -Command; no further quoting of it is done here.
base::RunOutput runPowerShell(const Host& host, const base::Call& call, const std::string& script) {
  return host.run(call, powershellPath(host),
                  {"-NoProfile", "-NonInteractive", "-Command", script});
}

const std::vector<std::string>& psPrelude() {
  static const std::vector<std::string> prelude{
      "$ProgressPreference='SilentlyContinue'",
      "try { [Console]::OutputEncoding=(New-Object System.Text.UTF8Encoding $false) } catch {}",
      "$ErrorActionPreference='Stop'",
  };
  return prelude;
}

// Example: psScript({"Get-Item x"}) gives the three prelude statements followed by "; Get-Item x",
// all on one line.
std::string psScript(const std::vector<std::string>& statements) {
  std::vector<std::string> all = psPrelude();
  all.insert(all.end(), statements.begin(), statements.end());
  return fmt::format("{}", fmt::join(all, "; "));
}

std::string psQuote(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'') {
      out += '\'';
      continue;
    }
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8: PowerShell reads them as quotes.
    if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size()) {
      auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        // Together with the E2 already appended, this writes the quote character twice, so a’b
        // becomes 'a’’b'; i then skips the character's two trailing bytes.
        out.append(text.substr(i + 1, 2));
        out.append(text.substr(i, 3));
        i += 2;
      }
    }
  }
  out += '\'';
  return out;
}

std::string psArray(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const auto& item : items) quoted.push_back(psQuote(item));
  return fmt::format("@({})", fmt::join(quoted, ","));
}

}  // namespace orvo::internal::sysnet
