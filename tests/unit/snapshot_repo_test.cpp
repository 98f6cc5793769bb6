// Opening a snapshot repository and its blob layer, on a local store in a temporary folder.
#include "snapshot/repo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/stream.h"
#include "snapshot/seal.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

// Byte i is first + i*3, so key 1 starts 1, 4, 7. Keys with different first values differ in each
// byte.
std::array<unsigned char, 32> repoTestKey(unsigned char first) {
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(first + i * 3);
  return key;
}

// Text with some repetition and some noise, several backup-stream chunks long when large.
std::string repoTestContent(std::size_t size, unsigned seed) {
  std::string text;
  text.reserve(size);
  // Unsigned arithmetic wraps by definition, so the same size and seed give the same text in each
  // run.
  unsigned state = seed * 2654435761U + 1;
  while (text.size() < size) {
    state = state * 1103515245U + 12345U;
    // About one step in four adds the 29-byte phrase and the others a single byte of noise, so
    // roughly 29 of 32 bytes repeat. The text compresses well but keeps a part that cannot be
    // squeezed out.
    if ((state >> 16) % 4 == 0) {
      text += "<?php echo 'hello world'; ?>\n";
    } else {
      text.push_back(static_cast<char>(state >> 24));
    }
  }
  // The last phrase can run up to 28 bytes past size; this cuts the text to the exact length.
  text.resize(size);
  return text;
}

// A store that passes everything to a local one, except that opening a chosen path fails the
// way a passing network error would.
class RepoFlakyStore final : public snapshot::Store {
 public:
  explicit RepoFlakyStore(std::unique_ptr<snapshot::Store> inner) : inner_(std::move(inner)) {}
  // The path as the store receives it, counted from its root; unset, nothing fails. Exists and
  // List still pass through for the chosen path, so the file looks present while it cannot be
  // opened.
  std::optional<std::string> failOpenOf;
  Result<void> Close() override { return inner_->Close(); }
  bool Exists(std::string_view path) override { return inner_->Exists(path); }
  Result<std::vector<snapshot::StoreEntry>> List(std::string_view folder) override { return inner_->List(folder); }
  Result<std::unique_ptr<ByteReader>> Open(std::string_view path) override {
    if (failOpenOf && path == *failOpenOf) return fail(ErrorKind::Remote, "connection reset by peer");
    return inner_->Open(path);
  }
  Result<std::int64_t> Write(std::string_view path, const snapshot::StoreFill& fill,
                             snapshot::StorePublish publish) override {
    return inner_->Write(path, fill, publish);
  }
  Result<void> Remove(std::string_view path) override { return inner_->Remove(path); }
  Result<void> RemoveAll(std::string_view path) override { return inner_->RemoveAll(path); }
  Result<void> Rename(std::string_view a, std::string_view b) override { return inner_->Rename(a, b); }

 private:
  std::unique_ptr<snapshot::Store> inner_;
};

// Counts the reads made of it.
class RepoCountingReader final : public ByteReader {
 public:
  explicit RepoCountingReader(std::string_view text) : inner_(text) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // Counted before the call, so a read that only finds the end counts too, and 0 means that the
    // source was not touched.
    ++reads;
    return inner_.read(buffer);
  }
  int reads = 0;

 private:
  StringReader inner_;
};

// Holds the store by its own type, so a test can make an open fail between two calls. SetUp
// creates no repository: each test opens one itself and chooses the key, the server and whether it
// may be created.
class SnapshotRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-repo-");
    auto local = snapshot::NewLocalStore(dir_.string());
    ASSERT_TRUE(local);
    store_ = std::make_shared<RepoFlakyStore>(std::move(*local));
  }

  Result<std::unique_ptr<snapshot::Repo>> open(const std::array<unsigned char, 32>& key, bool create,
                                               std::string_view server = "web1-a1b2c3") {
    return snapshot::OpenRepo(store_, key, server, "web1.example.com", create);
  }
  fs::path repoDir(std::string_view server = "web1-a1b2c3") const { return dir_.path() / "korvel-snapshots" / server; }

  // Storing takes two passes, one to work out the id and one to write, and the first uses up its
  // reader. Hence the second reader on the same content.
  std::string putBlob(snapshot::Repo& repo, const std::string& content) {
    StringReader forId(content);
    auto id = repo.BlobID(forId);
    EXPECT_TRUE(id);
    StringReader body(content);
    EXPECT_TRUE(repo.PutBlobKnownID(id->first, body));
    return id->first;
  }

  // TRY returns early with the error, so a failure on opening and one while reading come out the
  // same way. A wrong key, length or id shows only while reading, so the stream is copied to its
  // end.
  Result<std::string> readBlob(snapshot::Repo& repo, const std::string& id,
                               std::optional<std::int64_t> size = std::nullopt) {
    auto reader = TRY(repo.OpenBlob(id, size));
    StringWriter out;
    TRY(copyStream(out, *reader));
    return out.take();
  }

  testing::TempDir dir_;
  std::shared_ptr<RepoFlakyStore> store_;
};

