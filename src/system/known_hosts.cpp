/*
 * Decides whether a server's key fingerprint agrees with the entries of a known_hosts file.
 * knownHostsFileVerdict reads the file up to a size cap and hands the text to knownHostsVerdict,
 * which splits each line into fields, matches the host field and compares the fingerprint of the
 * line's key. A matching revoked key ends the scan at once; otherwise the verdict waits for the
 * last line, so the order of lines does not matter. The fingerprint passed in must have the form
 * sshFingerprint gives, as the two are compared as text.
 */
#include "system/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <span>
#include <vector>

#include "common/base64.h"
#include "common/fd_io.h"
#include "common/text.h"
#include "system/files.h"
#include "system/sftp_ssh.h"

namespace korvel::system {
namespace {

constexpr std::size_t kKnownHostsFileCap = std::size_t{4} << 20;
constexpr std::string_view kKnownHostsHashPrefix = "|1|";

// Hashed entries are compared byte by byte, so the name must be in lower case before it is hashed.
std::string knownHostsLower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// OpenSSH's pattern: "*" any run of characters, "?" any one; the rest compared without case.
bool knownHostsGlob(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t starAt = std::string_view::npos;
  std::size_t resumeAt = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                                               std::tolower(static_cast<unsigned char>(name[n])))) {
      ++p;
      ++n;
    } else if (starAt != std::string_view::npos) {
      // On a mismatch the latest "*" takes one more character and matching resumes after it. With
      // "*.ab" and "x.a.ab", the try at the first "." fails at the second, and the star grows
      // until it holds "x.a". Earlier stars need no second try, so one saved position is enough.
      p = starAt + 1;
      n = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so any pattern character left other than "*" means no match.
  return p == pattern.size();
}

// "|1|<salt>|<hash>": the hash is HMAC-SHA1 of the name keyed with the salt, both Base64.
bool knownHostsHashedMatch(std::string_view entry, std::string_view name) {
  entry.remove_prefix(kKnownHostsHashPrefix.size());
  const std::size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  const Result<std::string> salt = text::decodeBase64(entry.substr(0, bar));
  const Result<std::string> hash = text::decodeBase64(entry.substr(bar + 1));
  // An HMAC-SHA1 value has 20 bytes. The check also keeps the comparison below inside the decoded
  // hash. A malformed entry simply does not match.
  if (!salt || !hash || hash->size() != 20) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int macSize = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac.data(), &macSize) == nullptr ||
      macSize != 20) {
    return false;
  }
  return std::equal(mac.begin(), mac.begin() + 20, reinterpret_cast<const unsigned char*>(hash->data()));
}

// Whether the host field names the host: some pattern matches and no negated one does.
bool knownHostsNamesHost(std::string_view field, std::string_view name) {
  if (field.starts_with(kKnownHostsHashPrefix)) return knownHostsHashedMatch(field, name);
  bool matched = false;
  while (!field.empty()) {
    const std::size_t comma = field.find(',');
    std::string_view pattern = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    if (pattern.empty()) continue;
    const bool negated = pattern.front() == '!';
    if (negated) pattern.remove_prefix(1);
    if (!knownHostsGlob(pattern, name)) continue;
    // A negated match wins wherever it stands: "*.lan,!nas.lan" accepts "pc.lan" but not
    // "nas.lan". A field of negated patterns alone never matches.
    if (negated) return false;
    matched = true;
  }
  return matched;
}

std::vector<std::string_view> knownHostsFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // The fields are views into the line, so they are valid only while the caller's text is.
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string knownHostsKeyFingerprint(std::string_view base64) {
  const Result<std::string> blob = text::decodeBase64(base64);
  if (!blob || blob->empty()) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(blob->data(), blob->size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
    return {};
  }
  return sshFingerprint(std::span<const unsigned char>(digest.data(), 32));
}

}  // namespace

KnownHostVerdict knownHostsVerdict(std::string_view text, std::string_view host, int port,
                                   std::string_view fingerprint) {
  const std::string lowered = knownHostsLower(host);
  // Host "NAS" becomes "nas" on port 22 and "[nas]:2222" on port 2222, so a plain "nas" entry does
  // not count for the second.
  const std::string name = port == 22 ? lowered : fmt::format("[{}]:{}", lowered, port);
  bool named = false;
  bool known = false;
  for (std::string_view line : text::lines(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields = knownHostsFields(line);
    if (fields.empty() || fields.front().starts_with('#')) continue;
    bool revoked = false;
    if (fields.front().starts_with('@')) {
      // Lines with another marker, such as "@cert-authority", do not list the host's own key and
      // are skipped.
      if (fields.front() != "@revoked") continue;
      revoked = true;
      fields.erase(fields.begin());
    }
    // host list, key type, key; a comment may follow.
    if (fields.size() < 3 || !knownHostsNamesHost(fields[0], name)) continue;
    const std::string lineKey = knownHostsKeyFingerprint(fields[2]);
    // A line whose key cannot be decoded does not count as naming the host, so it cannot turn
    // Unknown into Changed.
    if (lineKey.empty()) continue;
    const bool same = lineKey == fingerprint;
    if (revoked) {
      // Returned even if an earlier line made the key known. A revoked line for a different key
      // says nothing about this one.
      if (same) return KnownHostVerdict::Revoked;
      continue;
    }
    named = true;
    // A host may have several lines, for instance one for each key type, and one equal key is
    // enough.
    known = known || same;
  }
  if (known) return KnownHostVerdict::Known;
  return named ? KnownHostVerdict::Changed : KnownHostVerdict::Unknown;
}

Result<KnownHostVerdict> knownHostsFileVerdict(const std::string& path, std::string_view host, int port,
                                               std::string_view fingerprint) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // No file means no host has been recorded yet. A link at the path is an error instead, because
    // of O_NOFOLLOW.
    if (errno == ENOENT) return KnownHostVerdict::Unknown;
    return fileError("open", path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fileError("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return badInput(path + " is not a regular file");
  std::string text;
  std::array<char, 8192> buffer{};
  // The loop may pass the cap by at most one buffer, which is how the check after it tells a file
  // that is too long from one of exactly 4 MiB, which is accepted.
  while (text.size() <= kKnownHostsFileCap) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fileError("read", path, errno);
    }
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (text.size() > kKnownHostsFileCap) return badInput(path + " is too large to be a known_hosts file");
  return knownHostsVerdict(text, host, port, fingerprint);
}

}  // namespace korvel::system
