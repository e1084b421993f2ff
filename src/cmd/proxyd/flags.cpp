/*
 * Parses command options into strings the caller owns. String records each option with a pointer
 * to its variable and that variable's current text as the default. Parse walks the arguments and
 * writes each value through its pointer, then keeps what follows the options for Args. Every error
 * is printed together with the usage to the output given at construction.
 */
#include "cmd/proxyd/flags.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/text.hpp"

namespace orvo::cmd::proxyd {

void FlagSet::String(std::string name, std::string* value, std::string usage) {
  // Defining a name again replaces the earlier definition. The default is copied from *value now,
  // so the variable must hold it before this call.
  flags_[std::move(name)] = Flag{value, *value, std::move(usage)};
}

base::Status FlagSet::failf(std::string message) {
  fmt::print(out_, "{}\n", message);
  PrintUsage();
  return base::fail(std::move(message));
}

base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-", or any argument that does not begin with a hyphen, ends the options and stays in
    // the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
      minuses = 2;
    }
    std::string name = s.substr(minuses);
    // Refuses "---x", "-=x" and "--=x", whose names would be empty or begin with a hyphen or "=".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failf(fmt::format("bad flag syntax: {}", s));
    }
    ++i;
    std::optional<std::string> value;
    // "--state=/tmp/j" splits into name "state" and value "/tmp/j"; "-state=" gives an empty
    // value, which is accepted.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // "-h" and "-help" count as a request for help only when no option of that name is defined.
      if (name == "help" || name == "h") {
        PrintUsage();
        return base::fail("flag: help requested");
      }
      return failf(fmt::format("flag provided but not defined: -{}", name));
    }
    // Because the next argument is taken whatever it is, "-manual -state" sets manual to "-state".
    if (!value && i < args.size()) value = args[i++];  // the next argument, whatever it is
    if (!value) return failf(fmt::format("flag needs an argument: -{}", name));
    *it->second.value = std::move(*value);
  }
  // i counts the consumed arguments, including a "--" that ended the options.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::ok();
}

void FlagSet::PrintUsage() const {
  fmt::print(out_, "Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = fmt::format("  -{} string\n    \t{}", name, flag.usage);
    if (!flag.def.empty()) line += fmt::format(" (default {})", base::quote(flag.def));
    fmt::print(out_, "{}\n", line);
  }
}

}  // namespace orvo::cmd::proxyd