TEST_F(SnapshotRepoTest, CreateThenReopenThenRefuseAnotherKey) {
  const auto key = repoTestKey(1);
  // create is false, so nothing may be written: the second attempt on the next line must still
  // find no repository.
  ASSERT_FALSE(open(key, false));
  EXPECT_EQ(open(key, false).error().message(),
            "no Korvel snapshot repository for server \"web1-a1b2c3\" at this destination");
  auto created = open(key, true);
  ASSERT_TRUE(created) << created.error().message();
  const nlohmann::json info = nlohmann::json::parse(testing::readText(repoDir() / "repo.json"));
  EXPECT_EQ(info.dump(), nlohmann::json::parse(info.dump()).dump());
  std::vector<std::string> members;
  // The object parsed above sorts its members by name; ordered_json shows the order in the file.
  const auto ordered = nlohmann::ordered_json::parse(testing::readText(repoDir() / "repo.json"));
  for (const auto& [name, value] : ordered.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"format", "server", "hostname", "createdAt", "keyCheck"}));
  EXPECT_EQ(info["format"], 1);
  EXPECT_EQ(info["server"], "web1-a1b2c3");
  EXPECT_EQ(info["hostname"], "web1.example.com");
  EXPECT_TRUE(info["createdAt"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(info["keyCheck"].get<std::string>().size(), 64U);

  const auto reopened = open(key, false);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ((*reopened)->Info.KeyCheck, (*created)->Info.KeyCheck);
  const std::string before = testing::readText(repoDir() / "repo.json");
  // The wrong key is refused with create set as well, because create is meant for a missing
  // repository. Replacing the descriptor would lock out the key under which the stored data was
  // sealed.
  for (const bool create : {false, true}) {
    const auto other = open(repoTestKey(2), create);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "this backup repository was encrypted with a different backup key");
  }
  EXPECT_EQ(testing::readText(repoDir() / "repo.json"), before);
}

TEST_F(SnapshotRepoTest, PassingOpenFailureNeverRekeysTheRepository) {
  const auto key = repoTestKey(1);
  ASSERT_TRUE(open(key, true));
  const std::string before = testing::readText(repoDir() / "repo.json");
  store_->failOpenOf = "korvel-snapshots/web1-a1b2c3/repo.json";
  // Another key together with create is the mix that matters: if the failed open were taken for a
  // missing repository, a new repo.json for key 9 would replace the one of key 1.
  const auto opened = open(repoTestKey(9), true);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "open repo.json: connection reset by peer");
  EXPECT_EQ(testing::readText(repoDir() / "repo.json"), before);
  store_->failOpenOf.reset();
  EXPECT_TRUE(open(key, false));
}

// An empty wantError means that the repository opens. Otherwise it is only the beginning of the
// message, because details of the parse failure may follow it.
struct RepoInfoCase {
  std::string name;
  std::string json;  // {KEY} stands for the proof of key 1
  std::string wantError;
};

