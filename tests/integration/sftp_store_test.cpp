// The remote archive store against a real OpenSSH sshd on loopback, logging in as a throw-away
// system user with a password or a key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "backup/sftp.h"
#include "config/paths.h"
#include "support/login_user.h"
#include "support/nginx_server.h"
#include "support/sshd_server.h"
#include "support/test_zip.h"
#include "support/text_files.h"
#include "system/process.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

// Stands in for the backup stream's reader: a fixed prefix that must be there, then the bytes.
Result<void> prefixDecryptForTest(ByteWriter& destination, ByteReader& source) {
  // The whole source is read before anything is written, so input with a wrong prefix leaves the
  // destination untouched. A read error returns at once through TRY.
  StringWriter all;
  TRY(copyStream(all, source));
  if (!all.text().starts_with("SEALED:")) return fail(ErrorKind::BadInput, "backup authentication failed (test)");
  // 7 is the length of "SEALED:"; input that is only the prefix writes zero bytes.
  return destination.write(std::string_view(all.text()).substr(7));
}

// Each test gets its own system user, whose home holds the remote side under backups, while base_
// holds the local files and the data directory. Servers are started by the tests themselves,
// because some need special options or a second server.
class SftpStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs, so it has to cope with a
    // server that was never started.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a system user";
    const Result<void> made = login_.make("kvs", "korvel-sftp", password_);
    ASSERT_TRUE(made) << made.error().message();
    user_ = login_.name();
    base_ = login_.base();
    home_ = login_.home();
    dataDir_ = base_ / "data";
    fs::create_directories(dataDir_);
    config::setDataDir(dataDir_.string());
    // Replaces the real unsealing for the whole process, so the tests can write sealed files by
    // hand as "SEALED:" plus the content. TearDown clears it.
    backup::setSftpServices({prefixDecryptForTest, nullptr});
  }
  void TearDown() override {
    // The server goes before the fixture's members are destroyed, so no session of the user is
    // left when the account is removed.
    sshd_.reset();
    config::setDataDir("./data");
    backup::setSftpServices({});
  }

  void startSshd(testing::SshdServer::Options options = {}) {
    // Forced on whatever the caller passes, because target() logs in with the password by default.
    options.passwordAuth = true;
    auto started = testing::SshdServer::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    sshd_ = std::move(*started);
  }

  // Reads the port of the running server, so startSshd must come first, and a target made before a
  // restart needs its port set again. HostKey stays unset, which accepts the server's key and
  // reports its fingerprint.
  backup::SFTPTarget target() const {
    backup::SFTPTarget t;
    t.Host = "127.0.0.1";
    t.Port = sshd_->port();
    t.User = user_;
    t.Password = password_;
    t.RemotePath = (home_ / "backups").string();
    t.InactivityLimit = std::chrono::seconds(20);
    return t;
  }

  // The bytes of a zip of these entries.
  std::string zipBytes(const std::vector<testing::TestZipEntry>& entries) const {
    const fs::path path = base_ / "entries.zip";
    const Result<void> written = testing::writeTestZip(path.string(), entries);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(written) << written.error().message();
    std::string bytes = testing::readText(path);
    fs::remove(path);
    return bytes;
  }

  // The file name matters: an upload keeps it as the remote name, from which the user, job and
  // time are later read.
  std::string localFile(const std::string& name, const std::string& content) const {
    const fs::path path = base_ / name;
    testing::writeText(path, content);
    return path.string();
  }

  testing::LoginUser login_;  // removed last, after the servers that use it
  std::string user_;
  std::string password_ = "Sftp-test-pass-7Q";
  fs::path base_, home_, dataDir_;
  std::unique_ptr<testing::SshdServer> sshd_;
};

