// Building the classic backup of one hosting account: one zip archive holding the account
// metadata ("metadata.json"), the files of a folder of the account's home and one SQL dump per
// database ("_databases/<name>.sql"), sealed as a backup stream under the backup key, plus the
// metadata alone as a second sealed file (the sidecar) for listings that must not download the
// archive.
//
// The archive is never on disk in plain form: files and dumps are deflated and go through the
// zip writer, the cipher and into the sealed file in one pass, so the only scratch space a build
// takes is the sealed archive itself. Sizes are not known ahead, so entries carry data
// descriptors and ZIP64 fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvel::backup {

// The two sealed files of one build, in the panel's scratch folder (config::PrivateTmpDir), both
// 0600. The caller owns them and deletes them after the upload.
struct BuiltBackup {
  std::string archivePath;   // <scratch>/<base>.zip.enc
  std::string metadataPath;  // <scratch>/<base>.meta.enc
};

// Builds the backup of account user `username`: metadata first, then the files below
// sourceFolder (walked as the account's user, links never followed, only regular files read,
// the top-level "tmp" folder left out; a missing folder gives an archive without files), then
// a dump of each database in the order given (a name the dump command refuses is skipped). A
// failing or empty dump fails the build with the dump's error output. baseName is a plain
// file name ("<user>_<job>_<seconds>"). On failure nothing of the build is left behind.
Result<BuiltBackup> BuildBackup(std::string_view username, const std::string& sourceFolder, std::string_view baseName,
                                const std::vector<std::string>& databases, std::string_view metadata);

// The number of threads that deflate an archive's entries; 0 (the default) is one per processor,
// at most 16. For benchmarks and tests.
void setBackupBuildWorkers(unsigned workers);

// Removes what builds of an earlier process left in the scratch folder (a build cut off by a
// crash or kill, and sealed files whose upload never finished). Start-up calls it once, before
// any run can start.
void RemoveStaleBackupBuilds();

}  // namespace korvel::backup
