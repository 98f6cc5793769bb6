#include "system/safety.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/escape.h"
#include "config/paths.h"
#include "system/host_form.h"

namespace korvel::system {
namespace {

// --- Patterns ---

// Latin-1 so that every byte is one character: the classes are ASCII and any other byte, valid
// UTF-8 or not, simply fails to match.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

struct Patterns {
  RE2 linuxUsername{"^[a-z_][a-z0-9_-]{0,31}$", patternOptions()};
  RE2 dbName{"^[A-Za-z0-9_]{1,64}$", patternOptions()};
  RE2 dbUser{"^[A-Za-z0-9_]{1,32}$", patternOptions()};
  RE2 gitRef{"^[A-Za-z0-9._/-]{1,200}$", patternOptions()};
  RE2 hostname{"^[A-Za-z0-9.-]{1,253}$", patternOptions()};
  RE2 safeName{"^[A-Za-z0-9._-]{1,128}$", patternOptions()};
  RE2 docrootSubdir{"^[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+){0,3}$", patternOptions()};
};

// Compiled on first use (thread-safe static initialisation), read-only afterwards.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool matches(const RE2& pattern, std::string_view s) { return RE2::FullMatch(s, pattern); }

bool beginsWithDash(std::string_view s) { return !s.empty() && s.front() == '-'; }
bool holds(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Part of the PHP-FPM layout; the validator needs only the names.
constexpr std::array<std::string_view, 6> kSupportedPHPVersions = {"7.4", "8.0", "8.1", "8.2", "8.3", "8.4"};

// Characters that must never reach git or ssh inside a host name.
constexpr std::string_view kForbiddenHostChars = "'\"`$;|&<>\\";

bool safeGitHost(std::string_view host) {
  return !host.empty() && !beginsWithDash(host) && host.find_first_of(kForbiddenHostChars) == std::string_view::npos;
}

// --- E-mail addresses (RFC 5322 addr-spec, unquoted, as a parser gives it back) ---

// RFC 5322 atext: visible ASCII except the specials and the dot.
bool isAtext(unsigned char c) {
  if (c < '!' || c > '~') return false;
  return std::string_view("()<>[]:;@\\,.\"").find(static_cast<char>(c)) == std::string_view::npos;
}

// A dot-atom: atext runs separated by single dots, no dot at either end.
bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || holds(s, "..")) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || isAtext(static_cast<unsigned char>(c)); });
}

// Domain literals are accepted only when they carry an address mail can reach: [192.0.2.1] or
// [IPv6:2001:db8::1] (the RFC 5321 forms).
bool isAddressLiteral(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  std::string inner(s.substr(1, s.size() - 2));
  std::array<unsigned char, 16> buffer{};
  constexpr std::string_view kIPv6Tag = "IPv6:";
  if (inner.starts_with(kIPv6Tag)) return inet_pton(AF_INET6, inner.c_str() + kIPv6Tag.size(), buffer.data()) == 1;
  return inet_pton(AF_INET, inner.c_str(), buffer.data()) == 1;
}

// --- Paths ---

constexpr std::string_view kOutsideHome = "access denied: path outside home directory";

std::unexpected<Error> outsideHome() { return fail(ErrorKind::Forbidden, std::string(kOutsideHome)); }

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string parentOf(const std::string& absolute) {
  std::size_t slash = absolute.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return absolute.substr(0, slash);
}