TEST_F(SftpStoreTest, WrongPinnedKeyIsRefusedBeforeThePasswordIsSent) {
  startSshd();
  backup::SFTPTarget t = target();
  const backup::Remote<void> first = backup::TestSFTPConnection(t);
  ASSERT_TRUE(first.result) << first.result.error().message();
  ASSERT_TRUE(first.fingerprint.starts_with("SHA256:"));
  // The connection test proves write access with a probe file, which must be gone afterwards.
  EXPECT_FALSE(fs::exists(home_ / "backups" / ".korvel_write_test"));

  t.HostKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The first connection logged an accepted password, so only the text added after this point may
  // be searched.
  const std::string logBefore = sshd_->log();
  const backup::Remote<void> refused = backup::TestSFTPConnection(t);
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(refused.hostKeyChanged);
  // A refusal still reports the key the server really showed, so a caller can present it for a new
  // decision.
  EXPECT_EQ(refused.fingerprint, first.fingerprint);
  const std::string logAfter = sshd_->log().substr(logBefore.size());
  // sshd logs a password attempt as accepted or failed; finding neither means the password was
  // never offered to the unknown server.
  EXPECT_EQ(logAfter.find("Accepted password"), std::string::npos) << logAfter;
  EXPECT_EQ(logAfter.find("Failed password"), std::string::npos) << logAfter;

  // A key differing only in letter case is another key.
  std::string lower = first.fingerprint;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.HostKey = lower == first.fingerprint ? "SHA256:x" : lower;
  EXPECT_TRUE(backup::TestSFTPConnection(t).hostKeyChanged);
  // The exact fingerprint must still work, which shows that the refusals came from the comparison
  // alone.
  t.HostKey = first.fingerprint;
  EXPECT_TRUE(backup::TestSFTPConnection(t).result);
}

TEST_F(SftpStoreTest, ReplacedServerKeyIsReportedAsChanged) {
  startSshd();
  backup::SFTPTarget t = target();
  const backup::Remote<void> first = backup::TestSFTPConnection(t);
  ASSERT_TRUE(first.result) << first.result.error().message();
  // Pins the first server's key, as a caller would after a first successful connection.
  t.HostKey = first.fingerprint;
  sshd_->stop();
  fs::remove(sshd_->dir() / "host_key");
  fs::remove(sshd_->dir() / "host_key.pub");
  startSshd();  // a new server, with a new key, on another port
  t.Port = sshd_->port();
  const backup::Remote<void> changed = backup::TestSFTPConnection(t);
  ASSERT_FALSE(changed.result);
  EXPECT_TRUE(changed.hostKeyChanged);
  EXPECT_NE(changed.fingerprint, first.fingerprint);
  // An ordinary failure is not a key change.
  t.Password = "wrong";
  // With the new key pinned the host check passes, so the wrong password is the only reason left
  // to fail.
  t.HostKey = changed.fingerprint;
  const backup::Remote<void> badPassword = backup::TestSFTPConnection(t);
  ASSERT_FALSE(badPassword.result);
  EXPECT_FALSE(badPassword.hostKeyChanged);
  EXPECT_TRUE(badPassword.result.error().message().starts_with("ssh connection failed: "))
      << badPassword.result.error().message();
}

TEST_F(SftpStoreTest, KeyFileLogsInAndTakesPrecedence) {
  startSshd();
  // Installs the client's public key for the user; without it the key login below would be
  // refused.
  ASSERT_TRUE(sshd_->authorize(user_));
  backup::SFTPTarget t = target();
  // With a wrong password, success can only come from the key.
  t.Password = "not the password";
  t.KeyFile = sshd_->clientKey().string();
  const backup::Remote<void> byKey = backup::TestSFTPConnection(t);
  EXPECT_TRUE(byKey.result) << byKey.result.error().message();

  t.KeyFile = localFile("garbage_key", "not a key\n");
  const backup::Remote<void> garbage = backup::TestSFTPConnection(t);
  ASSERT_FALSE(garbage.result);
  // An unreadable key is reported with its path and not as a failed connection, so the two causes
  // can be told apart.
  EXPECT_TRUE(garbage.result.error().message().starts_with("ssh key " + t.KeyFile + ": "));

  t.KeyFile = (base_ / "missing_key").string();
  const backup::Remote<void> missing = backup::TestSFTPConnection(t);
  ASSERT_FALSE(missing.result);
  // A missing key file has its own message, with the system's text for the open error.
  EXPECT_EQ(missing.result.error().message(), "open " + t.KeyFile + ": No such file or directory");
}

