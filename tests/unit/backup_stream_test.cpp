/*
 * Checks the chunked, authenticated encryption of backups, from single byte layouts up to whole
 * files and the key that protects them. A stream is a 16-byte header, made of 8 magic bytes and an
 * 8-byte nonce prefix, followed by chunks of a 4-byte big-endian length, the ciphertext and a
 * 16-byte tag. The format tests pass a fixed key, seal with sealWith and open with openWith, which
 * runs both readers and compares them. The key tests work on a temporary data directory, and since
 * a process remembers its key they must make it forget before they can act as a new process.
 */
#include "backup/stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/process.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// A wrong key and altered bytes share this message, because a failed authentication tag cannot
// tell which of the two happened.
const std::string kStreamAuthFailed = "backup authentication failed (wrong backup.key or tampered file)";

// Gives the bytes first, first + 1 and so on. The default 00 to 1f is the same key as
// bytes(range(32)) in the Python tool, so the two must change together; testKey(1) differs from it
// in every byte.
std::array<unsigned char, 32> testKey(unsigned char first = 0) {
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + i);
  return key;
}

std::string hexOf(std::string_view bytes) {
  std::string out;
  // The cast formats each byte as a number from 0 to 255 whatever the sign of char, so every byte
  // gives exactly two digits.
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// Input that is not all one byte, so that swapped or repeated chunks differ.
std::string patternedBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The first term alone repeats every 256 bytes, and a chunk is a multiple of that, so all chunks
  // would be equal. The second term shifts each chunk by 13: chunk 0 starts with byte 0, chunk 1
  // with 13 and chunk 2 with 26.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / kMiB * 13) & 0xff);
  return bytes;
}

// Seals in memory through the public function, which picks its own nonce prefix, so two calls with
// the same input give different streams.
Result<std::string> sealWith(std::span<const unsigned char> key, std::string_view plain) {
  StringReader reader(plain);
  StringWriter writer;
  TRY_VOID(backup::EncryptStreamKey(key, writer, reader));
  return writer.take();
}

// Opens a stream both ways, written out whole and pulled chunk by chunk (as snapshot restores
// read it, each chunk opened in place): the two must agree on the content or on the refusal.
Result<std::string> openWith(std::span<const unsigned char> key, std::string_view sealed) {
  // A failure after some chunks returns the error, and the plaintext written so far is dropped
  // with the writer.
  const Result<std::string> pushed = [&]() -> Result<std::string> {
    StringReader reader(sealed);
    StringWriter writer;
    TRY_VOID(backup::DecryptStreamKey(key, writer, reader));
    return writer.take();
  }();
  const Result<std::string> pulled = [&]() -> Result<std::string> {
    // Creating the reader can fail as well as reading from it. TRY passes on either error, so both
    // are compared with what the other way reported.
    const std::unique_ptr<ByteReader> reader =
        TRY(backup::DecryptStreamReader(key, std::make_unique<StringReader>(sealed)));
    StringWriter writer;
    TRY_VOID(copyStream(writer, *reader));
    return writer.take();
  }();
  const auto outcome = [](const Result<std::string>& r) {
    return r ? std::to_string(r->size()) + " bytes" : r.error().message();
  };
  // The two ways must both succeed with equal bytes or both fail with equal messages. A
  // disagreement becomes an error whose text no test expects, so every caller of openWith detects
  // it without a check of its own.
  if (pushed.has_value() != pulled.has_value() || (pushed && *pushed != *pulled) ||
      (!pushed && pushed.error().message() != pulled.error().message())) {
    return internal("the readers disagree: " + outcome(pushed) + " against " + outcome(pulled));
  }
  return pushed;
}

// Hands out at most a few bytes per call, as a pipe or a slow download does.
class TricklingReader final : public ByteReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit TricklingReader(std::string_view text) : text_(text) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // The smallest of the room in the buffer, the rest of the text and 7. Once the text is used up
    // this is 0, which signals the end of the stream.
    const std::size_t n = std::min({buffer.size(), text_.size(), std::size_t{7}});
    std::copy_n(text_.data(), n, buffer.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
};

