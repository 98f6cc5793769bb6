/*
 * Checks the verdict that a known_hosts text or file gives for a host, a port and a key
 * fingerprint. Before each test the fixture has ssh-keygen make two new keys and print their
 * fingerprints, so the expected values come from the tool that defines the format and not from the
 * code under test. The tests then write lines with those keys, in plain or hashed form, and
 * compare the verdicts. Only the first test passes text directly; the other two go through a file
 * on disk.
 */
#include "system/known_hosts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/process.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

// ssh-keygen is the reference: it makes the keys, prints their fingerprints and hashes host names.
ProcessResult knownHostsKeygen(std::vector<std::string> args) {
  Command command;
  command.program = "ssh-keygen";
  command.args = std::move(args);
  // Standard output is kept apart because SetUp cuts the fingerprint out of it, and text from the
  // error stream must not get mixed in.
  command.separateStdout = true;
  command.timeout = std::chrono::seconds(30);
  return runProcess(command);
}

class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-knownhosts-");
    for (const char* name : {"a", "b"}) {
      const std::string path = (dir_.path() / name).string();
      // The empty -N means no passphrase, so ssh-keygen has no reason to stop and ask for one. The
      // empty -C leaves the key without a comment.
      ASSERT_TRUE(knownHostsKeygen({"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path}).ok());
      std::string pub = testing::readText(path + ".pub");
      // The trailing blanks and line end must go, since the tests build lines by putting their own
      // comment or line end right after the key.
      pub = pub.substr(0, pub.find_last_not_of(" \n") + 1);
      const ProcessResult listed = knownHostsKeygen({"-l", "-E", "sha256", "-f", path + ".pub"});
      ASSERT_TRUE(listed.ok()) << listed.output;
      // "256 SHA256:... comment (ED25519)"
      const std::size_t start = listed.stdoutText.find("SHA256:");
      ASSERT_NE(start, std::string::npos) << listed.stdoutText;
      keys_.push_back(pub);
      // The fingerprint runs from "SHA256:" up to the next space and keeps that prefix, which is
      // the form handed to the verdict functions.
      fingerprints_.push_back(listed.stdoutText.substr(start, listed.stdoutText.find(' ', start) - start));
    }
  }

  testing::TempDir dir_;
  std::vector<std::string> keys_;  // "ssh-ed25519 AAAA..." of a and b
  std::vector<std::string> fingerprints_;
};

// Key a is the one usually listed and key b stands for a different key of the same type, so
// Changed can only come from the key itself.
TEST_F(KnownHostsTest, PlainLinesVouchOnlyForTheirHostPortAndKey) {
  const std::string& a = keys_[0];
  const std::string& b = keys_[1];
  const std::string& fa = fingerprints_[0];
  const std::string& fb = fingerprints_[1];
  struct KnownHostsCase {
    std::string name;
    std::string text;
    std::string host;
    int port;
    std::string fingerprint;
    KnownHostVerdict want;
  };
  // Known needs one line that matches both host and key, so a second key for the same host is
  // fine. Changed means that lines match the host but none has this key, and Unknown that no
  // usable line matches the host. A plain name counts for port 22 only, and other ports need the
  // bracketed form. A negated pattern overrules a wildcard on the same line, and a @revoked line
  // overrules a plain line with the same key. Certificate authority lines, comments and broken
  // lines vouch for nothing.
  const std::vector<KnownHostsCase> cases = {
      {"listed", "files.example.com " + a + "\n", "files.example.com", 22, fa, KnownHostVerdict::Known},
      {"another key", "files.example.com " + a + "\n", "files.example.com", 22, fb, KnownHostVerdict::Changed},
      {"one of two keys", "files.example.com " + a + "\nfiles.example.com " + b + "\n", "files.example.com", 22, fb,
       KnownHostVerdict::Known},
      {"another host", "files.example.com " + a + "\n", "other.example.com", 22, fa, KnownHostVerdict::Unknown},
      {"no file text", "", "files.example.com", 22, fa, KnownHostVerdict::Unknown},
      {"bracketed port", "[files.example.com]:2222 " + a + "\n", "files.example.com", 2222, fa,
       KnownHostVerdict::Known},
      {"bracketed port asked on 22", "[files.example.com]:2222 " + a + "\n", "files.example.com", 22, fa,
       KnownHostVerdict::Unknown},
      {"plain name asked on another port", "files.example.com " + a + "\n", "files.example.com", 2222, fa,
       KnownHostVerdict::Unknown},
      {"list and case", "FILES.Example.com,10.0.0.5 " + a + " old key\r\n", "10.0.0.5", 22, fa,
       KnownHostVerdict::Known},
      {"wildcard", "*.example.com,!evil.example.com " + a + "\n", "files.example.com", 22, fa, KnownHostVerdict::Known},
      {"negated", "*.example.com,!evil.example.com " + a + "\n", "evil.example.com", 22, fa, KnownHostVerdict::Unknown},
      {"question mark", "files?.example.com " + a + "\n", "files1.example.com", 22, fa, KnownHostVerdict::Known},
      {"revoked", "files.example.com " + a + "\n@revoked * " + a + "\n", "files.example.com", 22, fa,
       KnownHostVerdict::Revoked},
      {"another key revoked", "files.example.com " + a + "\n@revoked * " + b + "\n", "files.example.com", 22, fa,
       KnownHostVerdict::Known},
      {"certificate authority", "@cert-authority *.example.com " + a + "\n", "files.example.com", 22, fa,
       KnownHostVerdict::Unknown},
      {"comment and broken lines",
       "# files.example.com " + a + "\nfiles.example.com ssh-ed25519 !!!\nfiles.example.com\n", "files.example.com", 22,
       fa, KnownHostVerdict::Unknown},
      {"prefix of a name", "files.example.co " + a + "\n", "files.example.com", 22, fa, KnownHostVerdict::Unknown},
  };
  for (const KnownHostsCase& c : cases) {
    EXPECT_EQ(knownHostsVerdict(c.text, c.host, c.port, c.fingerprint), c.want) << c.name;
  }
}

// A hashed name can't be read back, so the lookup has to hash the name it is asked about with the
// salt of each line and compare the results.
TEST_F(KnownHostsTest, HashedNamesAreMatchedAsSshKeygenHashedThem) {
  const fs::path file = dir_.path() / "known_hosts";
  testing::writeText(file, "files.example.com " + keys_[0] + "\n[files.example.com]:2222 " + keys_[1] + "\n");
  // With -H the file is rewritten in place, so the same path is read afterwards.
  const ProcessResult hashed = knownHostsKeygen({"-H", "-f", file.string()});
  ASSERT_TRUE(hashed.ok()) << hashed.output;
  const std::string text = testing::readText(file);
  // If a name had stayed readable, plain matching would give the right verdicts and the test would
  // prove nothing about hashing.
  ASSERT_EQ(text.find("example"), std::string::npos) << "ssh-keygen left a name in clear: " << text;

  struct KnownHostsHashCase {
    std::string host;
    int port;
    std::string fingerprint;
    KnownHostVerdict want;
  };
  // The port is part of the hashed name, so key b is Known on 2222, Changed on 22 and Unknown on
  // 2200. The mixed-case host matches only if it is put in lower case before it is hashed.
  const std::vector<KnownHostsHashCase> cases = {
      {"files.example.com", 22, fingerprints_[0], KnownHostVerdict::Known},
      {"files.example.com", 2222, fingerprints_[1], KnownHostVerdict::Known},
      {"files.example.com", 22, fingerprints_[1], KnownHostVerdict::Changed},
      {"Files.Example.com", 22, fingerprints_[0], KnownHostVerdict::Known},
      {"other.example.com", 22, fingerprints_[0], KnownHostVerdict::Unknown},
      {"files.example.com", 2200, fingerprints_[1], KnownHostVerdict::Unknown},
  };
  for (const KnownHostsHashCase& c : cases) {
    auto verdict = knownHostsFileVerdict(file.string(), c.host, c.port, c.fingerprint);
    ASSERT_TRUE(verdict) << verdict.error().message();
    EXPECT_EQ(*verdict, c.want) << c.host << ":" << c.port;
  }
}

// A missing file is an ordinary state that knows no hosts, so it gives Unknown. A link or a folder
// in its place is an error instead.
TEST_F(KnownHostsTest, OnlyARegularFileIsRead) {
  const fs::path file = dir_.path() / "known_hosts";
  testing::writeText(file, "files.example.com " + keys_[0] + "\n");
  auto missing = knownHostsFileVerdict((dir_.path() / "none").string(), "files.example.com", 22, fingerprints_[0]);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, KnownHostVerdict::Unknown);
  // The link leads to a file that does list this host and key, so the refusal is due to the link
  // alone.
  fs::create_symlink(file, dir_.path() / "link");
  EXPECT_FALSE(knownHostsFileVerdict((dir_.path() / "link").string(), "files.example.com", 22, fingerprints_[0]));
  EXPECT_FALSE(knownHostsFileVerdict(dir_.string(), "files.example.com", 22, fingerprints_[0]));
}

}  // namespace
}  // namespace korvel::system