TEST_F(SftpStoreTest, UploadListDownloadAndDelete) {
  // The second round makes sshd refuse the posix-rename extension. A plain SFTP rename does not
  // replace an existing file, so uploading twice under the same names must also work without the
  // extension.
  for (const std::string flags : {"", "-P posix-rename@openssh.com"}) {
    SCOPED_TRACE("internal-sftp " + flags);
    testing::SshdServer::Options options;
    options.sftpFlags = flags;
    startSshd(options);
    backup::SFTPTarget t = target();
    // 3 MiB plus 17 bytes is no multiple of a usual buffer size, so the last block of a transfer
    // is a short one.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The shifted index changes the pattern every 512 bytes: byte 0 is 0, while byte 512 is 0 ^ 1
    // = 1. Neighbouring blocks that are swapped or repeated therefore do not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string aliceMeta = R"({"account":{"username":"alice"}})";
    const std::string archive = zipBytes({{"metadata.json", aliceMeta}, {"big.bin", big}});
    const std::vector<std::string> files = {localFile("alice_nightly_1740794400.zip.enc", "SEALED:" + archive),
                                            localFile("alice_nightly_1740794400.meta.enc", "SEALED:" + aliceMeta),
                                            localFile("bob_x_job_5.zip", "plain")};
    // Twice: the second upload replaces the first under the same names.
    ASSERT_TRUE(backup::UploadToSFTP("2025-03-01/02-00-00", files, t).result);
    const backup::Remote<void> again = backup::UploadToSFTP("2025-03-01/02-00-00", files, t);
    ASSERT_TRUE(again.result) << again.result.error().message();
    // Sets the limits of the listing: a file directly in the destination is found, one three
    // folders down is not.
    testing::writeText(home_ / "backups" / "carol_j_1.zip", "root level");
    fs::create_directories(home_ / "backups" / "a" / "b" / "c");
    testing::writeText(home_ / "backups" / "a" / "b" / "c" / "deep_j_1.zip", "too deep");
    // Uploads are written under a name that starts with a dot and renamed when complete, so such a
    // name here would be an unfinished or abandoned transfer.
    for (const auto& entry : fs::directory_iterator(home_ / "backups" / "2025-03-01" / "02-00-00")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left over: " << entry.path();
    }

    const backup::Remote<std::vector<backup::BackupFileInfo>> listed = ListBackupsOnSFTP("", t);
    ASSERT_TRUE(listed.result) << listed.result.error().message();
    std::map<std::string, backup::BackupFileInfo> byName;
    for (const backup::BackupFileInfo& info : *listed.result) byName[info.FileName] = info;
    // The alice, bob and carol archives. The sidecar is not listed as a backup of its own, and the
    // file three folders down is left out.
    ASSERT_EQ(byName.size(), 3U);
    const backup::BackupFileInfo& alice = byName["2025-03-01/02-00-00/alice_nightly_1740794400.zip.enc"];
    EXPECT_EQ(alice.Username, "alice");
    EXPECT_EQ(alice.JobName, "nightly");
    EXPECT_EQ(alice.Timestamp, 1740794400);
    // The size is that of the stored file, so it includes the 7 bytes of the prefix.
    EXPECT_EQ(alice.Size, archive.size() + 7);
    EXPECT_TRUE(alice.Encrypted);
    // The user ends at the first underscore and the time starts after the last one, so bob_x_job_5
    // gives bob, x_job and 5, and a job name may contain underscores.
    EXPECT_EQ(byName["2025-03-01/02-00-00/bob_x_job_5.zip"].JobName, "x_job");
    EXPECT_TRUE(byName.contains("carol_j_1.zip"));
    const backup::Remote<std::vector<backup::BackupFileInfo>> bobs = ListBackupsOnSFTP("bob", t);
    ASSERT_TRUE(bobs.result);
    EXPECT_EQ(bobs.result->size(), 1U);

    // Backslashes in the path are taken as folder separators.
    const backup::Remote<std::string> downloaded =
        backup::DownloadFromSFTP("2025-03-01\\02-00-00\\alice_nightly_1740794400.zip.enc", t);
    ASSERT_TRUE(downloaded.result) << downloaded.result.error().message();
    EXPECT_TRUE(fs::path(*downloaded.result).filename().string().starts_with("restore-"));
    EXPECT_EQ(fs::path(*downloaded.result).parent_path(), dataDir_ / "tmp");
    // The opened archive holds account data, so only the owner may read the temporary file.
    EXPECT_EQ(fs::status(*downloaded.result).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Compared with == so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(testing::readText(*downloaded.result) == archive);
    // The caller owns the downloaded file and must delete it; the checks for an empty tmp folder
    // below depend on that.
    fs::remove(*downloaded.result);

    // A sealed file that does not open leaves no temporary file behind.
    testing::writeText(home_ / "backups" / "x_j_1.zip.enc", "tampered");
    const backup::Remote<std::string> tampered = backup::DownloadFromSFTP("x_j_1.zip.enc", t);
    ASSERT_FALSE(tampered.result);
    // The error of the unsealing step reaches the caller unchanged.
    EXPECT_EQ(tampered.result.error().message(), "backup authentication failed (test)");
    EXPECT_TRUE(fs::is_empty(dataDir_ / "tmp"));
    EXPECT_TRUE(backup::DownloadFromSFTP("nope.zip.enc", t).result.error().message().starts_with("open remote file: "));
    // A plain .zip is listed, but neither fetched nor read.
    for (const auto& read : {backup::DownloadFromSFTP("2025-03-01/02-00-00/bob_x_job_5.zip", t),
                             backup::ReadRemoteMetadata("2025-03-01/02-00-00/bob_x_job_5.zip", t)}) {
      ASSERT_FALSE(read.result);
      EXPECT_EQ(read.result.error().message(),
                "the archive is a plain .zip, not sealed with this panel's backup key, so it is not trusted");
    }
    // The refusal of a plain .zip leaves no temporary file either.
    EXPECT_TRUE(fs::is_empty(dataDir_ / "tmp"));
    // A parent step is refused even though this path would stay inside the destination.
    EXPECT_EQ(backup::DownloadFromSFTP("2025-03-01/../x", t).result.error().message(), "invalid backup path");

    const backup::Remote<std::string> meta =
        backup::ReadRemoteMetadata("2025-03-01/02-00-00/alice_nightly_1740794400.zip.enc", t);
    ASSERT_TRUE(meta.result) << meta.result.error().message();
    // The sidecar is found by name: alice_nightly_1740794400.zip.enc leads to
    // alice_nightly_1740794400.meta.enc beside it.
    EXPECT_EQ(*meta.result, aliceMeta);
    // This archive is also tampered with, yet the missing sidecar is what gets reported, so the
    // sidecar is looked for first.
    EXPECT_EQ(backup::ReadRemoteMetadata("x_j_1.zip.enc", t).result.error().message(),
              "metadata file not found next to backup");

    // Deleting an encrypted archive takes its sidecar; a missing path is no error; a folder goes whole.
    ASSERT_TRUE(backup::DeleteFromSFTP("2025-03-01/02-00-00/alice_nightly_1740794400.zip.enc", t).result);
    EXPECT_FALSE(fs::exists(home_ / "backups/2025-03-01/02-00-00/alice_nightly_1740794400.meta.enc"));
    // Deleting one archive must not touch its neighbours in the same folder.
    EXPECT_TRUE(fs::exists(home_ / "backups/2025-03-01/02-00-00/bob_x_job_5.zip"));
    EXPECT_TRUE(backup::DeleteFromSFTP("2025-03-01/missing", t).result);
    ASSERT_TRUE(backup::DeleteFromSFTP("2025-03-01", t).result);
    EXPECT_FALSE(fs::exists(home_ / "backups/2025-03-01"));
    // The root would mean the whole destination, so it is refused instead of being deleted like
    // any other folder.
    EXPECT_EQ(backup::DeleteFromSFTP("/", t).result.error().message(), "invalid backup path");
    // The next round needs a server with other flags and an empty destination, or its first upload
    // would already be a replacement.
    sshd_.reset();
    fs::remove_all(home_ / "backups");
  }
}

TEST_F(SftpStoreTest, MetadataOfAPlainZipIsReadLocallyButNeverFromADestination) {
  startSshd();
  fs::create_directories(base_ / "zipped");
  testing::writeText(base_ / "zipped" / "metadata.json", "{\"user\":\"bob\"}");
  testing::writeText(base_ / "zipped" / "other.txt", "x");
  Command zip;
  zip.program = "python3";
  // A zip from an independent writer, with compressed entries and metadata.json placed second, so
  // the reader must search by name and inflate.
  zip.args = {
      "-c",
      "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
      "z.write(sys.argv[2]+'/other.txt','other.txt'); z.write(sys.argv[2]+'/metadata.json','metadata.json'); z.close()",
      (base_ / "bob_j_5.zip").string(), (base_ / "zipped").string()};
  zip.timeout = std::chrono::seconds(30);
  ASSERT_TRUE(runProcess(zip).ok());
  const Result<std::string> local = backup::ReadBackupMetadata((base_ / "bob_j_5.zip").string());
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(*local, "{\"user\":\"bob\"}");
  EXPECT_TRUE(backup::ReadBackupMetadata(localFile("not.zip", "plain text"))
                  .error()
                  .message()
                  .starts_with("failed to open zip: "));

  backup::SFTPTarget t = target();
  // An empty folder name puts the file directly into the destination.
  ASSERT_TRUE(backup::UploadToSFTP("", {(base_ / "bob_j_5.zip").string()}, t).result);
  // The same bytes were accepted locally just above; only where they come from makes the
  // difference.
  const backup::Remote<std::string> remote = backup::ReadRemoteMetadata("bob_j_5.zip", t);
  ASSERT_FALSE(remote.result);
  EXPECT_THAT(remote.result.error().message(), ::testing::HasSubstr("not sealed with this panel's backup key"));
}

// Sidecars are sealed like their archives, so one could be copied beside another archive: the
// metadata shown is only the one that belongs to the archive.
TEST_F(SftpStoreTest, ASidecarCountsOnlyBesideItsOwnArchive) {
  startSshd();
  const std::string alice = R"({"account":{"username":"alice"},"domains":[{"name":"new.test"}]})";
  // Same account, other domain: this stands for a sidecar from an earlier backup, which a check of
  // the account name alone would let through.
  const std::string aliceBefore = R"({"account":{"username":"alice"},"domains":[{"name":"old.test"}]})";
  const std::string bob = R"({"account":{"username":"bob"}})";
  const std::string aliceArchive = zipBytes({{"metadata.json", alice}, {"public_html/index.html", "hi"}});
  const std::string bobArchive = zipBytes({{"metadata.json", bob}});
  struct SidecarCase {
    std::string base;
    std::string archive;
    std::string sidecar;
    std::string error;  // "" when the sidecar is returned
  };
  // Three checks are covered. In alice_n_2 the account fits but old.test differs from the
  // archive's new.test. In alice_n_3 and alice_n_4 the sidecar names bob while the file name says
  // alice, and in the latter even a matching archive does not help. The last two have no readable
  // zip: one is shorter than the 22-byte end record of a zip, the other longer.
  const std::vector<SidecarCase> cases = {
      {"alice_n_1", aliceArchive, alice, ""},
      {"alice_n_2", aliceArchive, aliceBefore, "metadata file does not match its backup"},
      {"alice_n_3", aliceArchive, bob, "metadata file does not belong to its backup: it names the account \"bob\""},
      {"alice_n_4", bobArchive, bob, "metadata file does not belong to its backup: it names the account \"bob\""},
      {"alice_n_5", "not a zip", alice, "the backup's own metadata cannot be read: "},
      {"alice_n_6", std::string(64, 'x'), alice, "the backup's own metadata cannot be read: "},
  };
  backup::SFTPTarget t = target();
  for (const SidecarCase& c : cases) {
    // Archive and sidecar share the base name, which is what pairs them on the server.
    ASSERT_TRUE(backup::UploadToSFTP("2025-03-01/02-00-00",
                                     {localFile(c.base + ".zip.enc", "SEALED:" + c.archive),
                                      localFile(c.base + ".meta.enc", "SEALED:" + c.sidecar)},
                                     t)
                    .result);
    const backup::Remote<std::string> read =
        backup::ReadRemoteMetadata("2025-03-01/02-00-00/" + c.base + ".zip.enc", t);
    if (c.error.empty()) {
      ASSERT_TRUE(read.result) << c.base << ": " << read.result.error().message();
      EXPECT_EQ(*read.result, c.sidecar);
    } else {
      ASSERT_FALSE(read.result) << c.base;
      // Only the start is compared, because the text after "cannot be read: " depends on how the
      // zip fails.
      EXPECT_TRUE(read.result.error().message().starts_with(c.error)) << read.result.error().message();
    }
  }
}

// The server and every process below it (sshd runs each connection in a session of its own).
void signalSshdTree(pid_t root, int signal) {
  std::vector<pid_t> tree = {root};
  // The list grows while it is walked, so children of children are found too. The loop uses an
  // index because push_back may move the elements and would invalidate iterators.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string stat = testing::readText(entry.path() / "stat");
      // The command name stands in parentheses and may itself contain spaces or parentheses, so
      // the last one marks its end. Entries of /proc that are not processes have none and are
      // skipped.
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // Skips the parenthesis and the space after it: "42 (sshd) S 1" leaves "S 1", the state and
      // then the parent.
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      fields >> state >> parent;
      // The name is converted only after the parent matches. Entries such as self describe the
      // test process, whose parent is not in the tree, so std::stoi sees only numbers.
      if (parent == tree[i]) tree.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
  }
  for (pid_t pid : tree) ::kill(pid, signal);
}