TEST_F(SnapshotRepoTest, DescriptorFormatsAndDamage) {
  const auto key = repoTestKey(1);
  ASSERT_TRUE(open(key, true));
  const std::string proof = nlohmann::json::parse(testing::readText(repoDir() / "repo.json"))["keyCheck"];
  // 70000 spaces push an otherwise valid object past 64 KiB, which is 65536 bytes.
  const std::string padding(70000, ' ');
  const std::vector<RepoInfoCase> cases = {
      {"format 0", R"({"format":0,"keyCheck":"{KEY}"})", ""},
      {"format 1", R"({"format":1,"keyCheck":"{KEY}"})", ""},
      {"format 2", R"({"format":2,"keyCheck":"{KEY}"})",
       "repository format 2 is newer than this Korvel understands; upgrade Korvel"},
      // A number past the signed range is still a newer format, never one that wraps to below 2.
      {"format past the signed range", R"({"format":18446744073709551615,"keyCheck":"{KEY}"})",
       "repository format 9223372036854775807 is newer than this Korvel understands; upgrade Korvel"},
      {"format not a whole number", R"({"format":1.5,"keyCheck":"{KEY}"})", "repo.json unreadable: "},
      {"format as text", R"({"format":"1","keyCheck":"{KEY}"})", "repo.json unreadable: "},
      {"object past 64 KiB", R"({"format":1,)" + padding + R"("keyCheck":"{KEY}"})", "repo.json unreadable: "},
      {"not JSON", "garbage", "repo.json unreadable: "},
      {"no proof", R"({"format":1})", "this backup repository was encrypted with a different backup key"},
      {"proof of other length", R"({"format":1,"keyCheck":"abc"})",
       "this backup repository was encrypted with a different backup key"},
  };
  for (const RepoInfoCase& c : cases) {
    std::string text = c.json;
    if (const auto at = text.find("{KEY}"); at != std::string::npos) text.replace(at, 5, proof);
    testing::writeText(repoDir() / "repo.json", text);
    // create is set for damaged descriptors too, so the comparison at the end of the loop body
    // also shows that damage does not lead to a fresh descriptor.
    const auto opened = open(key, true);
    if (c.wantError.empty()) {
      EXPECT_TRUE(opened) << c.name << ": " << opened.error().message();
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_TRUE(opened.error().message().starts_with(c.wantError)) << c.name << ": " << opened.error().message();
    }
    EXPECT_EQ(testing::readText(repoDir() / "repo.json"), text) << c.name << ": the descriptor was changed";
  }
  // A creation time past what the clock holds keeps the repository readable, at the clock's end.
  for (const std::string_view created : {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    testing::writeText(repoDir() / "repo.json",
                       R"({"format":1,"createdAt":")" + std::string(created) + R"(","keyCheck":")" + proof + R"("})");
    const auto opened = open(key, false);
    ASSERT_TRUE(opened) << created << ": " << opened.error().message();
    // A signed 64-bit count of nanoseconds ends about 9223372036.85 seconds after 1970, in the
    // year 2262. Both dates lie beyond that and are held at the end, and floor takes off the
    // fraction.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>((*opened)->Info.CreatedAt.time_since_epoch()).count(),
              9'223'372'036)
        << created;
  }
}

TEST_F(SnapshotRepoTest, ServerIdsAreCheckedBeforeTheStoreIsTouched) {
  const auto key = repoTestKey(1);
  // The accepted rows use lower-case letters, digits and dashes, with no dash in front. 63 letters
  // are still taken and 64 are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"web1-a1b2c3", true}, {std::string(63, 'a'), true},  {"0-9", true},  {"Web1", false}, {"-web", false},
      {"", false},           {std::string(64, 'a'), false}, {"a_b", false}, {"a/b", false},
  };
  for (const auto& [id, valid] : cases) {
    EXPECT_EQ(snapshot::ValidServerID(id), valid) << id;
    if (!valid) {
      const auto opened = open(key, true, id);
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().message().starts_with("invalid server id \"")) << opened.error().message();
    }
  }
  // The refused opens had create set, so a check made after the first write would have left this
  // folder behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "korvel-snapshots"));
  // OpenRepo takes keys of other lengths at compile time, so 31 bytes have to be refused at run
  // time.
  const std::array<unsigned char, 31> shortKey{};
  const auto bad = snapshot::OpenRepo(store_, shortKey, "web1", "h", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "backup key must be 32 bytes");
}

