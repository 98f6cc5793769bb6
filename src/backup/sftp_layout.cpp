/*
 * Turns remote paths and archive file names into checked pieces by string work alone. Path
 * cleaning and the check on client paths share one splitter, which keeps empty elements and leaves
 * it to its callers to drop or refuse them. Archive names are taken apart from the outside in:
 * first the suffix, then the user at the front, then the seconds at the back, and what remains is
 * the job.
 */
#include "backup/sftp_layout.h"

#include <charconv>
#include <vector>

namespace korvel::backup {
namespace {

// The parts are views into path, so its text must outlive them. "/a/" gives "", "a" and "", and an
// empty path gives one empty part.
std::vector<std::string_view> splitSlashes(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool stripSuffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// A leading decimal integer with an optional sign; nothing when there are no digits or the
// value does not fit.
std::optional<std::int64_t> leadingInteger(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  // from_chars takes no leading "+", so either sign is dropped here and only a minus is put back.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  // Parsed with the sign in place so that the most negative value still fits.
  std::string number = negative ? "-" : "";
  number.append(text.substr(0, digits));
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string cleanRemotePath(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view part : splitSlashes(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept can't be cancelled by the next one: "a/../../b" becomes "../b", while
      // "/../b" becomes "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out.append(kept[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::optional<BackupName> ParseBackupFilename(std::string_view fileName, std::string_view user) {
  std::string_view base = fileName;
  if (!stripSuffix(base, ".zip.enc") && !stripSuffix(base, ".zip")) return std::nullopt;
  BackupName name;
  std::string_view rest;
  if (!user.empty()) {
    // The prefix test comes first because substr throws when its start lies past the end. A base
    // equal to the user leaves an empty piece and is refused.
    if (!base.starts_with(user) || base.substr(user.size()).substr(0, 1) != "_") return std::nullopt;
    name.user = std::string(user);
    rest = base.substr(user.size() + 1);
  } else {
    const std::size_t underscore = base.find('_');
    if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
    name.user = std::string(base.substr(0, underscore));
    rest = base.substr(underscore + 1);
  }
  // Searching from the back lets the job hold underscores: "ann_db_main_1700.zip" without a given
  // user yields ann, db_main and 1700.
  const std::size_t last = rest.rfind('_');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  name.job = std::string(rest.substr(0, last));
  const std::optional<std::int64_t> seconds = leadingInteger(rest.substr(last + 1));
  if (!seconds) return std::nullopt;
  name.unixSeconds = *seconds;
  return name;
}

Result<void> requireSealedBackup(std::string_view fileName) {
  if (fileName.ends_with(".zip.enc")) return {};
  return badInput("the archive is a plain .zip, not sealed with this panel's backup key, so it is not trusted");
}

std::string metaName(std::string_view archiveName) {
  std::string_view base = archiveName;
  // ".enc" has to go first, since it hides the ".zip" before it.
  stripSuffix(base, ".enc");
  stripSuffix(base, ".zip");
  return std::string(base) + ".meta.enc";
}

Result<std::string> remoteRel(std::string_view path) {
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // This runs before cleaning, which would quietly resolve "a/../b" to "b", and after the
  // backslashes are turned, so that "a\..\b" is caught too.
  for (std::string_view part : splitSlashes(slashed)) {
    if (part == "..") return badInput("invalid backup path");
  }
  // The added "/" makes the result absolute, so an empty path cleans to "/" rather than "." and
  // one check refuses both it and the root.
  const std::string cleaned = cleanRemotePath("/" + slashed);
  if (cleaned == "/") return badInput("invalid backup path");
  return cleaned.substr(1);
}

}  // namespace korvel::backup
