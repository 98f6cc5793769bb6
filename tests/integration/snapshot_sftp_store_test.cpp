// The SFTP snapshot store against a real OpenSSH sshd on loopback (with and without the
// posix-rename extension), and a repository written through it read by the independent reader.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/sftp.h"
#include "config/paths.h"
#include "snapshot/repo.h"
#include "support/login_user.h"
#include "support/nginx_server.h"
#include "support/snapshot_check.h"
#include "support/sshd_server.h"
#include "support/text_files.h"
#include "system/process.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;

// Fixture state is a login user, an sshd that lets this user in, and the store under test. The
// store holds sessions to that sshd, so it goes first, then the server, then the user; TearDown
// keeps this order and so does the reverse order of the members. A test calls connect or
// connectPool before put or read, because store_ is null until then.
class SnapshotSftpStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a system user";
    const Result<void> made = login_.make("kvr", "korvel-snapsftp", "Snap-sftp-pass-4R");
    ASSERT_TRUE(made) << made.error().message();
    user_ = login_.name();
    base_ = login_.base();
    home_ = login_.home();
  }
  void TearDown() override {
    store_.reset();
    sshd_.reset();
  }

  // A fresh sshd that lets the user in with its key, and the target of the destination folder.
  void startSshd(const testing::SshdServer::Options& options, backup::SFTPTarget& t) {
    // A store left from an earlier pass still holds sessions to the old sshd, so it is dropped
    // while that server is running. Assigning sshd_ below ends the old server.
    store_.reset();
    auto started = testing::SshdServer::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    sshd_ = std::move(*started);
    ASSERT_TRUE(sshd_->authorize(user_));
    t.Host = "127.0.0.1";
    t.Port = sshd_->port();
    t.User = user_;
    t.KeyFile = sshd_->clientKey().string();
    t.RemotePath = dest().string();
    t.InactivityLimit = std::chrono::seconds(20);
  }

  void connect(const std::string& sftpFlags) {
    testing::SshdServer::Options options;
    options.sftpFlags = sftpFlags;
    backup::SFTPTarget t;
    ASSERT_NO_FATAL_FAILURE(startSshd(options, t));
    // The single-session variant: every request of the store goes through this one SFTP channel.
    backup::Remote<std::unique_ptr<backup::SftpSession>> opened = backup::Open(t);
    ASSERT_TRUE(opened.result) << opened.result.error().message();
    // The store gets only a reference to the SFTP channel, so the closing callback holds a share
    // of the session. Once this function returns, that share is what keeps the reference valid,
    // and the callback's reset lets it go.
    std::shared_ptr<backup::SftpSession> session(std::move(*opened.result));
    store_ = std::shared_ptr<snapshot::Store>(snapshot::NewSFTPStore(
        *session->sftp, [session]() mutable { session.reset(); }, t.Root()));
  }

  // The store over a pool: the first session opened here, more through an opener that counts its
  // calls and can be made to fail.
  void connectPool() {
    backup::SFTPTarget t;
    ASSERT_NO_FATAL_FAILURE(startSshd({}, t));
    backup::Remote<std::unique_ptr<backup::SftpSession>> opened = backup::Open(t);
    ASSERT_TRUE(opened.result) << opened.result.error().message();
    // Kept so that a test can break the first connection from outside without going through the
    // store.
    firstSocket_ = (*opened.result)->connection->socket();
    // Set before the lambda below copies t, so each later session is held to the key the first one
    // saw.
    t.HostKey = opened.fingerprint;
    auto more = [this, t]() -> Result<std::unique_ptr<backup::SftpSession>> {
      // Counts attempts, not successes, so a refused call adds one too. Both this counter and the
      // refusal flag are atomic because the opener may run on the writer threads of putAll.
      ++opened_;
      if (refuseMore_) return fail(ErrorKind::Remote, "ssh connection failed: refused for the test");
      backup::Remote<std::unique_ptr<backup::SftpSession>> next = backup::Open(t);
      if (!next.result) return std::unexpected(next.result.error());
      return std::move(*next.result);
    };
    // The limit of 4 includes the session passed in, which leaves at most three for the opener.
    // The opener captures this, so the store must not outlive the fixture.
    store_ = std::shared_ptr<snapshot::Store>(snapshot::NewSFTPStore(std::move(*opened.result), more, 4, t.Root()));
  }
  // Puts every content under "w/<i>" from as many threads at once; the failures by index.
  std::vector<std::string> putAll(const std::vector<std::string>& contents) {
    // Sized before the threads start and not resized after, so each thread writes its own slot
    // without a lock. An empty string means that the write succeeded.
    std::vector<std::string> failures(contents.size());
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      writers.emplace_back([&, i] {
        auto written = put("w/" + std::to_string(i), contents[i]);
        if (!written) failures[i] = written.error().message();
      });
    }
    for (std::thread& t : writers) t.join();
    return failures;
  }

  Result<std::int64_t> put(std::string_view path, const std::string& text) {
    StringReader reader(text);
    return store_->Put(path, reader);
  }
  // Returns the content, or the error text in angle brackets, so a failed read shows its reason in
  // the comparison that fails.
  std::string read(std::string_view path) {
    auto file = store_->Open(path);
    if (!file) return "<" + file.error().message() + ">";
    StringWriter out;
    if (auto copied = copyStream(out, **file); !copied) return "<" + copied.error().message() + ">";
    return out.take();
  }
  fs::path dest() const { return home_ / "dest"; }

  testing::LoginUser login_;  // removed last, after the servers that use it
  std::string user_;
  fs::path base_, home_;
  std::unique_ptr<testing::SshdServer> sshd_;
  std::shared_ptr<snapshot::Store> store_;
  int firstSocket_ = -1;
  std::atomic<int> opened_ = 0;
  std::atomic<bool> refuseMore_ = false;
};

