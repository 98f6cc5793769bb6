/*
 * Binds named flags to variables of the caller and fills them from a list of arguments. Binding
 * records the target pointer and a rendering of its value at that moment; parse then walks the
 * arguments, looks each flag up by name and has assign convert the value to the target's type.
 * Flags must be bound before parse, while defaults shows the values from binding time even after a
 * parse. A parse that fails midway leaves the values of earlier flags stored.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace korvel::cli {
namespace {

enum class NumberProblem { None, Syntax, Range };

// Decimal, or with a 0x, 0o, 0b or bare 0 prefix, after an optional sign.
NumberProblem parseInteger(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required so that a digit can follow the prefix. A bare "0x" falls
  // through to the octal case, leaves "x" and ends as a syntax error.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    // A leading zero alone means octal: "010" gives 8 and "08" is a syntax error. A single "0"
    // does not come here and is read as decimal.
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return NumberProblem::Syntax;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Tested before the range: from_chars moves past all matching digits even when they overflow, so
  // "99999999999999999999x" is a syntax error and the same digits without the x are out of range.
  // A second sign also stops here, as an unsigned target accepts none.
  if (end != text.data() + text.size()) return NumberProblem::Syntax;
  if (ec == std::errc::result_out_of_range) return NumberProblem::Range;
  if (ec != std::errc()) return NumberProblem::Syntax;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // only behind a minus sign. That value is set as the minimum directly, because its magnitude
    // has no positive std::int64_t to negate.
    if (magnitude > limit + 1) return NumberProblem::Range;
    out = magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > limit) return NumberProblem::Range;
    out = static_cast<std::int64_t>(magnitude);
  }
  return NumberProblem::None;
}

bool parseBoolean(std::string_view text, bool& out) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) {
      out = true;
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) {
      out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped as control
    // bytes; as unsigned they pass through, which keeps UTF-8 text readable.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// An empty default is recorded as no text, which makes defaults leave out the "(default ...)"
// part. The two methods below do the same for false and 0.
void FlagSet::text(std::string name, std::string* target, std::string usage) {
  // Qualified: with <iomanip> in sight, argument lookup would pick std::quoted for a std::string.
  std::string shown = target->empty() ? std::string() : cli::quoted(*target);
  flags_.push_back(Flag{std::move(name), target, std::move(usage), std::move(shown)});
}

void FlagSet::boolean(std::string name, bool* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), target, std::move(usage), *target ? "true" : ""});
}

void FlagSet::integer(std::string name, std::int64_t* target, std::string usage) {
  std::string shown = *target == 0 ? std::string() : std::to_string(*target);
  flags_.push_back(Flag{std::move(name), target, std::move(usage), std::move(shown)});
}

// The pointer leads into flags_, so binding another flag may invalidate it. Of two flags with the
// same name, the first one bound is found.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

// The type held in the target selects the conversion. A refused value leaves the variable as it
// was, since the target is written only after the conversion succeeded.
Result<void> FlagSet::assign(const Flag& flag, std::string_view value) {
  if (auto* const* textTarget = std::get_if<std::string*>(&flag.target)) {
    **textTarget = std::string(value);
    return {};
  }
  if (auto* const* boolTarget = std::get_if<bool*>(&flag.target)) {
    if (!parseBoolean(value, **boolTarget)) {
      return badInput(fmt::format("invalid boolean value {} for -{}: parse error", quoted(value), flag.name));
    }
    return {};
  }
  std::int64_t number = 0;
  switch (parseInteger(value, number)) {
    case NumberProblem::None:
      *std::get<std::int64_t*>(flag.target) = number;
      return {};
    case NumberProblem::Range:
      return badInput(fmt::format("invalid value {} for flag -{}: value out of range", quoted(value), flag.name));
    case NumberProblem::Syntax:
      break;
  }
  return badInput(fmt::format("invalid value {} for flag -{}: parse error", quoted(value), flag.name));
}

Result<void> FlagSet::parse(std::span<const std::string> args) {
  // Filled again only at the end, so after a failed parse rest() is empty.
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" is no flag: it ends the parsing and becomes the first of the
    // rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name.front() == '-' || name.front() == '=') {
      return badInput(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    std::string_view value;
    bool hasValue = false;
    // Only the first "=" splits, so "-name=a=b" gives the value "a=b". "-name=" counts as having a
    // value, the empty one.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") return badInput(std::string(kHelpRequested));
      return badInput(fmt::format("flag provided but not defined: -{}", name));
    }
    if (std::holds_alternative<bool*>(flag->target)) {
      // The next argument is not looked at: "-yes false" stores true, and "false" then ends the
      // flags.
      TRY_VOID(assign(*flag, hasValue ? value : "true"));
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return badInput(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-port -5" reads -5 as the number,
      // not as a flag.
      value = args[i++];
    }
    TRY_VOID(assign(*flag, value));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::defaults() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  // Pointers are sorted instead of the flags themselves, which leaves flags_ in binding order and
  // lets this method be const.
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* flag : sorted) {
    out += "  -" + flag->name;
    if (std::holds_alternative<std::string*>(flag->target)) out += " string";
    if (std::holds_alternative<std::int64_t*>(flag->target)) out += " int";
    out += "\n    \t" + flag->usage;
    if (!flag->defaultText.empty()) out += fmt::format(" (default {})", flag->defaultText);
    out += '\n';
  }
  return out;
}

}  // namespace korvel::cli
