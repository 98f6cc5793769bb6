/*
 * Drives EncryptSecret and DecryptSecret against a real key file, secret.key in the data
 * directory. The fixture names a fresh directory and drops the key held in memory, so the first
 * seal of a test creates the file and later calls use it. Tests forget the key again whenever the
 * next call has to go back to the file, as a new process would. A sealed value is a prefix plus
 * base64 of nonce, ciphertext and tag, and the tests take it apart or build it by hand to try
 * damaged ones. The last two let threads, then forked processes, race for the first creation.
 */
#include "system/secretbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "config/paths.h"
#include "support/temp_dir.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A failed tag check cannot tell a changed value from another key, so both kinds of failure expect
// this one text.
const std::string kWrongKey = "cannot decrypt stored secret (wrong secret.key?)";

// Takes the length first and reads that many bytes in binary mode, so zero bytes survive.
// file_size throws for a missing path, which fails the test.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(fs::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Each test gets its own data directory, two levels below a fresh temporary folder so that the
// first seal has to create it.
class SecretBoxTest : public ::testing::Test {
 protected:
  // The key stays in memory between calls; without the forget a test would seal under its
  // predecessor's key and never create a file of its own.
  void SetUp() override {
    root_ = testing::TempDir("korvel-secretbox-");
    dataDir_ = root_.path() / "var" / "data";
    config::setDataDir(dataDir_.string());
    forgetSecretKeyForTesting();
  }
  void TearDown() override { forgetSecretKeyForTesting(); }

  fs::path keyPath() const { return dataDir_ / "secret.key"; }

  // A sealed value built from raw bytes, as an attacker or a damaged row could store it.
  static std::string sealedOf(const std::string& bytes) {
    // No key is involved: the prefix and base64 are well formed whatever the bytes are, so a
    // refusal must come from the decoded content.
    return std::string(kSealedPrefix) + text::encodeBase64(bytes);
  }

  testing::TempDir root_;
  fs::path dataDir_;
};

TEST_F(SecretBoxTest, ValuesThatNeedNoKeyPassThroughWithoutCreatingIt) {
  EXPECT_EQ(EncryptSecret("").value(), "");
  EXPECT_EQ(DecryptSecret("").value(), "");
  EXPECT_EQ(DecryptSecret("plain old password").value(), "plain old password");
  // A value that already carries the prefix is not sealed a second time. Its body is not checked
  // either: AAAA decodes to three bytes, too few for a box.
  EXPECT_EQ(EncryptSecret("enc:v1:AAAA").value(), "enc:v1:AAAA");
  // Only the exact prefix marks a sealed value.
  for (const std::string plain : {"enc:v2:AAAA", "ENC:v1:AAAA", "enc:v1", " enc:v1:AAAA"}) {
    EXPECT_EQ(DecryptSecret(plain).value(), plain);
  }
  // Not even the data directory has been made at this point, since SetUp only names it.
  EXPECT_FALSE(fs::exists(keyPath()));
}

TEST_F(SecretBoxTest, SealsWithFreshNonceAndOpensAgain) {
  // The s suffix takes the literal's full length, 20 bytes; built from a plain char pointer the
  // string would end at the zero byte.
  const std::string secret = "s3cret \xff\x00 with bytes"s;
  const std::string first = EncryptSecret(secret).value();
  const std::string second = EncryptSecret(secret).value();
  // Equal secrets must not give equal text, or stored rows would show which of them match.
  EXPECT_NE(first, second);
  ASSERT_TRUE(first.starts_with("enc:v1:"));
  // Skips the 7 characters of the prefix. What remains is a 12-byte nonce, the 20 bytes of the
  // secret and a 16-byte tag, 48 in all.
  EXPECT_EQ(text::decodeBase64(first.substr(7)).value().size(), 12 + secret.size() + 16);
  EXPECT_EQ(DecryptSecret(first).value(), secret);
  EXPECT_EQ(DecryptSecret(second).value(), secret);
  EXPECT_EQ(first.find("s3cret"), std::string::npos);
}