// Delivers some bytes, then fails.
class BrokenReader final : public ByteReader {
 public:
  // The first call fills the whole buffer and the second fails, so the error arrives in the middle
  // of a stream and must not be taken for its end.
  Result<std::size_t> read(std::span<char> buffer) override {
    if (given_) return internal("read: connection reset");
    given_ = true;
    std::fill(buffer.begin(), buffer.end(), 'x');
    return buffer.size();
  }

 private:
  bool given_ = false;
};

// Fails on the first byte, as a full disk would, to show that errors of the receiving side are
// reported too.
class RefusingWriter final : public ByteWriter {
 public:
  Result<void> write(std::string_view) override { return internal("write: no space left on device"); }
};

// ---- the format ----

TEST(BackupStream, FixedKeyAndPrefixGiveTheKnownBytes) {
  const std::string header = "4b52564c424b310a0000000000000000";
  // Even empty input has one chunk: length 0 and a bare 16-byte tag. "hello" gives length 5 and 5
  // + 16 = 21 bytes of ciphertext and tag.
  const std::pair<std::string, std::string> vectors[] = {
      {"", header + "00000000" + "0683ec16ecdd9c43a073bd8767955c19"},
      {"hello", header + "00000005" + "66d9d9b2da95c51a025ef3ef2249bab3d4bf5a15cf"},
  };
  const auto key = testKey();
  for (const auto& [plain, expected] : vectors) {
    StringReader reader(plain);
    StringWriter writer;
    // The zero prefix and the start index 0 replace the stream's own prefix, without which the
    // bytes would differ on each run and could not be compared with constants.
    ASSERT_TRUE(backup::encryptStreamForTesting(key, {}, 0, writer, reader));
    EXPECT_EQ(hexOf(writer.text()), expected) << "input \"" << plain << "\"";
    EXPECT_EQ(openWith(key, writer.text()).value(), plain);
  }
}

TEST(BackupStream, EverySizeRoundTripsInWholeChunksAndOneFinalChunk) {
  const auto key = testKey();
  // The sizes lie around the chunk border, where an off-by-one would add or lose a chunk.
  const std::size_t sizes[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 7};
  for (const std::size_t size : sizes) {
    const std::string plain = patternedBytes(size);
    const std::string sealed = sealWith(key, plain).value();
    // Only the final chunk may be short, and exactly 1 MiB is one chunk, not a full one and an empty one.
    const std::size_t chunks = std::max<std::size_t>(1, (size + kMiB - 1) / kMiB);
    // For 1 MiB + 1 byte there are two chunks, so the stream has 16 + 2 * 20 bytes more than its
    // input. Empty input still counts as one chunk and gives 36 bytes.
    EXPECT_EQ(sealed.size(), 16 + chunks * (4 + 16) + size) << "size " << size;
    // Compares first and checks only the outcome, so a failure does not print megabytes of
    // content.
    EXPECT_EQ(openWith(key, sealed).value() == plain, true) << "size " << size;
  }
}

TEST(BackupStream, ShortReadsInEitherDirectionChangeNothing) {
  const auto key = testKey();
  const std::string plain = patternedBytes(kMiB + 100);
  // 1 MiB is no multiple of 7, so a chunk can be filled only by many short reads, the last of them
  // giving 4 bytes. Taking a short read for the end would cut the stream into tiny chunks or lose
  // data.
  TricklingReader trickle(plain);
  StringWriter sealed;
  ASSERT_TRUE(backup::EncryptStreamKey(key, sealed, trickle));
  // Two chunks, as with a reader that fills the buffer at once: the layout depends on the size of
  // the input, not on how it arrives.
  EXPECT_EQ(sealed.text().size(), 16 + 2 * 20 + plain.size());
  TricklingReader trickleBack(sealed.text());
  StringWriter opened;
  ASSERT_TRUE(backup::DecryptStreamKey(key, opened, trickleBack));
  EXPECT_TRUE(opened.text() == plain);
}

