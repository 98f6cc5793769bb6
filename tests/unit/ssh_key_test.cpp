#include "system/ssh_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "config/paths.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/process.h"
#include "system/secretbox.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

ProcessResult sshKeygen(std::vector<std::string> args) {
  Command command;
  command.program = "ssh-keygen";
  command.args = std::move(args);
  command.separateStdout = true;
  command.timeout = std::chrono::seconds(30);
  return runProcess(command);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class PanelSSHKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataDir_ = testing::TempDir("korvel-sshkey-");
    config::setDataDir(dataDir_.string());
  }

  fs::path keyPath() const { return dataDir_.path() / "backup_ssh_ed25519"; }
  std::vector<std::string> dataDirNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dataDir_.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dataDir_;
};

TEST_F(PanelSSHKeyTest, FirstUseMakesAKeyThatOpenSSHReadsAsTheSame) {
  EXPECT_EQ(backupSSHKeyPath(), keyPath().string());
  const auto signer = backupSSHSigner();
  ASSERT_TRUE(signer) << signer.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // OpenSSH refuses a key others can read
  EXPECT_EQ(dataDirNames(), std::vector<std::string>{"backup_ssh_ed25519"});
  EXPECT_EQ(signer->privateKeyText(), korvel::testing::readText(keyPath()));

  const ProcessResult publicLine = sshKeygen({"-y", "-f", keyPath().string()});
  ASSERT_TRUE(publicLine.ok()) << publicLine.output;
  EXPECT_EQ(firstLine(publicLine.stdoutText), signer->authorizedKey() + " korvel-backup");

  const ProcessResult fingerprint = sshKeygen({"-l", "-f", keyPath().string()});
  ASSERT_TRUE(fingerprint.ok()) << fingerprint.output;
  EXPECT_EQ(firstLine(fingerprint.stdoutText), "256 " + signer->fingerprint() + " korvel-backup (ED25519)");

  // Later calls read the same key from the file.
  const auto again = backupSSHSigner();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->publicKeyBlob(), signer->publicKeyBlob());
  EXPECT_EQ(korvel::testing::readText(keyPath()), signer->privateKeyText());
}

TEST_F(PanelSSHKeyTest, PublicLineNamesTheKeyTheUserAndTheHost) {
  const auto line = BackupSSHPublicKey();
  ASSERT_TRUE(line) << line.error().message();
  std::array<char, HOST_NAME_MAX + 1> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  EXPECT_EQ(*line, backupSSHSigner().value().authorizedKey() + " korvel-backup@" + backupSSHHostPart(host.data()));
  EXPECT_EQ(line->find('\n'), std::string::npos);
}

TEST(PanelSSHKeyHost, UnusableHostNamesBecomeServer) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "server"},
      {"web 1", "server"},
      {"web1\n", "server"},
      {"web1.example.com", "web1.example.com"},
      {"localhost", "localhost"},
  };
  for (const auto& [name, part] : cases) EXPECT_EQ(backupSSHHostPart(name), part) << "\"" << name << "\"";
}

TEST_F(PanelSSHKeyTest, AnUnparsableKeyFileIsNeverReplaced) {
  const std::string valid = encodeOpenSSHPrivateKey(std::string(32, '\x05'), "korvel-backup").value();
  const std::string damaged[] = {
      "garbage",
      "",
      "-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n",
      valid.substr(0, valid.size() / 2) + "\n-----END OPENSSH PRIVATE KEY-----\n",
      "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
  };
  for (const std::string& text : damaged) {
    korvel::testing::writeText(keyPath(), text);
    for (int call = 0; call < 2; ++call) {
      const auto signer = backupSSHSigner();
      ASSERT_FALSE(signer) << "\"" << text << "\"";
      EXPECT_TRUE(signer.error().message().starts_with("panel SSH key " + keyPath().string() + ": "))
          << signer.error().message();
      const auto line = BackupSSHPublicKey();
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error().message(), signer.error().message());
    }
    EXPECT_EQ(korvel::testing::readText(keyPath()), text);
    EXPECT_EQ(dataDirNames(), std::vector<std::string>{"backup_ssh_ed25519"});
  }
}

