// The remote archive layout of classic backups: {root}/{date}/{time}/{user}_{job}_{seconds}.zip.enc
// with its metadata sidecar {user}_{job}_{seconds}.meta.enc beside it (plain .zip archives are
// recognised too), and the path rules every remote operation applies. Pure text work: no
// connection is made here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::backup {

// "/"-separated path cleaning as the remote side understands it: repeated slashes collapse, "."
// elements go, ".." removes the element before it (never above the root of an absolute path), a
// trailing slash goes; the empty path is ".".
std::string cleanRemotePath(std::string_view path);

// What an archive's file name says.
struct BackupName {
  std::string user;
  std::string job;
  std::int64_t unixSeconds = 0;
};

// Reads {user}_{job}_{seconds}.zip.enc or .zip. With a user name given, the name must begin with
// that user and "_" (the job may then hold underscores of its own); without one, the user is the
// part before the first "_". The job is what lies before the last "_" and may not be empty; the
// seconds are a decimal integer with an optional sign, anything after the digits ignored. A
// number that does not fit 64 bits makes the name no archive.
std::optional<BackupName> ParseBackupFilename(std::string_view fileName, std::string_view user);

// Only archives sealed with the panel's backup key (".zip.enc") are read back: the panel never
// writes a plain .zip, so one on a destination is whatever someone with access to it put there.
// Fails with the reason for any other name.
Result<void> requireSealedBackup(std::string_view fileName);

// The sidecar of an archive: x.zip.enc and x.zip both give x.meta.enc.
std::string metaName(std::string_view archiveName);

// A path below the target root as a client sends it: backslashes read as "/", cleaned, without
// its leading "/". The empty path, the root itself and any ".." element are refused with
// "invalid backup path" (a name that merely contains two dots, such as nightly..v2, is fine).
Result<std::string> remoteRel(std::string_view path);

}  // namespace korvel::backup