TEST_F(SftpStoreTest, StoppedServerFailsTheTransferWithinTheInactivityLimit) {
  startSshd();
  backup::SFTPTarget t = target();
  t.InactivityLimit = std::chrono::seconds(2);
  // 64 MiB, so that the transfer is still running when its temporary file is noticed.
  const std::string big = localFile("alice_j_1.zip", std::string(64 * 1024 * 1024, 'z'));
  backup::Remote<void> uploaded;
  // The thread writes the result, which may be read only after join.
  std::thread upload([&] { uploaded = backup::UploadToSFTP("", {big}, t); });
  // Stopped once the temporary file has started to fill.
  const fs::path folder = home_ / "backups";
  bool started = false;
  // Up to 3000 pauses of 5 ms, about 15 seconds. The folder may not exist at first; with the error
  // code the iterator is then simply empty instead of throwing.
  for (int i = 0; i < 3000 && !started; ++i) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().filename().string().starts_with(".") && fs::file_size(entry.path(), ec) > 0) started = true;
    }
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopped processes keep their connections open but answer nothing, so the client sees silence
  // instead of a closed connection and only the inactivity limit can end the upload.
  signalSshdTree(sshd_->pid(), SIGSTOP);
  upload.join();
  // Resumed before the assertions, since a failed one leaves the test at once and TearDown would
  // then have to end a server that is still stopped.
  signalSshdTree(sshd_->pid(), SIGCONT);
  ASSERT_TRUE(started);
  ASSERT_FALSE(uploaded.result);
  EXPECT_TRUE(uploaded.result.error().message().starts_with("upload failed: ")) << uploaded.result.error().message();
  // The final name appears only after a complete transfer, so a broken upload cannot be mistaken
  // for a backup.
  EXPECT_FALSE(fs::exists(folder / "alice_j_1.zip"));
}

}  // namespace
}  // namespace korvel::system
