// The flag parser of the command-line tasks. A flag is written with one or two leading dashes;
// a text or number flag takes its value from the next argument or behind "=", a boolean flag
// takes none ("-yes", or "-yes=false" to say no); parsing stops at the first argument that is
// not a flag, and "--" ends the flags and is consumed. The caller prints the message of a
// failed parse and its own usage text, then exits 2.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace korvel::cli {

class FlagSet {
 public:
  // Each call binds a flag to a variable of the caller, which keeps its current value as the
  // default. The variable must outlive the parse.
  void text(std::string name, std::string* target, std::string usage = {});
  void boolean(std::string name, bool* target, std::string usage = {});
  void integer(std::string name, std::int64_t* target, std::string usage = {});

  // Sets the bound variables from the arguments. Errors: "flag provided but not defined: -x",
  // "flag needs an argument: -x", "invalid value \"v\" for flag -x: parse error",
  // "invalid boolean value \"v\" for -x: parse error", "bad flag syntax: ---x", and
  // kHelpRequested for -h or -help when no such flag is bound (print only the usage then).
  Result<void> parse(std::span<const std::string> args);

  // The arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // One entry per flag in name order ("  -port int" and its usage with the default), for
  // commands whose usage text is the list of their flags.
  std::string defaults() const;

  static constexpr std::string_view kHelpRequested = "flag: help requested";

 private:
  using Target = std::variant<std::string*, bool*, std::int64_t*>;
  struct Flag {
    std::string name;
    Target target;
    std::string usage;
    std::string defaultText;
  };

  const Flag* find(std::string_view name) const;
  static Result<void> assign(const Flag& flag, std::string_view value);

  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// The text in double quotes with quotes, backslashes and control bytes escaped, for messages
// that show a value as it was given.
std::string quoted(std::string_view text);

}  // namespace korvel::cli