TEST_F(SnapshotSftpStoreTest, PutListOpenRemoveWithAndWithoutPosixRename) {
  // The second pass makes the server deny the rename extension, so replacing an existing file has
  // to work by another way there.
  for (const std::string flags : {"", "-P posix-rename@openssh.com"}) {
    SCOPED_TRACE("internal-sftp " + flags);
    ASSERT_NO_FATAL_FAILURE(connect(flags));
    std::string big(5 * 1024 * 1024 + 3, '\0');
    // The length is no multiple of a round block size, so the last piece is short. The product
    // repeats every 256 bytes, the shifted part changes every 2048 and the whole pattern repeats
    // only after 512 KiB, so nearby blocks that trade places are noticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 11));
    // The fallback of -1 can't equal a length, so a failed Put fails the comparison too.
    ASSERT_EQ(put("d/b", "old").value_or(-1), 3);
    ASSERT_EQ(put("d/b", big).value_or(-1), static_cast<std::int64_t>(big.size()));  // replaced whole
    // Extra slashes are dropped: this is the same file as "d/a", which the reads below use.
    ASSERT_TRUE(put("/d//a/", "first"));
    // Named like an unfinished upload. The listing below must leave it out, yet it has to stay on
    // disk.
    testing::writeText(dest() / "d" / "c.part-0123456789ab", "interrupted");
    EXPECT_EQ(read("d/b") == big, true);
    EXPECT_EQ(read("d/a"), "first");

    // With NoReplace an existing name is an error of its own kind, and the old content stays.
    const auto kept = store_->Write(
        "d/a", [](ByteWriter& out) { return out.write("second"); }, snapshot::StorePublish::NoReplace);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(snapshot::isStoreExists(kept.error())) << kept.error().message();
    EXPECT_EQ(read("d/a"), "first");

    // Two entries, sorted by name: the planted part file isn't among them.
    const auto listed = store_->List("d");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].Name, "a");
    EXPECT_EQ((*listed)[1].Name, "b");
    EXPECT_EQ((*listed)[1].Size, static_cast<std::int64_t>(big.size()));
    EXPECT_GT((*listed)[1].ModTime.time_since_epoch().count(), 0);
    const auto root = store_->List("");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 1U);
    EXPECT_TRUE((*root)[0].Dir);
    // A missing folder lists as empty and is no error. The fallback holds one entry, so a failed
    // List would not pass as empty.
    EXPECT_TRUE(store_->List("no/such").value_or(std::vector<snapshot::StoreEntry>{snapshot::StoreEntry{}}).empty());

    EXPECT_TRUE(store_->Exists("d/a"));
    EXPECT_FALSE(store_->Exists("d/zz"));
    // A path that climbs out of the destination is answered with false, although that file exists
    // on the host.
    EXPECT_FALSE(store_->Exists("../etc/passwd"));
    // Removing a file that isn't there counts as success.
    EXPECT_TRUE(store_->Remove("d/zz"));
    // The folders e and e/f don't exist yet, so Rename has to create the parents of its target.
    ASSERT_TRUE(store_->Rename("d/a", "e/f/a"));
    EXPECT_EQ(read("e/f/a"), "first");
    ASSERT_TRUE(store_->RemoveAll("e"));
    EXPECT_FALSE(fs::exists(dest() / "e"));
    // Looks at the disk itself, since List hides part files: no write above, the refused one
    // included, may leave a temporary file.
    for (const auto& entry : fs::directory_iterator(dest() / "d")) {
      EXPECT_TRUE(entry.path().filename() == "b" || entry.path().filename() == "c.part-0123456789ab") << entry.path();
    }
    // The next pass starts from an empty destination and a new store, which remembers no folders.
    fs::remove_all(dest());
  }
}