std::string childOf(const std::string& absolute, std::string_view name) {
  std::string out = absolute;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// The absolute path with every symbolic link in its existing part followed, the way the kernel
// would walk it; the missing rest is appended as it stands. Fails on link loops and on components
// that cannot be examined.
Result<std::string> resolveExisting(std::string_view absolute) {
  constexpr int kMaxLinks = 40;
  std::deque<std::string> pending;
  for (auto& part : splitPath(absolute)) pending.push_back(std::move(part));
  std::string resolved = "/";
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      resolved = parentOf(resolved);
      continue;
    }
    std::string candidate = childOf(resolved, part);
    if (missing) {
      resolved = std::move(candidate);
      continue;
    }
    struct stat info {};
    if (lstat(candidate.c_str(), &info) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return outsideHome();
      missing = true;
      resolved = std::move(candidate);
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) return outsideHome();
    std::string target(PATH_MAX, '\0');
    ssize_t length = readlink(candidate.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return outsideHome();
    target.resize(static_cast<std::size_t>(length));
    if (target.starts_with('/')) resolved = "/";
    auto targetParts = splitPath(target);
    pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
  }
  return resolved;
}

Result<std::string> absolutePath(std::string_view path) {
  if (path.starts_with('/')) return CleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return failErrno("working directory");
  cwd.resize(cwd.find('\0'));
  return CleanPath(cwd + "/" + std::string(path));
}

}  // namespace

// --- UTF-8 ---

Rune DecodeRune(std::string_view s) {
  const text::Rune rune = text::decodeRune(s);
  return {rune.value, rune.size};
}

bool IsWhiteSpace(char32_t c) { return text::isWhiteSpace(c); }

// --- Validators ---

bool ValidLinuxUsername(std::string_view s) { return matches(patterns().linuxUsername, s); }
bool ValidDBName(std::string_view s) { return matches(patterns().dbName, s); }
bool ValidDBUser(std::string_view s) { return matches(patterns().dbUser, s); }

bool ValidSafeName(std::string_view s) {
  return matches(patterns().safeName, s) && !beginsWithDash(s) && s != "." && s != "..";
}

bool ValidDocrootSubdir(std::string_view s) { return matches(patterns().docrootSubdir, s) && !holds(s, ".."); }

bool ValidHostname(std::string_view s) {
  return matches(patterns().hostname, s) && !beginsWithDash(s) && !holds(s, "..");
}

bool ValidGitRef(std::string_view s) { return matches(patterns().gitRef, s) && !beginsWithDash(s) && !holds(s, ".."); }

bool ValidGitRepoURL(std::string_view s) {
  if (s.empty() || s.size() > 500 || beginsWithDash(s) || HasControlOrSpace(s)) return false;
  if (s.starts_with("https://") || s.starts_with("ssh://")) {
    std::string_view rest = s.substr(s.find("://") + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return safeGitHost(rest.substr(0, rest.find('/')));
  }
  // The short form user@host:path. git reads a text as this form only when no "/" comes before its
  // first ":"; so neither the user nor the host may hold ":" or "/", or git would take another
  // transport (a local path, another URL scheme) or another host than the one checked here.
  if (holds(s, "::")) return false;
  std::size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  std::size_t colon = s.find(':', at + 1);
  if (colon == std::string_view::npos) return false;
  if (s.substr(0, colon).find_first_of(":/") != std::string_view::npos) return false;
  return safeGitHost(s.substr(at + 1, colon - at - 1));
}

bool ValidEmail(std::string_view s) {
  if (s.empty() || s.size() > 254 || HasControlOrSpace(s)) return false;
  std::size_t at = s.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  if (!isDotAtom(local)) return false;
  return domain.starts_with('[') ? isAddressLiteral(domain) : isDotAtom(domain);
}

bool HasControlOrSpace(std::string_view s) {
  while (!s.empty()) {
    Rune rune = DecodeRune(s);
    char32_t c = rune.value;
    if (text::isControl(c) || IsWhiteSpace(c)) return true;
    s.remove_prefix(rune.size);
  }
  return false;
}

bool ValidPHPVersion(std::string_view s) {
  return s.empty() || s == "default" ||
         std::find(kSupportedPHPVersions.begin(), kSupportedPHPVersions.end(), s) != kSupportedPHPVersions.end();
}

bool ValidPersonName(std::string_view s) {
  if (s.size() > 100) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || std::string_view("'\"\\`$").find(c) != std::string_view::npos;
  });
}