// Changes one byte of the decoded key file and armours it again.
std::string alteredKeyText(const std::string& text, std::size_t offsetFromEnd) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  std::string raw = text::decodeBase64(text.substr(begin.size(), text.size() - begin.size() - end.size())).value();
  raw[raw.size() - offsetFromEnd] = static_cast<char>(raw[raw.size() - offsetFromEnd] ^ 0x40);
  return begin + text::encodeBase64(raw) + "\n" + end;
}

TEST(OpenSSHKeyFormat, DamagedFieldsAreRefused) {
  // The private section is the file's last field: check numbers (8), string "ssh-ed25519" (15),
  // string pk (36), string seed||pk (68), string comment, then padding 1, 2, ... to 8 bytes.
  const std::string comment = "k";
  const std::string valid = encodeOpenSSHPrivateKey(std::string(32, '\x07'), comment).value();
  ASSERT_TRUE(parseOpenSSHPrivateKey(valid));
  const std::size_t padding = (8 - (131 + comment.size()) % 8) % 8;
  ASSERT_GT(padding, 0u);
  const std::size_t commentEnd = padding + 1;
  const std::size_t pkCopyEnd = commentEnd + comment.size() + 4;
  const std::size_t seedEnd = pkCopyEnd + 32;
  const std::pair<std::size_t, std::string> cases[] = {
      {1, "bad padding"},
      {pkCopyEnd, "malformed ed25519 key"},
      {seedEnd, "public and private halves do not match"},
  };
  for (const auto& [offset, why] : cases) {
    const auto parsed = parseOpenSSHPrivateKey(alteredKeyText(valid, offset));
    ASSERT_FALSE(parsed) << "offset " << offset;
    EXPECT_NE(parsed.error().message().find(why), std::string::npos) << parsed.error().message();
  }
  EXPECT_TRUE(parseOpenSSHPrivateKey(alteredKeyText(valid, commentEnd))) << "a changed comment is no damage";
}

TEST_F(PanelSSHKeyTest, KeysMadeByOpenSSHAreReadToo) {
  const ProcessResult made =
      sshKeygen({"-q", "-t", "ed25519", "-N", "", "-C", "someone@else", "-f", keyPath().string()});
  ASSERT_TRUE(made.ok()) << made.output;
  const auto signer = backupSSHSigner();
  ASSERT_TRUE(signer) << signer.error().message();
  const ProcessResult fingerprint = sshKeygen({"-l", "-f", keyPath().string()});
  ASSERT_TRUE(fingerprint.ok());
  EXPECT_EQ(firstLine(fingerprint.stdoutText), "256 " + signer->fingerprint() + " someone@else (ED25519)");

  // A passphrase-protected key cannot be used unattended.
  fs::remove(keyPath());
  ASSERT_TRUE(sshKeygen({"-q", "-t", "ed25519", "-N", "secret", "-f", keyPath().string()}).ok());
  const auto locked = backupSSHSigner();
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().message().find("passphrase"), std::string::npos);
}

TEST_F(PanelSSHKeyTest, SignaturesVerifyUnderThePublicKey) {
  const auto signer = backupSSHSigner().value();
  const std::string data = "session id and login request";
  const std::string blob = signer.sign(data).value();
  // string "ssh-ed25519", string <64 bytes>; the public blob ends with the 32 key bytes.
  ASSERT_EQ(blob.size(), 4 + 11 + 4 + 64u);
  EXPECT_EQ(blob.substr(4, 11), "ssh-ed25519");
  const std::string publicKey = signer.publicKeyBlob().substr(signer.publicKeyBlob().size() - 32);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(blob.data()) + 19, 64,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
}

TEST_F(PanelSSHKeyTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&blobs, i] {
        auto signer = backupSSHSigner();
        blobs[i] = signer ? signer->publicKeyBlob() : "";
      });
    }
  }
  const std::string fromFile = backupSSHSigner().value().publicKeyBlob();
  for (const std::string& blob : blobs) EXPECT_EQ(blob, fromFile);
  EXPECT_EQ(dataDirNames(), std::vector<std::string>{"backup_ssh_ed25519"});
}

// A write that fails half-way (a file-size limit) leaves nothing, so the next call starts again.
TEST_F(PanelSSHKeyTest, AFailedWriteLeavesNoPartialFile) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(4);
    const auto signer = backupSSHSigner();
    ::_exit(!signer && signer.error().message().find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dataDirNames(), std::vector<std::string>{});
  EXPECT_TRUE(backupSSHSigner());
}

}  // namespace
}  // namespace korvel::system
