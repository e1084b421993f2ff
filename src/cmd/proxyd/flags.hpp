// Options of a command in the usual form of this platform's tools: "-name value",
// "-name=value", or the same with two hyphens; parsing stops at the first argument that
// is not an option, or after "--". Only text options are needed here.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orvo::cmd::proxyd {

class FlagSet {
 public:
  // name is the command's, for the "Usage of <name>:" line; messages go to out.
  FlagSet(std::string name, std::FILE* out) : name_(std::move(name)), out_(out) {}

  // Defines a text option; value holds its default until Parse sets it.
  void String(std::string name, std::string* value, std::string usage);

  // Sets the options from args. On a bad option writes the message ("flag provided but
  // not defined: -x", "flag needs an argument: -x", "bad flag syntax: ---x") and the usage
  // to out and fails with it; "-h" or "-help" writes the usage and fails with "flag: help
  // requested".
  base::Status Parse(const std::vector<std::string>& args);

  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and every option in the order of its name: "  -name string", then
  // its help text on the next line after four blanks and a tab, with the default in
  // quotes when it is not empty.
  void PrintUsage() const;

 private:
  struct Flag {
    std::string* value;
    std::string def;
    std::string usage;
  };
  base::Status failf(std::string message);

  std::string name_;
  std::FILE* out_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace orvo::cmd::proxyd