bool ValidSecretText(std::string_view s) {
  return s.size() <= 512 && s.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

Result<void> CheckUsername(std::string_view s) {
  if (ValidLinuxUsername(s)) return {};
  return badInput("invalid account username " + QuotedText(s));
}

Result<AccountName> AccountName::parse(std::string_view name) {
  TRY_VOID(CheckUsername(name));
  return AccountName(std::string(name));
}

// --- Quoting ---

std::string SQLString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1a':
        out += "\\Z";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
  return out;
}

std::string SQLLikePrefix(std::string_view p) {
  std::string pattern;
  pattern.reserve(p.size() + 3);
  for (char c : p) {
    if (c == '\\' || c == '_' || c == '%') pattern += '\\';
    pattern += c;
  }
  pattern += "\\_%";
  return SQLString(pattern);
}

std::string SQLIdent(std::string_view s) {
  std::string out = "`";
  for (char c : s) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string PHPSingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string QuotedText(std::string_view s) { return text::quotedText(s); }

// --- Paths ---

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

bool IsWithin(std::string_view base, std::string_view path) {
  if (holdsNul(base) || holdsNul(path)) return false;
  std::string cleanBase = CleanPath(base);
  std::string cleanPath = CleanPath(path);
  if (cleanPath == cleanBase) return true;
  return cleanPath.size() > cleanBase.size() && cleanPath.starts_with(cleanBase) && cleanPath[cleanBase.size()] == '/';
}

Result<std::string> JoinWithin(std::string_view base, std::string_view rel) {
  // A NUL would cut the path short at the system call, after the check: "..\0x" passes as a
  // name here but reaches the kernel as "..".
  if (holdsNul(base) || holdsNul(rel)) return outsideHome();
  std::string joined;
  if (base.empty()) {
    joined = CleanPath(rel);
  } else if (rel.empty()) {
    joined = CleanPath(base);
  } else {
    joined = CleanPath(std::string(base) + "/" + std::string(rel));
  }
  if (!IsWithin(base, joined)) return outsideHome();
  return joined;
}

Result<std::string> ResolveWithin(std::string_view base, std::string_view rel) {
  std::string joined = TRY(JoinWithin(base, rel));
  std::string absoluteBase = TRY(absolutePath(base));
  std::string absoluteJoined = TRY(absolutePath(joined));
  std::string resolvedBase = TRY(resolveExisting(absoluteBase));
  std::string resolvedPath = TRY(resolveExisting(absoluteJoined));
  if (!IsWithin(resolvedBase, resolvedPath)) return outsideHome();
  return joined;
}

std::string HomeDir(std::string_view username) {
  // A name that is not a valid username must not steer the path: "../etc" would clean to a
  // folder outside the homes. It gets a folder below the base that no account can own (valid
  // usernames never begin with a dot).
  std::string name = ValidLinuxUsername(username) ? std::string(username) : std::string(".invalid-account");
  if (devMode()) return CleanPath("./data/home/" + name);
  return CleanPath(config::homeBase() + "/" + name);
}

// --- Generator ---

Result<std::string> RandomPassword(std::size_t n) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string password;
  password.reserve(n);
  std::array<unsigned char, 64> pool{};
  std::size_t used = pool.size();
  while (password.size() < n) {
    if (used == pool.size()) {
      if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
        std::array<char, 256> reason{};
        ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
        return internal(std::string("random source failed: ") + reason.data());
      }
      used = 0;
    }
    // Six bits give 0..63; drawing again on 62 and 63 keeps every symbol equally likely, where
    // reducing modulo 62 would favour the first two.
    unsigned value = pool[used++] & 0x3Fu;
    if (value < kAlphabet.size()) password += kAlphabet[value];
  }
  return password;
}

}  // namespace korvel::system