TEST_F(SecretBoxTest, FirstSealCreatesPrivateKeyFileThatLaterLoadsReuse) {
  const std::string sealed = EncryptSecret("token").value();

  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  // The mask 07777 also keeps the set-user-id, set-group-id and sticky bits, so one of those set
  // by mistake would show.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(dataDir_.c_str(), &st), 0);
  // The seal made this directory itself, so its mode is the seal's responsibility as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string key = readFile(keyPath());

  // A new process (here: a forgotten key) reads the same file instead of drawing a new key, and
  // puts a loosened mode back to 0600.
  ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);
  forgetSecretKeyForTesting();
  EXPECT_EQ(DecryptSecret(sealed).value(), "token");
  EXPECT_EQ(readFile(keyPath()), key);
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(dataDir_), fs::directory_iterator()), 1);
}

TEST_F(SecretBoxTest, AlteredOrForeignValuesDoNotOpen) {
  const std::string sealed = EncryptSecret("database password").value();
  // The password has 17 bytes, so the box has 12 + 17 + 16 = 45: the ciphertext starts at index 12
  // and the tag ends at 44.
  const std::string box = text::decodeBase64(sealed.substr(7)).value();
  // Inverts the lowest bit of one byte in a copy; box itself stays intact for the other rows.
  auto flipped = [&](std::size_t at) {
    std::string copy = box;
    copy[at] = static_cast<char>(copy[at] ^ 0x01);
    return sealedOf(copy);
  };
  // Only a box shorter than the nonce is called too short: 5 bytes are, while 12 bytes with no tag
  // at all already count as a failed decryption. Base64 positions are counted after the prefix, so
  // in abc$ the bad character is at 3, and in abc the missing fourth one is at 3 too.
  const struct {
    const char* what;
    std::string stored;
    std::string error;
  } cases[] = {
      {"nonce", flipped(0), kWrongKey},
      {"ciphertext", flipped(12), kWrongKey},
      {"tag", flipped(box.size() - 1), kWrongKey},
      {"truncated tag", sealedOf(box.substr(0, box.size() - 1)), kWrongKey},
      {"five bytes", sealedOf("12345"), "ciphertext too short"},
      {"twenty bytes", sealedOf(std::string(20, 'x')), kWrongKey},
      {"nonce only", sealedOf(std::string(12, 'x')), kWrongKey},
      {"bad base64", "enc:v1:abc$", "illegal base64 data at input byte 3"},
      {"missing fill", "enc:v1:abc", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = DecryptSecret(c.stored);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
  }
}

TEST_F(SecretBoxTest, AnotherKeyCannotOpenOldValues) {
  const std::string sealed = EncryptSecret("token").value();
  std::string other = readFile(keyPath());
  // The file keeps its 32 bytes and loads as a good key; XOR with a nonzero value makes sure that
  // it is a different one.
  other[0] = static_cast<char>(other[0] ^ 0x55);
  writeFile(keyPath(), other);
  // With the old key still in memory the value would open and the changed file would never be
  // read.
  forgetSecretKeyForTesting();
  auto opened = DecryptSecret(sealed);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), kWrongKey);
}