// Snapshot restores inflate straight from the opened chunk (lend) and read copies elsewhere; a
// thread that keeps its chunk buffer for the next stream must hand each stream only its own bytes.
TEST(BackupStream, LentAndCopiedBytesAreTheStreamsOwnWithOrWithoutAKeptBuffer) {
  const auto key = testKey();
  // Large streams come before small ones, so a kept buffer still holds old bytes beyond the new
  // content, and a wrong length would bring them to light.
  const std::vector<std::size_t> sizes = {2 * kMiB + 5, 3, kMiB, 0, kMiB + 1, 70000};
  for (const bool keepBuffer : {false, true}) {
    // The reuse object lives through all sizes of this round, so each stream after the first can
    // get the buffer of the one before. Without it the same streams run with no buffer kept.
    std::optional<backup::ChunkBufferReuse> reuse;
    if (keepBuffer) reuse.emplace();
    for (const std::size_t size : sizes) {
      std::string plain = patternedBytes(size);
      // The low byte of the size serves as a mark: 5, 3, 0, 1 and 112 for the non-empty sizes,
      // which are all different.
      if (size > 0) plain[0] = static_cast<char>(size);  // no two streams start alike
      const std::string sealed = sealWith(key, plain).value();
      const std::unique_ptr<ByteReader> reader =
          backup::DecryptStreamReader(key, std::make_unique<StringReader>(sealed)).value();
      ASSERT_TRUE(reader->canLend());
      std::string got;
      std::array<char, 777> copied{};
      // The turns alternate between lending at most 1000 bytes, lending up to a whole chunk and
      // copying at most 777. This shows that both kinds of access advance the same position, and
      // the end may be met in either.
      for (int turn = 0;; ++turn) {
        if (turn % 3 == 2) {
          const std::size_t n = reader->read(copied).value();
          if (n == 0) break;
          got.append(copied.data(), n);
          continue;
        }
        const std::span<const char> lent = reader->lend(turn % 3 == 0 ? 1000 : kMiB).value();
        // An empty span means the end of the stream, just as a read of 0 bytes does.
        if (lent.empty()) break;
        ASSERT_LE(lent.size(), turn % 3 == 0 ? std::size_t{1000} : kMiB);
        // The lent bytes are copied before the next call, since they lie in the reader's chunk
        // buffer, which later chunks use again.
        got.append(lent.data(), lent.size());
      }
      EXPECT_TRUE(got == plain) << "size " << size << (keepBuffer ? ", buffer kept" : "");
      // Asking again after the end must give the end again, neither an error nor old bytes.
      EXPECT_TRUE(reader->lend(10).value().empty()) << "size " << size;
    }
  }
}

TEST(BackupStream, EachStreamHasItsOwnNoncePrefix) {
  const auto key = testKey();
  const std::string first = sealWith(key, "same input").value();
  const std::string second = sealWith(key, "same input").value();
  // Bytes 8 to 15 are the nonce prefix. Chunk indexes start at 0 in each stream, so two streams
  // with one key and one prefix would use the same nonces, which AES-GCM does not tolerate.
  EXPECT_NE(first.substr(8, 8), second.substr(8, 8));
  EXPECT_NE(first, second);
  EXPECT_EQ(openWith(key, first).value(), "same input");
  EXPECT_EQ(openWith(key, second).value(), "same input");
}

TEST(BackupStream, KeysOfAnotherLengthAreRefused) {
  // No key at all and one byte less or more than 32, so a key is neither padded nor cut to length.
  const std::vector<unsigned char> keys[] = {{}, std::vector<unsigned char>(31, 1), std::vector<unsigned char>(33, 1)};
  for (const auto& key : keys) {
    StringReader reader("x");
    StringWriter writer;
    const auto sealed = backup::EncryptStreamKey(key, writer, reader);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "backup key must be 32 bytes");
    // The key is checked before anything is written, so not even a header reaches the output.
    EXPECT_EQ(writer.text(), "");
    // The stream is sound and made with a proper key, so the refusal can only come from the length
    // of the key used to open it.
    const auto opened = openWith(key, sealWith(testKey(), "x").value());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "backup key must be 32 bytes");
  }
}

// Offsets in a stream of three chunks (1 MiB, 1 MiB, 10 bytes).
constexpr std::size_t kChunk0 = 16;
// The length field, the ciphertext and the tag: 1048596 bytes. The second chunk therefore starts
// at 16 + 1048596 = 1048612 and the third at 2097208.
constexpr std::size_t kFullChunk = 4 + kMiB + 16;
constexpr std::size_t kChunk1 = kChunk0 + kFullChunk;
constexpr std::size_t kChunk2 = kChunk1 + kFullChunk;