TEST_F(SnapshotSftpStoreTest, KnownFoldersAreNotCreatedAgainUntilRemoveAll) {
  ASSERT_NO_FATAL_FAILURE(connect(""));
  ASSERT_TRUE(put("x/one", "1"));
  // Taken away behind the store's back: the store still counts the folder as there.
  fs::remove_all(dest() / "x");
  // The store skips creating x because it remembers it, so the failure comes from creating the
  // file, as the message prefix shows.
  const auto second = put("x/two", "2");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message().starts_with("create remote file: ")) << second.error().message();
  // RemoveAll succeeds although the folder is gone already, and it makes the store forget x, so
  // the next Put creates it again.
  ASSERT_TRUE(store_->RemoveAll("x"));
  ASSERT_TRUE(put("x/two", "2"));
  EXPECT_EQ(read("x/two"), "2");
}

TEST_F(SnapshotSftpStoreTest, ParallelReadersShareTheConnection) {
  ASSERT_NO_FATAL_FAILURE(connect(""));
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) {
    // Each file has its own length and its own multiplier, so bytes delivered to the wrong reader
    // show up as a mismatch.
    std::string content(2 * 1024 * 1024 + static_cast<std::size_t>(i) * 4099, '\0');
    for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((j * (i + 3)) ^ (j >> 13));
    ASSERT_TRUE(put("p/" + std::to_string(i), content));
    contents.push_back(std::move(content));
  }
  // Four readers in turn on one SFTP channel, with listings and status requests in between: each
  // must get its own file's bytes, in order.
  std::vector<std::string> got(contents.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    readers.emplace_back([&, i] { got[i] = read("p/" + std::to_string(i)); });
  }
  std::thread other([&] {
    for (int k = 0; k < 20; ++k) {
      EXPECT_TRUE(store_->Exists("p/0"));
      // A failed listing falls back to an empty one, which gives 0 instead of 4.
      EXPECT_EQ(store_->List("p").value_or(std::vector<snapshot::StoreEntry>{}).size(), 4U);
    }
  });
  for (std::thread& t : readers) t.join();
  other.join();
  for (std::size_t i = 0; i < contents.size(); ++i)
    EXPECT_EQ(got[i] == contents[i], true) << i << ": " << got[i].substr(0, 80);
}

// Blobs written at once spread over at most four sessions and all arrive whole; when more
// sessions cannot be had, the writes share the first.
TEST_F(SnapshotSftpStoreTest, WritesAtOnceUseAPoolOfSessions) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "more sessions refused" : "more sessions allowed");
    ASSERT_NO_FATAL_FAILURE(connectPool());
    // Can be set after connectPool because the first session doesn't come from the opener.
    refuseMore_ = refuse;
    std::vector<std::string> contents;
    // Twelve writers against at most four sessions, so some writes have to wait for a session or
    // share one.
    for (int i = 0; i < 12; ++i) {
      std::string content(700000 + static_cast<std::size_t>(i) * 977, '\0');
      for (std::size_t j = 0; j < content.size(); ++j) content[j] = static_cast<char>((j * (i + 5)) ^ (j >> 9));
      contents.push_back(std::move(content));
    }
    const std::vector<std::string> failures = putAll(contents);
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(failures[i], "") << i;
      EXPECT_EQ(read("w/" + std::to_string(i)) == contents[i], true) << i;
    }
    // The pool never holds more than four; after a refusal it stops asking.
    EXPECT_LE(opened_.load(), refuse ? 1 : 3);
    // The files are still on disk when Exists is asked next, so its false comes from the closed
    // store and not from a missing file.
    ASSERT_TRUE(store_->Close());
    EXPECT_FALSE(store_->Exists("w/0")) << "a closed store answers nothing";
    fs::remove_all(dest());
    // The counter belongs to the fixture and would carry over into the next pass, where the limit
    // is 1.
    opened_ = 0;
  }
}