TEST_F(SnapshotRepoTest, BlobsRoundTripDeduplicateAndKeepTheirLength) {
  auto repo = open(repoTestKey(1), true);
  ASSERT_TRUE(repo);
  // Covers empty content, one byte, a small file and 3 MiB. The size is also the seed, so the
  // contents do not depend on one another.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{3} << 20}) {
    const std::string content = repoTestContent(size, static_cast<unsigned>(size));
    StringReader forId(content);
    const auto id = (*repo)->BlobID(forId);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->second, static_cast<std::int64_t>(size));
    EXPECT_TRUE(snapshot::validBlobID(id->first));
    EXPECT_FALSE((*repo)->HasBlob(id->first));
    RepoCountingReader first(content);
    const auto stored = (*repo)->PutBlobKnownID(id->first, first);
    ASSERT_TRUE(stored) << stored.error().message();
    // The returned count is the size of the sealed file at the destination, not the length of the
    // content.
    EXPECT_EQ(*stored,
              static_cast<std::int64_t>(fs::file_size(repoDir() / "blobs" / id->first.substr(0, 2) / id->first)));
    RepoCountingReader second(content);
    // A blob that is already there costs nothing: 0 bytes are written and the source is not read.
    // The fallback -1 keeps an error from passing as that 0.
    EXPECT_EQ((*repo)->PutBlobKnownID(id->first, second).value_or(-1), 0);
    EXPECT_EQ(second.reads, 0);
    const auto back = readBlob(**repo, id->first, static_cast<std::int64_t>(size));
    ASSERT_TRUE(back) << back.error().message();
    // Compared as a bool, so a mismatch does not make googletest print megabytes of content.
    EXPECT_EQ(*back == content, true) << "size " << size;
  }
}

TEST_F(SnapshotRepoTest, ContentThatNoLongerMatchesItsIdIsNeverStored) {
  auto repo = open(repoTestKey(1), true);
  ASSERT_TRUE(repo);
  const std::string before = "account A's file as it was hashed";
  StringReader forId(before);
  const auto id = (*repo)->BlobID(forId);
  ASSERT_TRUE(id);
  // Stands for a file that changes between hashing and storing. Without a check of the bytes
  // really read, the new content would sit under the old id, and later files with that id would be
  // taken as stored already.
  StringReader changed("account A's file as it was changed meanwhile");
  const auto stored = (*repo)->PutBlobKnownID(id->first, changed);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().is(std::string(snapshot::kBlobChangedText))) << stored.error().message();
  EXPECT_FALSE((*repo)->HasBlob(id->first));
  // HasBlob can answer from a set in memory, so the folder is looked at as well.
  EXPECT_FALSE(fs::exists(repoDir() / "blobs" / id->first.substr(0, 2) / id->first));
}

TEST_F(SnapshotRepoTest, ReadingChecksContentAgainstIdAndLength) {
  auto repo = open(repoTestKey(1), true);
  ASSERT_TRUE(repo);
  const std::string a = putBlob(**repo, "content of blob a");
  const std::string b = putBlob(**repo, "content of blob b, which is longer");
  // Someone with the key (or a confused tool) put a's sealed file under b's name.
  const fs::path blobs = repoDir() / "blobs";
  // Both files are sealed under the same key, so the swapped one decrypts without error and only
  // the comparison with the id can notice it.
  fs::copy_file(blobs / a.substr(0, 2) / a, blobs / b.substr(0, 2) / b, fs::copy_options::overwrite_existing);

  struct ReadCase {
    std::string name;
    std::string id;
    std::optional<std::int64_t> size;
    std::string wantError;  // empty: reads back
  };
  // Blob a is 17 bytes long: a recorded 16 is exceeded while reading and a recorded 18 is not
  // reached at the end, each with its own message. Without a size only the id is checked. The id
  // made of e is well formed but names nothing stored, while abc already fails on its form.
  const std::vector<ReadCase> cases = {
      {"intact", a, 17, ""},
      {"intact, no size", a, std::nullopt, ""},
      {"wrong length", a, 16, "holds more than the recorded 16 bytes"},
      {"shorter than recorded", a, 18, "holds 17 bytes, not the recorded 18"},
      {"swapped file", b, std::nullopt, "does not match its id"},
      {"malformed id", "abc", std::nullopt, "invalid blob id"},
      {"absent", std::string(64, 'e'), std::nullopt, "blob eeeeeeeeeeee missing from backup: "},
  };
  for (const ReadCase& c : cases) {
    const auto got = readBlob(**repo, c.id, c.size);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, "content of blob a");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().message().find(c.wantError), std::string::npos) << c.name << ": " << got.error().message();
    }
  }
}