TEST(BackupStream, TamperedStreamsFailWithTheirReason) {
  const auto key = testKey();
  const std::string plain = patternedBytes(2 * kMiB + 10);
  const std::string sealed = sealWith(key, plain).value();
  // Guards the offsets above. If the layout changed, the changes below would hit other places than
  // their names say.
  ASSERT_EQ(sealed.size(), kChunk2 + 4 + 10 + 16);

  struct Case {
    const char* name;
    std::function<std::string(std::string)> change;
    std::string error;  // empty: opens to the original plaintext
  };
  // Writes the number in big-endian order, as the format stores it, over the length field at the
  // given offset.
  const auto lengthField = [](std::string s, std::size_t at, std::uint32_t n) {
    s[at] = static_cast<char>(n >> 24);
    s[at + 1] = static_cast<char>(n >> 16);
    s[at + 2] = static_cast<char>(n >> 8);
    s[at + 3] = static_cast<char>(n);
    return s;
  };
  // Each case changes a copy of the same sound stream in one way, and the reason must be the exact
  // message. Cuts are reported as truncation even when they fall between two chunks, because the
  // last chunk present is not marked as final.
  const Case cases[] = {
      {"unchanged", [](std::string s) { return s; }, ""},
      {"bytes appended after the final chunk", [](std::string s) { return s + "trailing garbage"; },
       "backup has data after its final chunk"},
      {"one byte appended", [](std::string s) { return s + '\0'; }, "backup has data after its final chunk"},
      {"final chunk repeated", [](std::string s) { return s + s.substr(kChunk2); },
       "backup has data after its final chunk"},
      {"whole stream appended", [](std::string s) { return s + s; }, "backup has data after its final chunk"},
      {"final chunk dropped", [](std::string s) { return s.substr(0, kChunk2); }, "backup is truncated"},
      {"cut inside a chunk", [](std::string s) { return s.substr(0, kChunk1 + 100); }, "backup is truncated"},
      {"cut inside a length field", [](std::string s) { return s.substr(0, kChunk1 + 2); }, "backup is truncated"},
      {"header only", [](std::string s) { return s.substr(0, 16); }, "backup is truncated"},
      {"first two chunks swapped",
       [](std::string s) {
         // Both chunks are whole and of equal length, so only the index in the nonce gives the
         // swap away.
         return s.substr(0, kChunk0) + s.substr(kChunk1, kFullChunk) + s.substr(kChunk0, kFullChunk) +
                s.substr(kChunk2);
       },
       kStreamAuthFailed},
      {"first chunk repeated", [](std::string s) { return s.substr(0, kChunk1) + s.substr(kChunk0); },
       kStreamAuthFailed},
      {"one ciphertext bit flipped",
       [](std::string s) {
         // 500 bytes into the second chunk is well past its 4-byte length field, so the length
         // stays right and the tag has to find the change.
         s[kChunk1 + 500] = static_cast<char>(s[kChunk1 + 500] ^ 1);
         return s;
       },
       kStreamAuthFailed},
      {"nonce prefix changed",
       [](std::string s) {
         // Byte 9 belongs to the nonce prefix. It has no checksum of its own, but it is part of
         // every nonce, so the first chunk already fails.
         s[9] = static_cast<char>(s[9] ^ 0x80);
         return s;
       },
       kStreamAuthFailed},
      {"length above 1 MiB", [&](std::string s) { return lengthField(std::move(s), kChunk0, kMiB + 1); },
       "corrupt backup chunk"},
      {"largest length", [&](std::string s) { return lengthField(std::move(s), kChunk0, 0xffffffffu); },
       "corrupt backup chunk"},
      {"ten bytes", [](std::string s) { return s.substr(0, 10); }, "not an encrypted Korvel backup"},
      {"empty", [](const std::string&) { return std::string(); }, "not an encrypted Korvel backup"},
      {"other magic",
       [](std::string s) {
         // Offset 6 is the digit in the magic, so a stream with another number there is not
         // recognised, even though the rest would open.
         s[6] = '2';
         return s;
       },
       "not an encrypted Korvel backup"},
  };
  for (const Case& c : cases) {
    const auto opened = openWith(key, c.change(sealed));
    if (c.error.empty()) {
      // The assertion stops before the dereference of a failed result.
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
      EXPECT_TRUE(*opened == plain) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().message(), c.error) << c.name;
    }
  }

  // The stream is untouched and only the key differs, with the same message as for altered bytes.
  const auto otherKey = openWith(testKey(1), sealed);
  ASSERT_FALSE(otherKey);
  EXPECT_EQ(otherKey.error().message(), kStreamAuthFailed);
}