// A session whose connection breaks fails the request it carries, is closed, and the next
// request gets a new session.
TEST_F(SnapshotSftpStoreTest, ABrokenSessionFailsItsOwnRequestOnly) {
  ASSERT_NO_FATAL_FAILURE(connectPool());
  // Writes made one after another need only the first session, so the opener hasn't been called
  // yet.
  ASSERT_TRUE(put("a/before", "1"));
  // Shutdown kills the connection but leaves the descriptor with its session. Closing it here
  // would free the number for reuse while the session still holds it.
  ASSERT_EQ(::shutdown(firstSocket_, SHUT_RDWR), 0);
  // The broken request is reported to the caller and not repeated on a new session, so the opener
  // count stays at 0.
  const auto broken = put("a/during", "2");
  ASSERT_FALSE(broken);
  EXPECT_EQ(opened_.load(), 0);
  ASSERT_TRUE(put("a/after", "3")) << "a new session carries the next request";
  EXPECT_EQ(opened_.load(), 1);
  EXPECT_EQ(read("a/before"), "1");
  EXPECT_EQ(read("a/after"), "3");
  // The failed write left nothing under its final name.
  EXPECT_FALSE(store_->Exists("a/during"));
}

TEST_F(SnapshotSftpStoreTest, RepositoryOverSftpReadsBackAndPassesTheIndependentReader) {
  ASSERT_NO_FATAL_FAILURE(connect("-P posix-rename@openssh.com"));
  std::array<unsigned char, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 5 + 1);
  auto repo = snapshot::OpenRepo(store_, key, "web1", "web1.example.com", true);
  ASSERT_TRUE(repo) << repo.error().message();
  snapshot::Manifest m;
  m.Kind = "server";
  m.ID = "20261201T030000Z";
  m.Server = "web1";
  m.Status = "complete";
  // An empty blob, a small one and one of 3 MiB; the empty one is stored and counted like the
  // others.
  for (const std::size_t size : {std::size_t{0}, std::size_t{70000}, std::size_t{3} << 20}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7) % 251);
    // BlobID reads its reader to the end, so the upload below needs a new one. The pair holds the
    // blob's id and its size, and OpenBlob takes both.
    StringReader forId(content);
    const auto id = (*repo)->BlobID(forId);
    ASSERT_TRUE(id);
    StringReader body(content);
    ASSERT_TRUE((*repo)->PutBlobKnownID(id->first, body));
    m.Nodes.push_back({"f" + std::to_string(size), "f", 0644, id->second, 1, id->first, ""});
    auto back = (*repo)->OpenBlob(id->first, id->second);
    ASSERT_TRUE(back);
    StringWriter out;
    ASSERT_TRUE(copyStream(out, **back));
    EXPECT_EQ(out.text() == content, true) << size;
  }
  // Saved after its blobs. It is what makes GC keep them further down.
  ASSERT_TRUE((*repo)->SaveManifest(m));
  // A second repository object on the same store, so the manifest is loaded by an object that did
  // not save it.
  auto reopened = snapshot::OpenRepo(store_, key, "web1", "other", false);
  ASSERT_TRUE(reopened) << reopened.error().message();
  const auto loaded = (*reopened)->LoadManifest("server", "", m.ID);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Nodes.size(), 3U);
  // Uploads killed before they finished: the stale one goes, a fresh one may still be written.
  const std::string& first = m.Nodes[0].Blob;
  // Blobs lie in folders named by the first two characters of their id.
  const fs::path blobFolder = dest() / "korvel-snapshots" / "web1" / "blobs" / first.substr(0, 2);
  const fs::path stale = blobFolder / (first + ".part-0123456789ab");
  const fs::path fresh = blobFolder / (first + ".part-ba9876543210");
  testing::writeText(stale, "killed");
  testing::writeText(fresh, "going on");
  // The age limit passed to GC is 24 hours: the stale file, dated back 48 hours, is past it, while
  // the one just written is not.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(48));
  snapshot::GCResult result;
  ASSERT_TRUE((*reopened)->GC(std::chrono::hours(24), result));
  EXPECT_EQ(result.BlobsKept, 3);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  // Only finished blobs are left for the reader below, which works on the folder on disk and not
  // through the store.
  fs::remove(fresh);
  const auto checked = testing::checkSnapshotRepository(dest() / "korvel-snapshots" / "web1", key);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(*checked, "ok 3 blobs 1 manifests");
}

}  // namespace
}  // namespace korvel::system