TEST_F(SnapshotRepoTest, BlobOfAnotherKeyOpensButFailsOnFirstRead) {
  auto repo = open(repoTestKey(1), true);
  ASSERT_TRUE(repo);
  const std::string id = putBlob(**repo, "sealed under key one");
  // Constructed directly, since OpenRepo would refuse key 7 at the descriptor. Opening a blob does
  // not test the key, so a caller learns of a wrong one only from the first read.
  snapshot::Repo other(store_, repoTestKey(7), "web1-a1b2c3", {});
  auto reader = other.OpenBlob(id);
  ASSERT_TRUE(reader) << reader.error().message();
  std::array<char, 64> buffer{};
  const auto got = (*reader)->read(buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "backup authentication failed (wrong backup.key or tampered file)");
}

TEST_F(SnapshotRepoTest, KnownSetComesFromOneListing) {
  auto repo = open(repoTestKey(1), true);
  ASSERT_TRUE(repo);
  const std::string a = putBlob(**repo, "a");
  // From here on HasBlob answers from the set this listing gathered, without asking the store.
  ASSERT_TRUE((*repo)->LoadKnownBlobs());
  EXPECT_TRUE((*repo)->HasBlob(a));
  // A blob stored behind the repository's back is unknown until the next listing...
  snapshot::Repo twin(store_, repoTestKey(1), "web1-a1b2c3", {});
  const std::string b = putBlob(twin, "b");
  EXPECT_FALSE((*repo)->HasBlob(b));
  // ...while the repository's own uploads join the set.
  const std::string c = putBlob(**repo, "c");
  EXPECT_TRUE((*repo)->HasBlob(c));
  snapshot::GCResult result;
  // No manifest names b, yet it is found afterwards, so a collection given 24 hours spares blobs
  // written just now. The listed set must not outlive it, as it could name blobs that were
  // removed.
  ASSERT_TRUE((*repo)->GC(std::chrono::hours(24), result));
  EXPECT_TRUE((*repo)->HasBlob(b));  // asks the store again
}

TEST_F(SnapshotRepoTest, ConcurrentWritersOfTheSameContentStoreItOnce) {
  auto repo = open(repoTestKey(1), true);
  ASSERT_TRUE(repo);
  // Four tasks store overlapping sets of contents at once, as a parallel capture of accounts that
  // share files would: every call succeeds, and each content ends up stored exactly once.
  std::vector<std::string> contents;
  // Lengths run from 20000 to 42931 in steps of 997, each with its own seed, so the 24 contents
  // have 24 different ids.
  for (unsigned i = 0; i < 24; ++i) contents.push_back(repoTestContent(20000 + i * 997, i));
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (unsigned t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    tasks.emplace_back([&, t] {
      for (std::size_t k = 0; k < contents.size(); ++k) {
        // Each thread goes through the 24 contents, starting 5 further on than the thread before
        // it: thread 3 begins at index 15 and wraps to 0 at k = 9.
        const std::string& content = contents[(k + t * 5) % contents.size()];
        StringReader forId(content);
        const auto id = (*repo)->BlobID(forId);
        StringReader body(content);
        if (!id || !(*repo)->PutBlobKnownID(id->first, body)) ++failures;
      }
    });
  }
  // The threads use contents, repo and failures by reference, so they must end before the counter
  // is read and before those go out of scope.
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(failures.load(), 0);
  // Counts regular files of whatever name, so leftovers of a lost race would show as well as
  // duplicates: 96 stores must leave 24 files.
  std::size_t stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(repoDir() / "blobs")) {
    if (entry.is_regular_file()) ++stored;
  }
  EXPECT_EQ(stored, contents.size());
  for (const std::string& content : contents) {
    StringReader forId(content);
    const auto back = readBlob(**repo, (*repo)->BlobID(forId)->first);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back == content, true);
  }
}