TEST(BackupStream, ChunkIndexStopsBeforeItWouldRepeatANonce) {
  const auto key = testKey();
  // The index takes 4 bytes of the nonce, so this is the largest that fits. The tests start there
  // instead of sealing billions of chunks.
  constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
  // A last index that is final is fine; one that would need another chunk after it is not.
  {
    const std::string plain(kMiB, 'a');
    StringReader reader(plain);
    StringWriter writer;
    EXPECT_TRUE(backup::encryptStreamForTesting(key, {}, kLast, writer, reader));
  }
  // One byte over a chunk needs a second index. After the largest value it would wrap to 0 and use
  // a nonce a second time, so sealing has to stop with an error.
  const std::string plain(kMiB + 1, 'a');
  StringReader reader(plain);
  StringWriter writer;
  const auto sealed = backup::encryptStreamForTesting(key, {}, kLast, writer, reader);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), "backup too large");
}

TEST(BackupStream, ReadAndWriteFailuresArePassedOn) {
  const auto key = testKey();
  BrokenReader broken;
  StringWriter writer;
  const auto sealed = backup::EncryptStreamKey(key, writer, broken);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(), "read: connection reset");

  StringReader reader("text");
  RefusingWriter refusing;
  const auto failed = backup::EncryptStreamKey(key, refusing, reader);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write: no space left on device");

  // Opening must report a failed write too, so a sound stream is given to the refusing writer.
  const std::string stream = sealWith(key, "text").value();
  StringReader streamReader(stream);
  const auto notWritten = backup::DecryptStreamKey(key, refusing, streamReader);
  ASSERT_FALSE(notWritten);
  EXPECT_EQ(notWritten.error().message(), "write: no space left on device");
}

// ---- an independent implementation of the format: Python's cryptography package ----

constexpr const char* kPythonStreamTool = R"PY(
import hashlib, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.exceptions import InvalidTag

MAGIC, CHUNK = b"KRVLBK1\n", 1 << 20
aead = AESGCM(bytes(range(32)))

def read_stream(data):
    assert data[:8] == MAGIC
    prefix, pos, index, out = data[8:16], 16, 0, bytearray()
    while True:
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        sealed = data[pos + 4:pos + 4 + n + 16]
        pos += 4 + n + 16
        nonce = prefix + struct.pack(">I", index)
        try:
            out += aead.decrypt(nonce, sealed, b"\x01")
            return bytes(out)
        except InvalidTag:
            out += aead.decrypt(nonce, sealed, b"\x00")
            index += 1

def write_stream(plain):
    prefix = bytes([9] * 8)
    out = bytearray(MAGIC + prefix)
    chunks = [plain[i:i + CHUNK] for i in range(0, len(plain), CHUNK)] or [b""]
    for index, chunk in enumerate(chunks):
        final = b"\x01" if index == len(chunks) - 1 else b"\x00"
        out += struct.pack(">I", len(chunk)) + aead.encrypt(prefix + struct.pack(">I", index), chunk, final)
    return bytes(out)

mode, source, target = sys.argv[1:4]
data = open(source, "rb").read()
if mode == "read":
    print(hashlib.sha256(read_stream(data)).hexdigest())
else:
    open(target, "wb").write(write_stream(data))
)PY";

// Compares the format with a second implementation in both directions. A mistake made alike in
// sealing and opening would pass every round trip and show only here.
class BackupStreamCrossCheck : public ::testing::Test {
 protected:
  // Debian's interpreter, where Debian's python3-cryptography is installed (another python3 may
  // come first on PATH).
  ProcessResult python(const std::string& mode, const fs::path& source, const fs::path& target = {}) {
    Command command;
    command.program = "/usr/bin/python3";
    // With -c the interpreter puts "-c" in argv[0], so the three arguments are argv[1] to argv[3].
    // The target is passed even when it is empty, because the tool unpacks exactly three values.
    command.args = {"-c", kPythonStreamTool, mode, source.string(), target.string()};
    command.timeout = std::chrono::seconds(120);
    return runProcess(command);
  }

