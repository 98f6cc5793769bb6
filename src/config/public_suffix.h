// The public suffixes (co.uk, github.io, ...): names under which anyone may register a name of
// their own. A site on one would answer for, and block, every other account's names under it, so
// no account may hold one. The list is Debian's copy of the Public Suffix List, read once at start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.h"

namespace korvel::config {

// Where Debian's publicsuffix package puts the list.
inline constexpr std::string_view kPublicSuffixFile = "/usr/share/publicsuffix/public_suffix_list.dat";

class PublicSuffixList {
 public:
  // The list's text format: one rule a line (its first word), "//" comments, "*." wildcards
  // for one label, "!" exceptions to a wildcard. Both the ICANN and the private section count.
  // Rules in Unicode are also held in their ASCII (xn--) form, the form the panel stores.
  static PublicSuffixList Parse(std::string_view text);

  // Whether the name itself is a public suffix: a rule, one label under a wildcard that no
  // exception takes back, or a top-level name (the list's implicit "*" rule). Letter case and one
  // trailing dot are ignored. An empty list holds nothing.
  bool IsPublicSuffix(std::string_view name) const;

  bool empty() const { return rules_.empty() && wildcards_.empty(); }

 private:
  std::unordered_set<std::string> rules_;
  std::unordered_set<std::string> wildcards_;  // "ck" for "*.ck"
  std::unordered_set<std::string> exceptions_;
};

// Reads and parses the list. A missing or unreadable file is said once on the log and gives an
// empty list: a development machine without the package then refuses no name.
std::shared_ptr<const PublicSuffixList> LoadPublicSuffixes(const std::string& path);

// BadInput "<name> is a public suffix and cannot be added as a domain" when it is one; a null
// list refuses nothing.
Result<void> RefusePublicSuffix(const PublicSuffixList* list, std::string_view name);

// The ASCII-compatible (xn--) form of one label, per RFC 3492; the label itself when it is ASCII,
// nothing when it is not valid UTF-8.
std::optional<std::string> PunycodeLabel(std::string_view label);

}  // namespace korvel::config