// Gives its text, then fails (or, with no failure set, ends).
class SealFailingReader final : public ByteReader {
 public:
  SealFailingReader(std::string_view text, bool fail) : inner_(text), fail_(fail) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    const std::size_t got = TRY(inner_.read(buffer));
    // A read of 0 marks the end of the text, so the failure comes after everything was handed
    // over. The sealing must not mistake it for a normal end.
    if (got == 0 && fail_) return internal("disk read error");
    return got;
  }

 private:
  StringReader inner_;
  bool fail_;
};

// Takes up to a limit of bytes, then fails.
class SealFailingWriter final : public ByteWriter {
 public:
  explicit SealFailingWriter(std::size_t limit) : limit_(limit) {}
  Result<void> write(std::string_view bytes) override {
    // A write that would pass the limit is refused whole and not counted. SIZE_MAX serves as no
    // limit.
    if (taken_ + bytes.size() > limit_) return internal("no space left on device");
    taken_ += bytes.size();
    return {};
  }

 private:
  std::size_t limit_;
  std::size_t taken_ = 0;
};

TEST(SnapshotSeal, FailuresOfEitherSideEndTheSealingWithTheirError) {
  const auto key = repoTestKey(3);
  struct SealFailureCase {
    std::string name;
    std::size_t size;
    bool sourceFails;
    std::size_t destinationLimit;
    std::string want;  // empty: success
  };
  const std::size_t large = std::size_t{3} << 20;
  // In the 3 MiB text about 3 bytes in 32 are noise, some 290 KB that compression cannot remove. A
  // limit of 100 bytes is therefore hit at once and one of 100 KiB midway.
  const std::vector<SealFailureCase> cases = {
      {"small, intact", 1000, false, SIZE_MAX, ""},
      {"large, intact", large, false, SIZE_MAX, ""},
      {"small, source fails", 1000, true, SIZE_MAX, "disk read error"},
      {"large, source fails at its end", large, true, SIZE_MAX, "disk read error"},
      {"large, destination full at once", large, false, 100, "no space left on device"},
      {"large, destination full midway", large, false, std::size_t{100} << 10, "no space left on device"},
      {"large, both fail", large, true, std::size_t{100} << 10, "disk read error"},
  };
  for (const SealFailureCase& c : cases) {
    const std::string content = repoTestContent(c.size, 11);
    SealFailingReader source(content, c.sourceFails);
    SealFailingWriter destination(c.destinationLimit);
    // Made afresh for each case, because an HMAC gathers what it is fed and would carry one case
    // over into the next.
    auto hash = snapshot::SnapshotHmac::make(key);
    ASSERT_TRUE(hash);
    const Result<void> sealed = snapshot::sealInto(key, destination, source, &*hash);
    if (c.want.empty()) {
      EXPECT_TRUE(sealed) << c.name << ": " << sealed.error().message();
    } else {
      ASSERT_FALSE(sealed) << c.name;
      // Where both fail, whichever side noticed first speaks; each must end the other.
      if (c.sourceFails && c.destinationLimit != SIZE_MAX) continue;
      EXPECT_EQ(sealed.error().message(), c.want) << c.name;
    }
  }
}

// The payload bytes of the stored blocks at the start of a deflate stream, up to the first block
// that is Huffman-coded (whose bits are not walked). The mark a sync flush leaves between pieces,
// an empty fixed-code block and an empty stored block, is stepped over.
std::size_t sealStoredBytes(std::string_view deflate) {
  // The length is spelled out because the mark contains NUL bytes, at which a view of a plain
  // literal would end.
  constexpr std::string_view kSyncMark("\x02\x00\x00\x00\xff\xff", 6);
  std::size_t at = 0;
  std::size_t stored = 0;
  // A stored block opens with five bytes: one for the flags, two for the length and two for its
  // complement, which is not compared here.
  while (at + 5 <= deflate.size()) {
    // Looked for before the header is read: the mark's first byte, 2, has type bits 1 and would
    // end the walk at the first flush.
    if (deflate.substr(at, kSyncMark.size()) == kSyncMark) {
      at += kSyncMark.size();
      continue;
    }
    const auto header = static_cast<unsigned char>(deflate[at]);
    if (((header >> 1) & 3) != 0) break;
    const auto byteAt = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(deflate[i])); };
    // The length is little-endian: the bytes 0x10 0x27 give 16 + 39*256 = 10000.
    const std::size_t length = byteAt(at + 1) | (byteAt(at + 2) << 8);
    stored += length;
    at += 5 + length;
    // Bit 0 marks the last block. What follows is the gzip trailer, which must not be read as
    // another block.
    if ((header & 1) != 0) break;
  }
  return stored;
}