  static std::string sha256Hex(const std::string& bytes) {
    Command command;
    command.program = "sha256sum";
    command.stdinData = bytes;
    // Keeps error output apart, so the text starts with the digest. sha256sum prints 64 hex digits
    // followed by a file name, and only the digits are kept.
    command.separateStdout = true;
    return runProcess(command).stdoutText.substr(0, 64);
  }

  testing::TempDir dir_{"korvel-stream-xcheck-"};
};

TEST_F(BackupStreamCrossCheck, PythonReadsOurStreamsAndWeReadItsStreams) {
  const auto key = testKey();
  // Covers an empty stream, a short one, exactly one full chunk and three chunks, so that the
  // final mark and the counting of the index are both tried.
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, kMiB, 2 * kMiB + 3}) {
    const std::string plain = patternedBytes(size);
    const fs::path ours = dir_.path() / fmt::format("ours-{}", size);
    korvel::testing::writeText(ours, sealWith(key, plain).value());
    const ProcessResult read = python("read", ours);
    ASSERT_TRUE(read.ok()) << read.output;
    // The tool prints only a digest, so binary content never passes through its text output.
    EXPECT_EQ(read.output.substr(0, 64), sha256Hex(plain)) << "size " << size;

    const fs::path plainFile = dir_.path() / fmt::format("plain-{}", size);
    const fs::path theirs = dir_.path() / fmt::format("theirs-{}", size);
    korvel::testing::writeText(plainFile, plain);
    const ProcessResult written = python("write", plainFile, theirs);
    ASSERT_TRUE(written.ok()) << written.output;
    // The Python tool uses a prefix of its own, so this also shows that the prefix is read from
    // the header. A failed opening becomes a text that equals none of the inputs and does not
    // throw.
    EXPECT_TRUE(openWith(key, korvel::testing::readText(theirs)).value_or("<failed>") == plain) << "size " << size;
  }
}

// ---- the backup key file ----

class BackupKeyTest : public ::testing::Test {
 protected:
  // The key is remembered for the whole process, so it has to be forgotten once the new directory
  // is set; otherwise a test would get the key of the one before it and never look at its own
  // file.
  void SetUp() override {
    dataDir_ = testing::TempDir("korvel-backupkey-");
    config::setDataDir(dataDir_.string());
    backup::forgetBackupKeyForTesting();
  }
  void TearDown() override { backup::forgetBackupKeyForTesting(); }

  fs::path keyPath() const { return dataDir_.path() / "backup.key"; }
  std::vector<std::string> dataDirNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dataDir_.path())) names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to make comparisons
    // stable.
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string keyText(backup::BackupKeyBytes key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
  }

  // Runs work in a child process and hands back its exit code and what it wrote to the pipe.
  static std::pair<int, std::string> inChild(const std::function<int(int)>& work) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {-1, ""};
    const pid_t pid = ::fork();
    // The child leaves with _exit, so no destructor or exit handler copied from the parent runs
    // there, such as those of the test framework and the temporary folder. It closes the read end,
    // which it does not need.
    if (pid == 0) {
      ::close(pipeFds[0]);
      ::_exit(work(pipeFds[1]));
    }
    ::close(pipeFds[1]);
    // Reading goes on until the pipe ends, which happens only because the parent has closed its
    // own write end. It comes before waitpid, so that a child with much to write cannot block on a
    // full pipe while the parent waits for it.
    std::string out;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, which no successful run returns.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  testing::TempDir dataDir_;
};