// Whatever stands at secret.key without being a 32-byte regular file stops the box and is left
// exactly as it was: replacing it would lose every value sealed under the real key.
TEST_F(SecretBoxTest, DamagedKeyFileIsAnErrorAndLeftAlone) {
  // A valid key outside the data directory: if the link to it is refused, the link is the reason
  // and not the content.
  const fs::path elsewhere = root_.path() / "elsewhere.key";
  writeFile(elsewhere, std::string(32, 'k'));
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"short", [&] { writeFile(keyPath(), std::string(31, 'a')); }},
      {"long", [&] { writeFile(keyPath(), std::string(33, 'a')); }},
      {"empty", [&] { writeFile(keyPath(), ""); }},
      {"directory", [&] { fs::create_directory(keyPath()); }},
      {"symbolic link", [&] { fs::create_symlink(elsewhere, keyPath()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(dataDir_);
    c.make();
    // symlink_status looks at the link, not its target. Directories and links have no bytes of
    // their own to compare, so only their type is checked later.
    const std::string before = fs::is_regular_file(fs::symlink_status(keyPath())) ? readFile(keyPath()) : "";
    const auto typeBefore = fs::symlink_status(keyPath()).type();
    forgetSecretKeyForTesting();

    auto sealed = EncryptSecret("hunter2-secret");
    ASSERT_FALSE(sealed.has_value());
    // File exists is the text of EEXIST, the error of an exclusive create whose name is already
    // taken.
    EXPECT_EQ(sealed.error().message(), "open " + keyPath().string() + ": File exists");
    EXPECT_EQ(sealed.error().message().find("hunter2"), std::string::npos);
    // Forty bytes exceed nonce and tag (12 + 16), so length is no ground for refusing here.
    EXPECT_FALSE(DecryptSecret(sealedOf(std::string(40, 'x'))).has_value());
    // Plain values still pass.
    EXPECT_EQ(DecryptSecret("plain").value(), "plain");

    EXPECT_EQ(fs::symlink_status(keyPath()).type(), typeBefore);
    if (typeBefore == fs::file_type::regular) {
      EXPECT_EQ(readFile(keyPath()), before);
    }
    // Nothing was written through the symbolic link.
    EXPECT_EQ(readFile(elsewhere), std::string(32, 'k'));
    EXPECT_EQ(std::distance(fs::directory_iterator(dataDir_), fs::directory_iterator()), 1);
    // Removes a file, a directory or the link itself, never the link's target, so elsewhere serves
    // the next case.
    fs::remove_all(keyPath());
  }
  // Once the administrator puts a good key back, the box works without a restart.
  forgetSecretKeyForTesting();
  writeFile(keyPath(), std::string(32, 'g'));
  EXPECT_EQ(DecryptSecret(EncryptSecret("x").value()).value(), "x");
}

TEST_F(SecretBoxTest, ConcurrentFirstUseInOneProcessAgreesOnOneKey) {
  constexpr int kThreads = 8;
  // Sized before the threads start: each one writes its own element, and no reallocation can move
  // them.
  std::vector<std::string> sealed(kThreads);
  {
    // The jthreads join when this block ends, so every element is written before it is read below.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      // A failed seal leaves an empty string, which opens as an empty string and then fails the
      // comparison.
      threads.emplace_back([&sealed, i] { sealed[i] = EncryptSecret("value " + std::to_string(i)).value_or(""); });
    }
  }
  forgetSecretKeyForTesting();  // open with what the file holds, not with what memory holds
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(DecryptSecret(sealed[i]).value_or("<failed>"), "value " + std::to_string(i));
  }
}

// Processes (the service and a command-line run) share no memory: only the exclusive creation of
// the file can make them agree.
TEST_F(SecretBoxTest, ConcurrentFirstUseFromProcessesAgreesOnOneKey) {
  constexpr int kProcesses = 8;
  // A starting gate: nothing is written to it, and the children wait in read until its last write
  // end closes.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcesses; ++i) {
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path; returning would run the rest of the test and
    // the teardown a second time.
    if (pid == 0) {
      ::close(start[1]);
      ::close(result[0]);
      char go = 0;
      // End of file needs every copy of the write end closed, which is why each child closes the
      // one it inherited. Exit codes tell the failures apart: 3 for the gate, 2 for the seal, 1
      // for a short write.
      if (::read(start[0], &go, 1) != 0) ::_exit(3);  // all start together when the pipe closes
      auto sealed = EncryptSecret("child " + std::to_string(i));
      if (!sealed) ::_exit(2);
      // The text for child 0 is 55 bytes (35 sealed bytes make 48 in base64, plus the prefix), so
      // the pipe takes it before the parent reads.
      const bool ok = ::write(result[1], sealed->data(), sealed->size()) == static_cast<ssize_t>(sealed->size());
      ::_exit(ok ? 0 : 1);
    }
    ::close(result[1]);
    // The parent's write end is closed by now, so later children do not inherit it and the read
    // loop ends when this child exits.
    children.emplace_back(pid, result[0]);
  }
  ::close(start[0]);
  ::close(start[1]);

  std::vector<std::string> sealed;
  for (auto [pid, fd] : children) {
    std::string out;
    char buf[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    // Reaped only after its pipe is drained, so a child can never hang on a full pipe while the
    // parent waits for it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    sealed.push_back(out);
  }
  // The parent has sealed nothing, so it holds no key and opens all eight values with what the
  // file contains.
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(DecryptSecret(sealed[i]).value_or("<failed>"), "child " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dataDir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace korvel::system
