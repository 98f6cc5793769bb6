/*
 * Checks how backups are named and placed on an SFTP target, using strings alone and no
 * connection. Archive names are split into user, job and time, sidecar names are derived from
 * them, and remote paths are either reduced to a plain relative form or refused. The target root
 * follows a looser rule than the paths below it, and the host key fingerprint is checked as text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "backup/sftp.h"
#include "backup/sftp_layout.h"

namespace korvel::system {
namespace {

// The fields user, job and seconds count only when archive is true; the loop leaves refused names
// before comparing them.
struct ArchiveNameCase {
  std::string fileName;
  std::string userFilter;
  bool archive;
  std::string user;
  std::string job;
  std::int64_t seconds;
};

TEST(BackupFileName, ReadsUserJobAndTime) {
  // The user ends at the first underscore and the time follows the last, so
  // alice_my_job_1740794400 gives the job my_job. The time is read as far as its digits go: 12abc
  // gives 12, while abc gives no number and refuses the name. A filter must equal the whole user,
  // so bob does not admit bobby.
  const ArchiveNameCase cases[] = {
      {"alice_nightly_1740794400.zip.enc", "", true, "alice", "nightly", 1740794400},
      {"alice_my_job_1740794400.zip", "", true, "alice", "my_job", 1740794400},
      {"alice_1740794400.zip.enc", "", false, "", "", 0},
      {"_job_1.zip", "", false, "", "", 0},
      {"alice_nightly_1740794400.zip.enc", "bob", false, "", "", 0},
      {"alice_nightly_1740794400.meta.enc", "", false, "", "", 0},
      {"bob_x_job_5.zip", "bob", true, "bob", "x_job", 5},
      {"bobby_job_5.zip", "bob", false, "", "", 0},
      {"alice__5.zip", "", false, "", "", 0},
      {"alice_job_-5.zip", "", true, "alice", "job", -5},
      {"alice_job_+7.zip", "", true, "alice", "job", 7},
      {"alice_job_12abc.zip", "", true, "alice", "job", 12},
      {"alice_job_abc.zip", "", false, "", "", 0},
      {"alice_job_.zip", "", false, "", "", 0},
      // Twenty digits do not fit 64 bits: not an archive, never a wrapped-round time.
      {"alice_job_99999999999999999999.zip", "", false, "", "", 0},
      {"alice_job_9223372036854775807.zip", "", true, "alice", "job", 9223372036854775807},
      {"alice_job_1.zip.enc.upload-0123", "", false, "", "", 0},
      {".alice_job_1.zip.enc.upload-0123", "", false, "", "", 0},
      {"alice_job_1.tar.gz", "", false, "", "", 0},
  };
  for (const ArchiveNameCase& c : cases) {
    const std::optional<backup::BackupName> name = backup::ParseBackupFilename(c.fileName, c.userFilter);
    ASSERT_EQ(name.has_value(), c.archive) << c.fileName << " with filter " << c.userFilter;
    if (!name) continue;
    EXPECT_EQ(name->user, c.user) << c.fileName;
    EXPECT_EQ(name->job, c.job) << c.fileName;
    EXPECT_EQ(name->unixSeconds, c.seconds) << c.fileName;
  }
}

TEST(BackupFileName, SidecarName) {
  // The whole archive ending is replaced and the folder kept; an unencrypted .zip gets the same
  // .meta.enc sidecar.
  EXPECT_EQ(backup::metaName("a/x.zip.enc"), "a/x.meta.enc");
  EXPECT_EQ(backup::metaName("x.zip"), "x.meta.enc");
}

TEST(BackupPath, RemoteRelativePaths) {
  // No value in clean means the path must be refused. Backslashes separate like slashes, so a
  // climb written with them is caught too. Paths with nothing left after cleaning, such as a lone
  // slash or dot, are refused because they name no backup.
  const struct {
    std::string path;
    std::optional<std::string> clean;
  } cases[] = {
      {"2025-03-01/02-00-00/alice_nightly_1.zip.enc", "2025-03-01/02-00-00/alice_nightly_1.zip.enc"},
      {"2025-03-01\\02-00-00\\alice_nightly_1.zip", "2025-03-01/02-00-00/alice_nightly_1.zip"},
      {"/2025-03-01//02-00-00/", "2025-03-01/02-00-00"},
      {"./2025-03-01/./x", "2025-03-01/x"},
      // Two dots inside a name are part of it; only a ".." element climbs.
      {"2025-03-01/02-00-00/alice_nightly..v2_1.zip", "2025-03-01/02-00-00/alice_nightly..v2_1.zip"},
      {"..hidden", "..hidden"},
      {"2025-03-01/../x", std::nullopt},
      {"..", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"//", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<std::string> rel = backup::remoteRel(c.path);
    if (c.clean) {
      ASSERT_TRUE(rel) << c.path << ": " << rel.error().message();
      EXPECT_EQ(*rel, *c.clean) << c.path;
    } else {
      // The streamed value is evaluated only when the assertion fails, which is exactly when rel
      // holds one.
      ASSERT_FALSE(rel) << c.path << " gave " << *rel;
      EXPECT_EQ(rel.error().message(), "invalid backup path") << c.path;
    }
  }
}

TEST(BackupPath, TargetRoot) {
  const struct {
    std::string remotePath;
    std::string root;
  } cases[] = {{"", "/"}, {"backups/", "backups"}, {"/srv//backups/./", "/srv/backups"}, {"/a/../b", "/b"}};
  // Here a .. element is resolved instead of refused (/a/../b becomes /b), a relative root stays
  // relative, and an empty one means /.
  for (const auto& c : cases) {
    backup::SFTPTarget target;
    target.RemotePath = c.remotePath;
    EXPECT_EQ(target.Root(), c.root) << c.remotePath;
  }
  backup::SFTPTarget target;
  target.RemotePath = "/srv/backups";
  EXPECT_EQ(target.remote({"2025-03-01", "x.zip"}), "/srv/backups/2025-03-01/x.zip");
}

TEST(BackupPath, FingerprintIsUnpaddedBase64) {
  // 32 bytes are 256 bits: 42 base64 characters carry 252 and a 43rd the last 4. Padding would add
  // a 44th character, which the expected text does not have.
  const unsigned char zeros[32] = {};
  EXPECT_EQ(sshFingerprint(zeros), "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

}  // namespace
}  // namespace korvel::system