TEST_F(BackupKeyTest, MissingKeyIsCreatedOnceWithMode0600) {
  EXPECT_EQ(backup::BackupKeyPath(), keyPath().string());
  const auto key = backup::BackupKey();
  ASSERT_TRUE(key) << key.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file holds the raw key bytes, with no encoding and no line end.
  EXPECT_EQ(korvel::testing::readText(keyPath()), keyText(*key));
  EXPECT_EQ(dataDirNames(), std::vector<std::string>{"backup.key"});  // no temporary file left

  StringReader reader("payload");
  StringWriter sealed;
  ASSERT_TRUE(backup::EncryptStream(sealed, reader));
  backup::forgetBackupKeyForTesting();  // as a new process: the key comes from the file
  StringReader sealedReader(sealed.text());
  StringWriter opened;
  ASSERT_TRUE(backup::DecryptStream(opened, sealedReader));
  EXPECT_EQ(opened.text(), "payload");
  // The key is the same after a reload, so the first call created it and later ones only read it.
  EXPECT_EQ(keyText(backup::BackupKey().value()), korvel::testing::readText(keyPath()));
}

TEST_F(BackupKeyTest, KeyFileOfAnotherLengthIsNeverOverwritten) {
  // An empty file counts as damaged too and not as missing. Replacing a damaged key would make
  // every backup sealed with the former one unreadable for good.
  for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    backup::forgetBackupKeyForTesting();
    const std::string damaged(size, 'k');
    korvel::testing::writeText(keyPath(), damaged);
    const auto key = backup::BackupKey();
    ASSERT_FALSE(key) << "size " << size;
    // A file of the wrong length is not accepted as a key, and creating a new one refuses a name
    // that exists. That is why the message speaks of creation.
    EXPECT_EQ(key.error().message(), "create " + keyPath().string() + ": File exists");
    StringReader reader("x");
    StringWriter writer;
    const auto sealed = backup::EncryptStream(writer, reader);
    ASSERT_FALSE(sealed);
    // Sealing a stream gets its key the same way and passes on the same error.
    EXPECT_EQ(sealed.error().message(), key.error().message());
    EXPECT_EQ(korvel::testing::readText(keyPath()), damaged);
    EXPECT_EQ(dataDirNames(), std::vector<std::string>{"backup.key"});
  }
}

TEST_F(BackupKeyTest, AFailedLoadIsRememberedUntilRestart) {
  korvel::testing::writeText(keyPath(), std::string(31, 'k'));
  const auto first = backup::BackupKey();
  ASSERT_FALSE(first);
  // The file would now be accepted, so a second failure can only come from the remembered result.
  korvel::testing::writeText(keyPath(), std::string(32, 'k'));  // the operator mends the file
  const auto second = backup::BackupKey();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first.error().message());
  backup::forgetBackupKeyForTesting();  // a restart
  EXPECT_EQ(keyText(backup::BackupKey().value()), std::string(32, 'k'));
}

TEST_F(BackupKeyTest, ALinkInPlaceOfTheKeyIsNotFollowed) {
  const fs::path elsewhere = dataDir_.path() / "elsewhere";
  // The target has the right length for a key, so following the link would succeed. Only the
  // refusal of the link itself explains the error.
  korvel::testing::writeText(elsewhere, std::string(32, 'e'));
  fs::create_symlink(elsewhere, keyPath());
  const auto key = backup::BackupKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "create " + keyPath().string() + ": File exists");
}

TEST_F(BackupKeyTest, ProcessesStartingTogetherAgreeOnOneKey) {
  constexpr int kProcesses = 6;
  // A starting gate: the children block reading this pipe until the parent closes the last write
  // end.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcesses; ++i) {
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      ::close(result[0]);
      // The read gives 0 only at the end of the pipe. Each child has closed its inherited write
      // end, or it would keep itself and the others waiting for ever. The exit codes tell the
      // failures apart: 3 for the gate, 2 for no key and 1 for a short write.
      char go = 0;
      if (::read(start[0], &go, 1) != 0) ::_exit(3);  // all go at once when the pipe closes
      const auto key = backup::BackupKey();
      if (!key) ::_exit(2);
      const bool ok = ::write(result[1], key->data(), key->size()) == static_cast<ssize_t>(key->size());
      ::_exit(ok ? 0 : 1);
    }
    ::close(result[1]);
    children.emplace_back(pid, result[0]);
  }
  ::close(start[0]);
  ::close(start[1]);
  // Each child reports the key it was given, and all must equal the file. A process that lost the
  // race must take the winner's key, or its backups could not be opened later.
  for (auto [pid, fd] : children) {
    std::string seen;
    char buf[64];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) seen.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen, korvel::testing::readText(keyPath()));
  }
  // The processes that lost must also have removed their temporary files.
  EXPECT_EQ(dataDirNames(), std::vector<std::string>{"backup.key"});
}

