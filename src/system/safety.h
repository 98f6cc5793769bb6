// Host safety: every value the panel builds into a host path, a MariaDB statement, a shell script, a
// PHP file or a command line passes through one of these first. Validators answer true or false and
// never fail; quoting functions turn any text into one literal of the target language; the path
// helpers keep account file work inside the account's home.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace korvel::system {

// --- Validators (pure; the whole text must match, ASCII classes only) ---

// 1 to 32 characters: a lower-case letter or "_", then lower-case letters, digits, "_" or "-".
bool ValidLinuxUsername(std::string_view s);
// 1 to 64 letters, digits or "_".
bool ValidDBName(std::string_view s);
// 1 to 32 letters, digits or "_".
bool ValidDBUser(std::string_view s);
// 1 to 128 of letters, digits, ".", "_", "-"; not beginning with "-"; neither "." nor "..".
bool ValidSafeName(std::string_view s);
// 1 to 253 of letters, digits, ".", "-"; not beginning with "-"; no "..".
bool ValidHostname(std::string_view s);
// A served sub-folder of a document root: one to four segments of A-Z a-z 0-9 . _ - joined by
// "/", and no ".." anywhere ("public", "app/public").
bool ValidDocrootSubdir(std::string_view s);
// 1 to 200 of letters, digits, ".", "_", "/", "-"; not beginning with "-"; no "..".
bool ValidGitRef(std::string_view s);
// An https:// or ssh:// URL, or the short form user@host:path, whose host is safe to hand to git.
bool ValidGitRepoURL(std::string_view s);
// A bare RFC 5322 address (local-part@domain) of at most 254 bytes, written exactly as a parser
// would give it back: no display name, angle brackets, comments or quoted local part.
bool ValidEmail(std::string_view s);
// True (refused by the callers) when the text holds Unicode white space or a C0/C1 control.
bool HasControlOrSpace(std::string_view s);
// Empty, "default" or one of the supported PHP versions.
bool ValidPHPVersion(std::string_view s);
// At most 100 bytes; no control below U+0020, no DEL, none of ' " \ ` $. Empty passes.
bool ValidPersonName(std::string_view s);
// At most 512 bytes without NUL, LF or CR. Empty passes (callers check their own minimum).
bool ValidSecretText(std::string_view s);

// Nothing when ValidLinuxUsername(s), else "invalid account username %q" (bad input).
Result<void> CheckUsername(std::string_view s);

// An account's user name that passed CheckUsername where it entered (a request, a stored row, an
// archive): whoever holds one builds it into paths, statements and command lines without checking
// it again, and a plain string cannot be passed where one is expected.
class AccountName {
 public:
  static Result<AccountName> parse(std::string_view name);
  const std::string& str() const { return name_; }
  operator std::string_view() const { return name_; }  // NOLINT(google-explicit-constructor)
  friend bool operator==(const AccountName&, const AccountName&) = default;

 private:
  explicit AccountName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// --- Quoting ---

// A MariaDB string literal: quotes added, \ ' NUL LF CR and Ctrl-Z backslash-escaped. Sound for
// connections whose character set is UTF-8 or another ASCII-safe one, without NO_BACKSLASH_ESCAPES.
std::string SQLString(std::string_view s);
// A quoted LIKE pattern matching names that begin with p followed by "_" (p's own \ _ % escaped).
std::string SQLLikePrefix(std::string_view p);
// A MariaDB identifier in backquotes, backquotes doubled. MariaDB refuses identifiers holding
// NUL, so such input yields a statement the server rejects rather than a different name.
std::string SQLIdent(std::string_view s);
// A PHP single-quoted string literal.
std::string PHPSingleQuoted(std::string_view s);
// One POSIX shell word. A shell word cannot hold NUL: callers must refuse NUL before quoting.
std::string ShellQuote(std::string_view s);
// A double-quoted string with backslash escapes for error texts ("%q"): printable UTF-8 stays,
// controls, invisible format characters and invalid bytes are escaped.
std::string QuotedText(std::string_view s);

// --- Paths ---

// Lexical cleaning: one separator, no "." elements, ".." removes the element before it, no
// trailing separator (except the root), "" becomes ".".
std::string CleanPath(std::string_view path);
// True when the cleaned path equals the cleaned base or lies below it. Lexical only: symbolic
// links are not resolved. A text holding NUL is never within anything.
bool IsWithin(std::string_view base, std::string_view path);
// base joined with rel (an absolute rel goes below base) and cleaned; "access denied: path outside
// home directory" (forbidden) when the result leaves base or either text holds NUL.
Result<std::string> JoinWithin(std::string_view base, std::string_view rel);
// JoinWithin, and in addition the symbolic links of the part of the result that exists are
// followed: a link that leads out of base (resolved the same way) is refused with the same error.
// Returns the lexical joined path. For work done with the panel's own identity on account trees.
Result<std::string> ResolveWithin(std::string_view base, std::string_view rel);
// The home of an account's system user: the configured home base followed by the username on a
// Linux host, data/home/<username> in the development form. Callers pass names CheckUsername
// accepted; any other name gets a path below the base that no account can own.
std::string HomeDir(std::string_view username);

// --- Generator ---

// n characters from a-z, A-Z, 0-9 drawn uniformly from the cryptographic random source.
Result<std::string> RandomPassword(std::size_t n);

// --- UTF-8 helpers shared by the text checks ---

// One character decoded from the front of s: its code point (U+FFFD for an invalid or truncated
// sequence, which then counts one byte) and its length in bytes (0 only for empty s).
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune DecodeRune(std::string_view s);
// The Unicode White_Space property.
bool IsWhiteSpace(char32_t c);

}  // namespace korvel::system