// Content that does not compress stays in stored blocks, which inflate at the speed of a copy;
// text is still compressed.
TEST(SnapshotSeal, IncompressibleContentIsKeptInStoredBlocks) {
  const auto key = repoTestKey(5);
  struct StoredCase {
    std::size_t size;
    bool random;
  };
  // The random sizes lie below, exactly at, just above and far above 256 KiB; the last row is the
  // text.
  const std::vector<StoredCase> cases = {
      {100000, true},
      {std::size_t{256} << 10, true},
      {(std::size_t{256} << 10) + 1000, true},
      {std::size_t{3} << 20, true},
      {std::size_t{1} << 20, false},
  };
  // The fixed seed gives the same bytes in each run, and the rows share one generator, so they do
  // not repeat each other's content.
  std::mt19937_64 random(7);
  for (const StoredCase& c : cases) {
    std::string content(c.size, '\0');
    if (c.random) {
      for (char& byte : content) byte = static_cast<char>(random());
    } else {
      content = repoTestContent(c.size, 3);
    }
    StringReader source(content);
    StringWriter sealed;
    ASSERT_TRUE(snapshot::sealInto(key, sealed, source, nullptr));
    StringWriter gzip;
    StringReader sealedReader(sealed.text());
    // Takes off the encryption alone, which leaves the gzip stream with its blocks open to
    // inspection.
    ASSERT_TRUE(backup::DecryptStreamKey(key, gzip, sealedReader));
    ASSERT_GT(gzip.text().size(), 10U);
    // Skips the gzip header, which is ten bytes long when it has no optional fields.
    const std::size_t stored = sealStoredBytes(std::string_view(gzip.text()).substr(10));
    if (c.random) {
      // The walk stops at the first Huffman-coded block, so the sum reaches the full size only if
      // the whole content lies in stored blocks.
      EXPECT_EQ(stored, c.size) << "random, " << c.size << " bytes";
    } else {
      EXPECT_EQ(stored, 0U) << "text, " << c.size << " bytes";
      EXPECT_LT(gzip.text().size(), c.size / 2);
    }
    // Whatever the blocks, the content comes back.
    auto opened = snapshot::openSealed(key, std::make_unique<StringReader>(sealed.text()));
    ASSERT_TRUE(opened);
    StringWriter back;
    ASSERT_TRUE(copyStream(back, **opened));
    EXPECT_TRUE(back.text() == content) << c.size;
  }
}

TEST(SnapshotRecoveryKey, FiftySevenUrlSafeCharacters) {
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xf8 + i * 37);
  const std::string text = snapshot::FormatRecoveryKey(key);
  // The prefix takes 14 characters and 32 bytes take 43 in base64 without padding: 30 bytes make
  // 40 and the last two make 3.
  EXPECT_EQ(text.size(), 57U);
  EXPECT_TRUE(text.starts_with("korvel-key-v1:"));
  EXPECT_EQ(text.find_first_of("=+/", 14), std::string::npos);
  const std::array<unsigned char, 3> abc = {'a', 'b', 'c'};
  EXPECT_EQ(snapshot::FormatRecoveryKey(abc), "korvel-key-v1:YWJj");
  // The bits split into 62, 63 and 60, written as -, _ and 8, where the ordinary alphabet would
  // give +/8 and a padding sign. Keys of two and three bytes are formatted too, so the length is
  // not checked here.
  const std::array<unsigned char, 2> ff = {0xfb, 0xff};
  EXPECT_EQ(snapshot::FormatRecoveryKey(ff), "korvel-key-v1:-_8");
}

}  // namespace
}  // namespace korvel::system