// A write that fails half-way (here: a file-size limit of 10 bytes) leaves no short key behind
// for a later start to trust.
TEST_F(BackupKeyTest, AFailedWriteLeavesNoKeyFile) {
  // Runs in a child because the size limit and the ignored signal stay with a process. With
  // SIGXFSZ ignored, a write past the limit returns an error instead of ending the process.
  const auto [code, message] = inChild([](int out) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 10 bytes are fewer than the 32 of a key, so the write stops part of the way. The limit
    // applies to files, so the message can still go through the pipe.
    const rlimit small{10, 10};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 4;
    const auto key = backup::BackupKey();
    if (key) return 1;
    const std::string text = key.error().message();
    return ::write(out, text.data(), text.size()) >= 0 ? 0 : 5;
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  // Neither the key nor a temporary file remains.
  EXPECT_EQ(dataDirNames(), std::vector<std::string>{});
  // The failure was remembered only in the child, so this process can try afresh.
  EXPECT_TRUE(backup::BackupKey());  // a later start makes a whole one
}

// ---- file encryption ----

TEST_F(BackupKeyTest, EncryptFileWritesAPrivateStreamOfTheFile) {
  const fs::path source = dataDir_.path() / "archive.zip";
  const fs::path target = dataDir_.path() / "archive.zip.enc";
  const std::string plain = patternedBytes(kMiB + 3);
  korvel::testing::writeText(source, plain);
  // The destination exists already with a wider mode, so the test shows that both its content and
  // its mode are replaced.
  korvel::testing::writeText(target, "older content, world readable");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(backup::EncryptFile(source.string(), target.string()));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with the special ones.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string sealed = korvel::testing::readText(target);
  StringReader reader(sealed);
  StringWriter opened;
  ASSERT_TRUE(backup::DecryptStream(opened, reader));
  EXPECT_TRUE(opened.text() == plain);
}

TEST_F(BackupKeyTest, EncryptFileFailuresLeaveNoDestination) {
  const fs::path target = dataDir_.path() / "out.enc";
  const fs::path folder = dataDir_.path() / "a-folder";
  fs::create_directory(folder);
  const fs::path missing = dataDir_.path() / "missing";

  // A missing source is reported without the prefix "encrypt backup: " that the later failures
  // carry, and no destination is left.
  const auto noSource = backup::EncryptFile(missing.string(), target.string());
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().message(), "open " + missing.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(target));

  // Reading a folder fails after the destination was created: it goes again.
  const auto unreadable = backup::EncryptFile(folder.string(), target.string());
  ASSERT_FALSE(unreadable);
  // On Linux a folder can be opened for reading, but the read itself fails, so this error comes
  // from inside the stream.
  EXPECT_EQ(unreadable.error().message(), "encrypt backup: read: Is a directory");
  EXPECT_FALSE(fs::exists(target));

  // A damaged key (as a new process finds it): the stream cannot start, and the error says why.
  backup::forgetBackupKeyForTesting();
  korvel::testing::writeText(dataDir_.path() / "plain", "x");
  korvel::testing::writeText(keyPath(), "short");
  const auto noKey = backup::EncryptFile((dataDir_.path() / "plain").string(), target.string());
  ASSERT_FALSE(noKey);
  // The cause is kept whole behind the prefix, so the message still names the key file.
  EXPECT_EQ(noKey.error().message(), "encrypt backup: create " + keyPath().string() + ": File exists");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(BackupKeyTest, EncryptFileDoesNotWriteThroughALink) {
  const fs::path source = dataDir_.path() / "plain";
  const fs::path victim = dataDir_.path() / "victim";
  const fs::path target = dataDir_.path() / "out.enc";
  korvel::testing::writeText(source, "x");
  korvel::testing::writeText(victim, "keep me");
  // Opening the destination in the ordinary way would follow this link and overwrite the file
  // behind it.
  fs::create_symlink(victim, target);
  const auto result = backup::EncryptFile(source.string(), target.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(korvel::testing::readText(victim), "keep me");
}

}  // namespace
}  // namespace korvel::system
