// The file manager through the real executable in the development form: account resolution,
// the quota gate, path confinement and each operation's answers and effects on disk.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "support/api_client.h"
#include "support/http_client.h"
#include "support/panel.h"
#include "support/panel_db.h"
#include "support/text_files.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ApiClient;
using testing::errorOf;
using testing::HttpReply;
using testing::jsonOf;
using testing::PanelProcess;

// The fixture stores only a hash of this in the user row and logs in with the plain text, so both
// must come from the same constant.
constexpr const char* kFilesClientPassword = "files-client-pass";
// The bare refusal for a path that climbs above the home. Rename and copy put "Source path: " or
// "Destination path: " in front of it, so tests build those expectations by concatenation.
const std::string kFmOutside = "access denied: path outside home directory";

// Binary mode keeps every byte as stored. A file that cannot be opened reads as an empty string,
// so an expected "" proves the content only together with another check that the file exists.
std::string fmReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes missing parent folders and truncates an existing file. The temporary stream closes at the
// end of the statement, so the bytes are written out before the next request reaches the panel.
void fmWriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds a two-part form: the target folder as "path", then the file. The caller must repeat the
// same boundary in the Content-Type header, and the boundary must not occur in the bytes. The name
// goes in unescaped, so it must hold no quote. The bytes are a std::string, so embedded zero bytes
// survive.
std::string fmMultipartBody(const std::string& boundary, const std::string& folder, const std::string& name,
                            const std::string& bytes) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + folder + "\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

// Gives each test its own panel process, database, account home and two logged-in clients, so a
// test may change quotas, modes or files without affecting another. Tests act over HTTP and then
// compare the reply with what is on disk under home_.
class FilesApiTest : public ::testing::Test {
 protected:
  // Past a 10 MB quota, in the account's row and in the home that the panel measures a few
  // seconds after its start, so the measurement cannot bring it back under the quota mid-test.
  void fillPastQuota() {
    // Neither UPDATE here has a WHERE clause, so both change every row of their tables; the
    // fixture itself adds the single account acc1.
    ASSERT_TRUE(db_->exec("UPDATE packages SET disk_quota_mb = 10"));
    // 11 << 20 is 11,534,336 bytes, one mebibyte above the 10 set in the package and equal to the
    // 11 written to the account's row.
    testing::writeText(home_ / "filler.bin", std::string(std::size_t{11} << 20, 'x'));
    ASSERT_TRUE(db_->exec("UPDATE accounts SET disk_used_mb = 11, home_path = ?", home_.string()));
  }

  // The order matters: the process must run before its database is opened and its port is known,
  // and the user row must exist before the login. A fatal failure here keeps the test body from
  // running on null members.
  void SetUp() override {
    PanelProcess::Options options;
    options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
    // Sets the body cap that the cap test counts on: 4 MiB, or 4,194,304 bytes.
    options.env.emplace_back("TERVANE_MAX_UPLOAD_MB", "4");
    panel_ = std::make_unique<PanelProcess>(options);
    db_ = testing::openPanelDb(*panel_);
    ASSERT_TRUE(db_);
    testing::addAccount(*db_, "acc1", "active");
    testing::addUser(*db_, "u-acc1", "client1", "client", auth::HashPassword(kFilesClientPassword).value(), "acc1");
    // Tests look straight into this folder to check what a request did. It is created by hand
    // because the account is added as a bare database row.
    home_ = panel_->dir() / "data" / "home" / "acc1";
    fs::create_directories(home_);
    client_ = std::make_unique<ApiClient>(panel_->port());
    ASSERT_EQ(client_->login("client1", kFilesClientPassword).status, 200);
    // The administrator gets a separate client, so its session cookies never mix with those of
    // client1.
    admin_ = std::make_unique<ApiClient>(testing::loginAdmin(*panel_));
  }

  // Keeps the order of the reply, so callers check the sorting as well as the set of names. The
  // query is the raw suffix, including its question mark. EXPECT is used because a fatal assertion
  // cannot return from a function with a result.
  std::vector<std::string> names(const std::string& query) {
    HttpReply reply = client_->get("/api/files" + query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> out;
    for (const auto& item : jsonOf(reply)) out.push_back(item["name"].get<std::string>());
    return out;
  }

  // A request head as the logged-in client sends it, ended by the blank line.
  std::string fmHead(const std::string& path, const std::string& contentType, const std::string& extra,
                     const std::string& method = "POST") {
    // Joins the session cookies into one header value, for example "a=1; b=2"; the separator is
    // left out before the first.
    std::string cookies;
    for (const auto& [name, value] : client_->cookies()) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
    // Each header line in extra must bring its own line ending, because only the blank line is
    // added after it. With an empty extra the head ends right after Content-Type.
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: korvel\r\nCookie: " + cookies +
           "\r\nContent-Type: " + contentType + "\r\n" + extra + "\r\n";
  }
  // Sends no byte of the announced body, so a reply can arrive only if the panel decides from the
  // head alone. A failed send gives a default reply, which then fails the caller's status check.
  HttpReply fmSendHeadOnly(const std::string& path, const std::string& contentType, const std::string& extra) {
    testing::RawConnection connection(panel_->port());
    if (!connection.send(fmHead(path, contentType, extra))) return {};
    return connection.readReply();
  }

  // Members are destroyed in reverse order, so being declared first keeps the process alive until
  // the clients and the database handle are gone.
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<database::DB> db_;
  fs::path home_;
  std::unique_ptr<ApiClient> client_;
  std::unique_ptr<ApiClient> admin_;
};

TEST_F(FilesApiTest, HomeIsAddressedByEmptyDotAndSlashAndListsFoldersFirst) {
  fmWriteText(home_ / "B", "b");
  fmWriteText(home_ / "a", "a");
  fs::create_directories(home_ / "z");
  fs::create_directories(home_ / "empty");
  // In the last query "a" is a regular file, and the file system itself would refuse to step
  // through it. A successful listing therefore needs the path to be shortened as text before the
  // disk is touched.
  for (const std::string query : {"", "?path=", "?path=.", "?path=/", "?path=a/../"}) {
    SCOPED_TRACE(query);
    // Folders come first, then files, each group sorted without regard to case: by plain byte
    // order "B" would stand before "a".
    EXPECT_EQ(names(query), (std::vector<std::string>{"empty", "z", "a", "B"}));
  }
  HttpReply empty = client_->get("/api/files?path=empty");
  // An empty folder must give an empty array, not null, so a caller can loop over it without a
  // special case.
  EXPECT_EQ(empty.body, "[]");
  // "z/.." is the home again, and index 2 in the order empty, z, a, B is the one-byte file "a".
  nlohmann::json item = jsonOf(client_->get("/api/files?path=z/.."))[2];
  EXPECT_EQ(item["size"], 1);
  EXPECT_EQ(item["isDir"], false);
  EXPECT_THAT(item["modTime"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T.*"));
}

// A file's times are whatever its owner set (touch -d), also past what a nanosecond clock holds;
// midday UTC keeps the same date in every zone the panel may run in.
TEST_F(FilesApiTest, ModificationTimesKeepTheDateTheOwnerSet) {
  // The time to set, as seconds and nanoseconds, with the date and the fraction of a second
  // expected back. An empty fraction means that no decimal point may appear.
  struct Case {
    std::string name;
    timespec at;
    std::string datePrefix;
    std::string fraction;
  };
  // A signed 64-bit count of nanoseconds ends at about 9,223,372,036 seconds, in the year 2262.
  // The two rows at 13,583,851,200 seconds lie beyond that, so a conversion through such a count
  // would give a wrong date. The fractions lose their trailing zeros: 250,000,000 ns reads as .25.
  const std::vector<Case> cases = {
      {"now.txt", {1718452800, 250000000}, "2024-06-15T", ".25"},
      {"far.txt", {13583851200, 500000000}, "2400-06-15T", ".5"},
      {"whole.txt", {13583851200, 0}, "2400-06-15T", ""},
  };
  for (const Case& c : cases) {
    fmWriteText(home_ / c.name, "x");
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const std::array<timespec, 2> times{c.at, c.at};
    ASSERT_EQ(::utimensat(AT_FDCWD, (home_ / c.name).c_str(), times.data(), 0), 0) << c.name;
  }
  const nlohmann::json listed = jsonOf(client_->get("/api/files"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty if the file is not listed, which makes the prefix check below fail instead of
    // passing unnoticed.
    std::string modTime;
    for (const auto& item : listed) {
      if (item["name"] == c.name) modTime = item["modTime"].get<std::string>();
    }
    EXPECT_TRUE(modTime.starts_with(c.datePrefix)) << modTime;
    // The seconds are fixed at 00, but hours and minutes are left open because the panel's zone
    // may be offset by a part of an hour. The zone is either Z or a signed offset.
    EXPECT_THAT(modTime, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:00" + c.fraction +
                                                 "(Z|[+-][0-9]{2}:[0-9]{2})"));
  }
}

TEST_F(FilesApiTest, PathsLeavingTheHomeAreRefused) {
  struct Case {
    std::string method, path, body;
    std::string error;
  };
  // "a/../../x" goes down one level and up two, so it ends beside the home although it starts
  // inside. The rename row names a source that does not exist, yet the answer is about the
  // destination: confinement is checked before existence.
  const Case cases[] = {
      {"GET", "/api/files?path=../x", "", kFmOutside},
      {"GET", "/api/files/content?path=a/../../x", "", kFmOutside},
      {"DELETE", "/api/files?path=../acc2", "", kFmOutside},
      {"POST", "/api/files/save", R"({"path":"../x","content":"x"})", kFmOutside},
      {"POST", "/api/files/rename", R"({"oldPath":"a","newPath":"../../b"})", "Destination path: " + kFmOutside},
      {"POST", "/api/files/copy", R"({"sourcePath":"../a","destPath":"b"})", "Source path: " + kFmOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpReply reply = client_->request(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(errorOf(reply), c.error);
  }
  // A save to "../x" that got through would have left its file here, in the parent of the home.
  EXPECT_FALSE(fs::exists(home_.parent_path() / "x"));
}

TEST_F(FilesApiTest, AdministratorNamesTheAccountInTheQueryOnly) {
  // The account id in the body is ignored, so the answer is the same as if no account had been
  // named.
  HttpReply bodyOnly = admin_->post("/api/admin/files/save", R"({"accountId":"acc1","path":"x","content":"y"})");
  EXPECT_EQ(bodyOnly.status, 403);
  EXPECT_EQ(errorOf(bodyOnly), "select an account (accountId is required)");
  EXPECT_EQ(errorOf(admin_->get("/api/admin/files?accountId=nope")), "selected account not found");
  // The same body without the id works once the query names the account, and the file lands in
  // that account's home.
  HttpReply saved = admin_->post("/api/admin/files/save?accountId=acc1", R"({"path":"x","content":"y"})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(fmReadText(home_ / "x"), "y");
  // A client gets no entry to the administrator's route, even for the account it owns.
  EXPECT_EQ(client_->get("/api/admin/files?accountId=acc1").status, 403);
}

TEST_F(FilesApiTest, QuotaBlocksWritesOnly) {
  fmWriteText(home_ / "keep.txt", "k");
  fillPastQuota();
  EXPECT_EQ(client_->get("/api/files").status, 200);
  EXPECT_EQ(client_->get("/api/files/content?path=keep.txt").status, 200);
  // One body serves all four routes although zip and replace need other fields. They still answer
  // 507 and not 400, so the quota gate comes before the fields are checked.
  for (const std::string path : {"/api/files/save", "/api/files/create", "/api/files/zip", "/api/files/replace"}) {
    HttpReply reply = client_->post(path, R"({"path":"n.txt","content":"x"})");
    EXPECT_EQ(reply.status, 507) << path;
    EXPECT_EQ(errorOf(reply), "Disk quota exceeded for this account");
  }
  // Deleting must stay possible over the quota, since it is how the owner gets back under it.
  EXPECT_EQ(client_->request("DELETE", "/api/files?path=keep.txt", "").status, 200);
  EXPECT_FALSE(fs::exists(home_ / "keep.txt"));

  // A quota of 0 means no limit: the account's row was set to 11 MB used, and the save goes
  // through.
  ASSERT_TRUE(db_->exec("UPDATE packages SET disk_quota_mb = 0"));
  EXPECT_EQ(client_->post("/api/files/save", R"({"path":"n.txt","content":"x"})").status, 200);
}

TEST_F(FilesApiTest, QuotaRefusesAWriteBeforeItsBodyIsSent) {
  fillPastQuota();
  // Headers only: the answer comes while the client still holds its body back, with and
  // without asking for a go-ahead first.
  for (const std::string expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    testing::RawConnection connection(panel_->port());
    // 3,000,000 bytes is below the 4 MiB cap, so the refusal can come only from the quota and not
    // from the size.
    ASSERT_TRUE(connection.send(
        fmHead("/api/files/upload", "multipart/form-data; boundary=b", "Content-Length: 3000000\r\n" + expect)));
    HttpReply refused = connection.readReply();
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_EQ(errorOf(refused), "Disk quota exceeded for this account");
    // The announced body was never read, so bytes arriving later could be taken for the start of
    // the next request. The connection has to end with this answer.
    EXPECT_EQ(refused.header("Connection"), "close");
  }
  // Not logged in: the session check refuses first, so the quota of an account is never told.
  testing::RawConnection anonymous(panel_->port());
  ASSERT_TRUE(
      anonymous.send("POST /api/files/save HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: korvel\r\n"
                     "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"));
  EXPECT_EQ(anonymous.readReply().status, 401);
  // A refused write without a body keeps the connection for the next request.
  testing::RawConnection kept(panel_->port());
  ASSERT_TRUE(kept.send(fmHead("/api/files/create", "application/json", "Content-Length: 0\r\n")));
  EXPECT_EQ(kept.readReply().status, 507);
  // Goes over the same socket: with a length of 0 nothing was left unread, so the next request
  // starts cleanly.
  ASSERT_TRUE(kept.send(fmHead("/api/files", "application/json", "", "GET")));
  EXPECT_EQ(kept.readReply().status, 200);
}

TEST_F(FilesApiTest, EditorReadsUpToTwoMebibytes) {
  // The limit includes its last byte: 2 x 1,048,576 = 2,097,152 bytes still open in the editor,
  // and one more is refused.
  fmWriteText(home_ / "exact.txt", std::string(2097152, 'a'));
  fmWriteText(home_ / "over.txt", std::string(2097153, 'a'));
  fs::create_directories(home_ / "dir");
  HttpReply exact = client_->get("/api/files/content?path=/exact.txt");
  EXPECT_EQ(exact.status, 200);
  // The reply gives the path back as it was asked for, with its leading slash.
  EXPECT_EQ(jsonOf(exact)["path"], "/exact.txt");
  EXPECT_EQ(jsonOf(exact)["content"].get<std::string>().size(), 2097152u);
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  // Each row is a different reason to refuse, with its own text. Only the missing file is a 404; a
  // folder or an absent parameter counts as a bad request.
  const Case cases[] = {
      {"?path=over.txt", 400, "File is too large to edit in browser (max 2MB)"},
      {"?path=dir", 400, "Requested path is a directory, not a file"},
      {"?path=missing", 404, "File not found"},
      {"", 400, "Path parameter is required"},
  };
  for (const Case& c : cases) {
    HttpReply reply = client_->get("/api/files/content" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(errorOf(reply), c.error);
  }
}

TEST_F(FilesApiTest, SaveKeepsTheModeOfAnExistingFileAndCreatesNewOnes) {
  fmWriteText(home_ / "run.sh", "old");
  // An unusual mode on purpose: a save that swaps in a fresh file without copying the mode over
  // would lose the execute bit.
  fs::permissions(home_ / "run.sh", fs::perms(0750));
  EXPECT_EQ(client_->post("/api/files/save", R"({"path":"run.sh","content":"new"})").status, 200);
  EXPECT_EQ(fmReadText(home_ / "run.sh"), "new");
  EXPECT_EQ(static_cast<int>(fs::status(home_ / "run.sh").permissions()), 0750);
  // A missing "content" field is saved as an empty file, while a missing "path" below is a bad
  // request.
  EXPECT_EQ(client_->post("/api/files/save", R"({"path":"fresh.txt"})").status, 200);
  EXPECT_EQ(fmReadText(home_ / "fresh.txt"), "");
  // Save does not create parent folders, unlike create and upload, so the write itself fails and
  // is reported as a server error with a varying tail.
  HttpReply noParent = client_->post("/api/files/save", R"({"path":"nope/x.txt","content":"x"})");
  EXPECT_EQ(noParent.status, 500);
  EXPECT_THAT(errorOf(noParent), ::testing::StartsWith("Failed to save file: "));
  EXPECT_EQ(client_->post("/api/files/save", R"({"content":"x"})").status, 400);
  // No temporary file is left beside the saved one.
  EXPECT_EQ(names(""), (std::vector<std::string>{"fresh.txt", "run.sh"}));
}

TEST_F(FilesApiTest, CreateDropsFolderPartsAndRefusesExisting) {
  fs::create_directories(home_ / "docs");
  // Only the last part of the name counts, so "sub/new.txt" becomes docs/new.txt and no folder
  // "sub" is needed. Without "isDir" a file is made.
  EXPECT_EQ(client_->post("/api/files/create", R"({"path":"docs","name":"sub/new.txt"})").status, 201);
  EXPECT_TRUE(fs::is_regular_file(home_ / "docs" / "new.txt"));
  // The name is taken whatever its kind: a request for a file is refused because a folder is
  // already there.
  HttpReply exists = client_->post("/api/files/create", R"({"path":"","name":"docs","isDir":false})");
  EXPECT_EQ(exists.status, 409);
  EXPECT_EQ(errorOf(exists), "A file or folder with that name already exists");
  // Missing parents are made on the way, here "a" and "a/b" before "c".
  EXPECT_EQ(client_->post("/api/files/create", R"({"path":"a/b","name":"c","isDir":true})").status, 201);
  EXPECT_TRUE(fs::is_directory(home_ / "a" / "b" / "c"));
  EXPECT_EQ(client_->post("/api/files/create", R"({"path":"a"})").status, 400);
}

TEST_F(FilesApiTest, UploadCreatesAndResetsItsFolderTo0750) {
  const std::string boundary = "xYzBoundary";
  // The folder parts of the sent file name are dropped, so it lands as up/inner/name.bin. The
  // length 7 is given explicitly because building the string from the literal alone would stop at
  // the zero byte after five characters.
  const HttpReply created = client_->post(
      "/api/files/upload", fmMultipartBody(boundary, "up/inner", "../evil/name.bin", std::string("bytes\0\1", 7)),
      {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(fmReadText(home_ / "up" / "inner" / "name.bin"), std::string("bytes\0\1", 7));
  EXPECT_EQ(static_cast<int>(fs::status(home_ / "up" / "inner").permissions()) & 0777, 0750);

  fs::create_directories(home_ / "open");
  // Starts from a folder open to everyone, to show that an upload resets the mode of an existing
  // folder too, not just of one it creates.
  fs::permissions(home_ / "open", fs::perms(0777));
  EXPECT_EQ(client_
                ->post("/api/files/upload", fmMultipartBody(boundary, "open", "a.txt", "1"),
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}})
                .status,
            200);
  EXPECT_EQ(static_cast<int>(fs::status(home_ / "open").permissions()) & 0777, 0750);

  // A body that is not a multipart form is reported as a missing file, not as a malformed request.
  HttpReply none = client_->post("/api/files/upload", R"({"path":"x"})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(errorOf(none), "No file uploaded");
}

// An upload larger than the parser keeps in memory goes through the data folder's private
// scratch folder: a system temporary folder the panel cannot use changes nothing.
TEST(FilesUploadSpill, ALargeUploadNeverNeedsTheSystemsTemporaryFolder) {
  // Runs its own process instead of the fixture because the larger cap and TMPDIR must be in the
  // environment before the panel starts.
  PanelProcess::Options options;
  options.env.emplace_back("TERVANE_REQUIRE_ADMIN_2FA", "0");
  options.env.emplace_back("TERVANE_MAX_UPLOAD_MB", "40");
  // A folder nobody can make files in, root included.
  options.env.emplace_back("TMPDIR", "/proc");
  PanelProcess panel(options);
  auto db = testing::openPanelDb(panel);
  ASSERT_TRUE(db);
  testing::addAccount(*db, "acc1", "active");
  testing::addUser(*db, "u-acc1", "client1", "client", auth::HashPassword(kFilesClientPassword).value(), "acc1");
  const fs::path home = panel.dir() / "data" / "home" / "acc1";
  fs::create_directories(home);
  ApiClient client(panel.port());
  ASSERT_EQ(client.login("client1", kFilesClientPassword).status, 200);
  // 33 x 1,048,576 + 7 = 34,603,015 bytes, under the 40 MB cap set above. The odd 7 bytes make the
  // last block a partial one, so a lost tail would show in the size.
  const std::string bytes((std::size_t{33} << 20) + 7, 'u');
  const std::string boundary = "spillboundary";
  HttpReply up = client.post("/api/files/upload", fmMultipartBody(boundary, "", "big.bin", bytes),
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(fs::file_size(home / "big.bin"), bytes.size());
}

TEST_F(FilesApiTest, BodiesOverTheCapReadAsTooLargeInTheHandlersWords) {
  // The cap is 4 MiB here. Announced lengths over it are answered without the body being sent;
  // a chunked body is cut off once it passes the cap.
  struct Case {
    std::string path, contentType, error;
  };
  const std::string multipart = "multipart/form-data; boundary=b";
  // Every route answers 400, but each puts the failed read in its own words: upload and zip report
  // it as missing input, save passes the reader's text on, and rename adds a prefix. A change to
  // the shared body reader can thus alter several answers.
  const Case cases[] = {
      {"/api/files/upload", multipart, "No file uploaded"},
      {"/api/files/save", "application/json", "http: request body too large"},
      {"/api/files/rename", "application/json", "Invalid request: http: request body too large"},
      {"/api/files/zip", "application/json", "Files list and target archive name are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // 4,194,305 is one byte over the cap of 4 x 1,048,576.
    HttpReply announced = fmSendHeadOnly(c.path, c.contentType, "Content-Length: 4194305\r\n");
    EXPECT_EQ(announced.status, 400) << announced.body;
    EXPECT_EQ(errorOf(announced), c.error);
  }
  testing::RawConnection chunked(panel_->port());
  ASSERT_TRUE(chunked.send(fmHead("/api/files/save", "application/json", "Transfer-Encoding: chunked\r\n")));
  // Spaces are legal JSON whitespace, so the text gives a parser nothing to reject before the cap
  // is passed.
  const std::string chunk(1 << 20, ' ');
  for (int i = 0; i < 5; ++i) {
    // Five chunks of 1 MiB, each announced as hex 100000, pass the 4 MiB cap. The server may close
    // while they are still being sent, so a failed send ends the loop and the reply is read all
    // the same. No closing zero-length chunk is sent.
    if (!chunked.send(fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n")) break;
  }
  HttpReply cut = chunked.readReply();
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(errorOf(cut), "http: request body too large");
  EXPECT_TRUE(chunked.closedByServer());
  // At the cap exactly, the body is read.
  const std::string prefix = R"({"path":"cap.txt","content":")";
  // The prefix has 29 characters and the closing quote and brace add 2, so 4,194,304 - 31 =
  // 4,194,273 characters of content make the whole body exactly 4 MiB.
  const std::string content = std::string((4 << 20) - prefix.size() - 2, 'x');
  HttpReply full = client_->post("/api/files/save", prefix + content + "\"}");
  EXPECT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(fs::file_size(home_ / "cap.txt"), content.size());
}

TEST_F(FilesApiTest, DeleteRenameAndCopy) {
  fmWriteText(home_ / "d" / "f.txt", "f");
  fmWriteText(home_ / "d" / "sub" / "g.txt", "g");
  // A relative link that stays inside the home, so a copy leaves it out because it is a link and
  // not because of where it leads.
  fs::create_symlink("f.txt", home_ / "d" / "link");
  fs::permissions(home_ / "d" / "f.txt", fs::perms(0600));

  HttpReply root = client_->request("DELETE", "/api/files/delete?path=/", "");
  EXPECT_EQ(root.status, 400);
  EXPECT_EQ(errorOf(root), "Cannot delete your home root directory");
  // Deleting something that is not there counts as success, so a repeated request does no harm.
  EXPECT_EQ(client_->request("DELETE", "/api/files?path=nothing", "").status, 200);

  HttpReply copied = client_->post("/api/files/copy", R"({"sourcePath":"d","destPath":"e/copy"})");
  EXPECT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(fmReadText(home_ / "e" / "copy" / "sub" / "g.txt"), "g");
  // The copy does not take over the source's 0600; it gets 0644.
  EXPECT_EQ(static_cast<int>(fs::status(home_ / "e" / "copy" / "f.txt").permissions()) & 0777, 0644);
  // symlink_status looks at the link itself, so even a dangling link in the copy would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "e" / "copy" / "link")));

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A link named as the source counts as not existing. A folder copied below itself would keep
  // meeting its own output, and "d/./f.txt" is the source under another spelling, which a plain
  // copy would truncate before reading.
  const Case refused[] = {
      {R"({"sourcePath":"d/link","destPath":"l2"})", 404, "Source file or directory does not exist"},
      {R"({"sourcePath":"d","destPath":"d/inside"})", 400, "cannot copy a folder into itself"},
      {R"({"sourcePath":"d","destPath":"d"})", 400, "cannot copy a folder into itself"},
      {R"({"sourcePath":"d/f.txt","destPath":"d/./f.txt"})", 400, "source and destination are the same file"},
      {R"({"sourcePath":"d"})", 400, "Invalid request: "},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    HttpReply reply = client_->post("/api/files/copy", c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Compares only the start, because "Invalid request: " is followed by details of what was
    // wrong.
    EXPECT_THAT(errorOf(reply), ::testing::StartsWith(c.error));
  }
  EXPECT_EQ(fmReadText(home_ / "d" / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(home_ / "d" / "inside"));

  // An existing target stays unless the request asks for it to be replaced.
  fmWriteText(home_ / "target.txt", "old");
  // Left empty on purpose: a plain rename system call replaces an empty folder without complaint,
  // so the 409 below needs an explicit check for an existing target.
  fs::create_directories(home_ / "taken");
  for (const char* body : {R"({"oldPath":"d/f.txt","newPath":"target.txt"})",
                           R"({"oldPath":"d/f.txt","newPath":"target.txt","overwrite":false})",
                           R"({"oldPath":"d/sub","newPath":"taken"})"}) {
    SCOPED_TRACE(body);
    HttpReply kept = client_->post("/api/files/rename", body);
    EXPECT_EQ(kept.status, 409) << kept.body;
    EXPECT_EQ(errorOf(kept), "A file or folder with that name already exists");
  }
  EXPECT_EQ(fmReadText(home_ / "target.txt"), "old");
  EXPECT_EQ(fmReadText(home_ / "d" / "f.txt"), "f");
  EXPECT_TRUE(fs::exists(home_ / "d" / "sub" / "g.txt"));
  HttpReply replaced =
      client_->post("/api/files/rename", R"({"oldPath":"d/f.txt","newPath":"target.txt","overwrite":true})");
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(fmReadText(home_ / "target.txt"), "f");
  // "overwrite" must be a real boolean; the string "yes" is refused instead of being read as true
  // or ignored.
  HttpReply notFlag =
      client_->post("/api/files/rename", R"({"oldPath":"target.txt","newPath":"t2","overwrite":"yes"})");
  EXPECT_EQ(notFlag.status, 400);
  // Rename makes the missing parents "new" and "new/place" before it moves the folder with its
  // contents.
  EXPECT_EQ(client_->post("/api/files/rename", R"({"oldPath":"d","newPath":"new/place/d"})").status, 200);
  EXPECT_TRUE(fs::exists(home_ / "new" / "place" / "d" / "sub" / "g.txt"));
  HttpReply missing = client_->post("/api/files/rename", R"({"oldPath":"gone","newPath":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "Source file or directory does not exist");

  EXPECT_EQ(client_->request("DELETE", "/api/files/delete?path=new", "").status, 200);
  EXPECT_FALSE(fs::exists(home_ / "new"));
}

TEST_F(FilesApiTest, LinksLeadingOutOfTheHomeAreNotFollowed) {
  fmWriteText(panel_->dir() / "secret.txt", "secret");
  fs::create_symlink(panel_->dir() / "secret.txt", home_ / "abs");
  // The home is data/home/acc1 below the panel's folder, so three steps up reach that folder,
  // where secret.txt lies.
  fs::create_symlink("../../../secret.txt", home_ / "rel");
  fs::create_symlink(panel_->dir(), home_ / "outdir");
  for (const std::string path : {"abs", "rel", "outdir/secret.txt"}) {
    SCOPED_TRACE(path);
    HttpReply reply = client_->get("/api/files/content?path=" + path);
    // The exact refusal is left open; what matters is that none of the three kinds of link gives
    // the content.
    EXPECT_NE(reply.status, 200);
    // The closing quote is part of the search: leaked content would end in secret" inside the
    // JSON, while an error text that merely names secret.txt does not match.
    EXPECT_THAT(reply.body, ::testing::Not(::testing::HasSubstr("secret\"")));
  }
  EXPECT_NE(client_->post("/api/files/save", R"({"path":"outdir/secret.txt","content":"x"})").status, 200);
  // Deleting the link removes the link alone; the folder it points to, which is the panel's own,
  // must stay as it was.
  EXPECT_EQ(client_->request("DELETE", "/api/files?path=outdir", "").status, 200);
  EXPECT_EQ(fmReadText(panel_->dir() / "secret.txt"), "secret");
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Builds a zip with Python's zipfile: entries as (name, data, mode, link) and, when declared is
// set, every uncompressed size in the central directory patched to it.
void fmMakeZip(const std::filesystem::path& zip, const std::string& script) {
  // The script is a run of Python statements that use the open archive z. The quoted 'PY' marker
  // stops the shell from expanding anything in it, so the script must have no line that reads just
  // PY, and the zip path must hold no single quote.
  const std::string command = "python3 - '" + zip.string() +
                              "' <<'PY'\nimport sys, zipfile, struct\nz = zipfile.ZipFile(sys.argv[1], 'w')\n" +
                              script + "\nz.close()\nPY";
  // A Python error gives a non-zero exit status. The assertion leaves only this helper, so the
  // caller carries on with its next step.
  ASSERT_EQ(std::system(command.c_str()), 0) << script;
}

// A site that keeps wp-config.php as a link to a shared copy: saving, uploading and replacing
// change the shared copy and leave the link; a link out of the home is refused.
TEST_F(FilesApiTest, SaveUploadAndReplaceWriteThroughLinksInsideTheHome) {
  fmWriteText(home_ / "shared" / "wp-config.php", "define('DB_NAME', 'old');");
  fs::create_directories(home_ / "site");
  fs::create_symlink("../shared/wp-config.php", home_ / "site" / "wp-config.php");
  fmWriteText(panel_->dir() / "outside.php", "outside");
  fs::create_symlink(panel_->dir() / "outside.php", home_ / "site" / "out.php");
  const fs::path shared = home_ / "shared" / "wp-config.php";

  HttpReply saved = client_->post("/api/files/save", R"({"path":"site/wp-config.php","content":"saved"})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(fmReadText(shared), "saved");

  const std::string boundary = "linkBoundary";
  HttpReply uploaded =
      client_->post("/api/files/upload", fmMultipartBody(boundary, "site", "wp-config.php", "uploaded"),
                    {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  EXPECT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_EQ(fmReadText(shared), "uploaded");

  // The hit carries the path of the link, not that of the shared file behind it, so the client can
  // pass it straight back.
  HttpReply found = client_->get("/api/files/search?query=uploaded&path=site");
  EXPECT_EQ(jsonOf(found), nlohmann::json::parse(R"([{"path":"site/wp-config.php","line":1,"text":"uploaded"}])"));
  // Replace has two ways to pick files, an explicit list and a walk through a folder. Each is
  // tried on the link, and each looks for the word the step before it wrote, so a step that did
  // nothing breaks the next one.
  HttpReply listed = client_->post("/api/files/replace",
                                   R"({"query":"uploaded","replacement":"listed","files":["site/wp-config.php"]})");
  EXPECT_EQ(jsonOf(listed)["message"], "Successfully processed 1 files") << listed.body;
  HttpReply walked = client_->post("/api/files/replace", R"({"query":"listed","replacement":"walked","path":"site"})");
  EXPECT_EQ(jsonOf(walked)["message"], "Successfully processed 1 files") << walked.body;
  EXPECT_EQ(fmReadText(shared), "walked");
  // A save that renames a new file over the path would have put a regular file here and cut the
  // site off from the shared copy.
  EXPECT_TRUE(fs::is_symlink(home_ / "site" / "wp-config.php"));

  HttpReply out = client_->post("/api/files/save", R"({"path":"site/out.php","content":"planted"})");
  EXPECT_EQ(out.status, 403);
  EXPECT_THAT(errorOf(out),
              ::testing::AllOf(::testing::StartsWith("Failed to save file: "),
                               ::testing::EndsWith("/site/out.php: the link leads outside the home directory")));
  EXPECT_EQ(client_
                ->post("/api/files/upload", fmMultipartBody(boundary, "site", "out.php", "planted"),
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}})
                .status,
            403);
  EXPECT_TRUE(fs::is_symlink(home_ / "site" / "out.php"));
  EXPECT_EQ(fmReadText(panel_->dir() / "outside.php"), "outside");
  // Neither the accepted nor the refused writes left an extra file beside the links.
  EXPECT_EQ(names("?path=site"), (std::vector<std::string>{"out.php", "wp-config.php"}));
}

TEST_F(FilesApiTest, ArchivesPackAndUnpack) {
  fmWriteText(home_ / "site" / "index.php", "<?php echo 1;");
  fmWriteText(home_ / "site" / "css" / "a.css", "body{}");
  std::filesystem::create_symlink("/etc/passwd", home_ / "site" / "pw");
  HttpReply zipped = client_->post("/api/files/zip", R"({"path":"","files":["site"],"name":"out/site.zip"})");
  EXPECT_EQ(zipped.status, 500) << zipped.body;  // folder out does not exist: the writer fails
  std::filesystem::create_directories(home_ / "out");
  // The entry "../x" is skipped without failing the request, and the rest is packed.
  zipped = client_->post("/api/files/zip", R"({"path":"","files":["site","../x"],"name":"out/site.zip"})");
  EXPECT_EQ(zipped.status, 200) << zipped.body;
  EXPECT_EQ(jsonOf(zipped)["message"], "Archive successfully compressed");
  // The .tgz ending is accepted too, besides the .zip and .tar.gz that the refusal text names.
  EXPECT_EQ(client_->post("/api/files/zip", R"({"path":"site","files":["."],"name":"self.tgz"})").status, 200);

  // With the originals gone, the files found below can have come only from the archive. They
  // unpack beside the archive, under out, and not into the home itself.
  std::filesystem::remove_all(home_ / "site");
  HttpReply unzipped = client_->post("/api/files/unzip", R"({"path":"out/site.zip"})");
  EXPECT_EQ(unzipped.status, 200) << unzipped.body;
  EXPECT_EQ(fmReadText(home_ / "out" / "site" / "index.php"), "<?php echo 1;");
  EXPECT_EQ(fmReadText(home_ / "out" / "site" / "css" / "a.css"), "body{}");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home_ / "out" / "site" / "pw")));

  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // None of the zip rows depends on the listed file "a" being there. The name "a/.." has no valid
  // ending, yet it gets the 403 for its destination, so the destination is judged before the
  // format. A leading dash is refused as well.
  const Case cases[] = {
      {"zip", R"({"path":"","files":["a"],"name":"x.7z"})", 400,
       "Unsupported archive format (must end in .zip or .tar.gz)"},
      {"zip", R"({"path":"","files":["a"],"name":"-x.zip"})", 403, "Invalid archive destination path"},
      {"zip", R"({"path":"","files":["a"],"name":"a/.."})", 403, "Invalid archive destination path"},
      {"zip", R"({"path":"","files":["a"],"name":"../../x.zip"})", 403, "Invalid archive destination path"},
      {"zip", R"({"path":"","name":"x.zip"})", 400, "Files list and target archive name are required"},
      {"unzip", R"({})", 400, "Zip file path is required"},
      {"unzip", R"({"path":"a.tar"})", 400, "Only .zip files can be unzipped"},
      {"unzip", R"({"path":"../a.zip"})", 403, kFmOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply reply = client_->post("/api/files/" + c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(errorOf(reply), c.error);
  }
  // An empty list is valid and gives an empty archive; only a missing list is refused, as in the
  // table above.
  EXPECT_EQ(client_->post("/api/files/zip", R"({"path":"","files":[],"name":"empty.zip"})").status, 200);
}

TEST_F(FilesApiTest, UnzipRefusesEscapesAndHonoursLimits) {
  // The upper-case ending shows that the check for .zip ignores case. The bad entry stands between
  // two good ones to show where extraction stops.
  fmMakeZip(home_ / "evil.ZIP",
            "z.writestr('ok.txt', 'ok')\nz.writestr('../evil.txt', 'evil')\nz.writestr('after.txt', 'late')");
  HttpReply evil = client_->post("/api/files/unzip", R"({"path":"evil.ZIP"})");
  EXPECT_EQ(evil.status, 500);
  EXPECT_EQ(errorOf(evil), "Extraction failed: illegal file path in zip: ../evil.txt");
  // Entries are written in archive order and nothing is rolled back: the one before the bad path
  // stays, and the one after it is never reached.
  EXPECT_TRUE(std::filesystem::exists(home_ / "ok.txt"));
  EXPECT_FALSE(std::filesystem::exists(home_.parent_path() / "evil.txt"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "after.txt"));

  // The upper 16 bits of external_attr hold the Unix mode. 0777 is narrowed to 0755, 0600 is kept,
  // and the entry of link type 0120000 is skipped. An absolute name is placed below the home, so
  // /etc/x becomes etc/x, and "./" names the target folder itself and must not fail.
  fmMakeZip(home_ / "modes.zip",
            "i = zipfile.ZipInfo('wide.sh'); i.external_attr = 0o100777 << 16; z.writestr(i, 'w')\n"
            "i = zipfile.ZipInfo('own.key'); i.external_attr = 0o100600 << 16; z.writestr(i, 'k')\n"
            "i = zipfile.ZipInfo('ln'); i.external_attr = 0o120777 << 16; z.writestr(i, '/etc/passwd')\n"
            "z.writestr('/etc/x', 'abs')\nz.writestr('./', '')");
  EXPECT_EQ(client_->post("/api/files/unzip", R"({"path":"modes.zip"})").status, 200);
  EXPECT_EQ(static_cast<int>(std::filesystem::status(home_ / "wide.sh").permissions()) & 0777, 0755);
  EXPECT_EQ(static_cast<int>(std::filesystem::status(home_ / "own.key").permissions()) & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home_ / "ln")));
  EXPECT_EQ(fmReadText(home_ / "etc" / "x"), "abs");

  // The entry count is checked before anything is extracted, so not even the folder "d" appears.
  fmMakeZip(home_ / "many.zip", "for n in range(200001): z.writestr('d/%d' % n, '')");
  HttpReply many = client_->post("/api/files/unzip", R"({"path":"many.zip"})");
  EXPECT_EQ(errorOf(many), "Extraction failed: archive has too many entries");
  EXPECT_FALSE(std::filesystem::exists(home_ / "d"));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST_F(FilesApiTest, SearchByNameAndContent) {
  fmWriteText(home_ / "images" / "logo.PNG", "needle");
  fmWriteText(home_ / "src" / "a.php", "x\n  Needle here  \r\nnone\n");
  fmWriteText(home_ / "src" / "noext", "NEEDLE");
  fmWriteText(home_ / ".env", "needle");
  fmWriteText(home_ / ".git" / "config", "needle");
  fmWriteText(home_ / "vendor" / "lib.php", "needle");
  // The first line is 6 + 993 + 1 = 1000 bytes and 1499 more of the same length follow, so the
  // file sits exactly on the size limit for a content search. over.txt has one byte more and must
  // be passed over.
  std::string lines = "needle" + std::string(993, 'a') + "\n";
  for (int i = 1; i < 1500; ++i) lines += std::string(999, 'a') + "\n";
  fmWriteText(home_ / "exact.txt", lines);  // 1,500,000 bytes
  fmWriteText(home_ / "over.txt", lines + "a");

  HttpReply named = client_->get("/api/files/search?query=imag&type=filename");
  EXPECT_EQ(jsonOf(named), nlohmann::json::parse(R"([{"path":"images/","line":0,"text":"Directory: images"}])"));
  HttpReply content = client_->get("/api/files/search?query=neEdle");
  std::vector<std::string> paths;
  for (const auto& hit : jsonOf(content))
    paths.push_back(hit["path"].get<std::string>() + ":" + std::to_string(hit["line"].get<int>()));
  // Missing from the hits although they contain the word: the image, the two dot entries, vendor
  // and the oversized file. A file without an extension is searched, and case is ignored.
  EXPECT_EQ(paths, (std::vector<std::string>{"exact.txt:1", "src/a.php:2", "src/noext:1"}));
  EXPECT_EQ(jsonOf(content)[1]["text"], "Needle here");
  // The size limit concerns content only, so a search by name still finds over.txt.
  EXPECT_EQ(client_->get("/api/files/search?query=over&type=filename").body.find("over.txt") != std::string::npos,
            true);
  // vendor is skipped even when the search is told to start there.
  EXPECT_EQ(client_->get("/api/files/search?query=needle&path=vendor").body, "[]");
  HttpReply none = client_->get("/api/files/search");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(errorOf(none), "Query parameter is required");

  std::string many;
  for (int i = 0; i < 150; ++i) many += "hit\n";
  fmWriteText(home_ / "many" / "m.txt", many);
  // 150 lines match, but the answer stops at 100 hits.
  EXPECT_EQ(jsonOf(client_->get("/api/files/search?query=hit&path=many")).size(), 100u);
}

TEST_F(FilesApiTest, ReplaceAcrossFiles) {
  fmWriteText(home_ / "w" / "a.txt", "Foo foo FOO");
  fmWriteText(home_ / "w" / "b.txt", "Foo FOO");
  fmWriteText(home_ / "w" / "pic.png", "foo");
  fmWriteText(home_ / "w" / "k.txt", "a\u212Ab");
  std::filesystem::permissions(home_ / "w" / "a.txt", std::filesystem::perms(0640));
  HttpReply replaced = client_->post("/api/files/replace", R"({"query":"foo","replacement":"bar","path":"w"})");
  EXPECT_EQ(replaced.status, 200) << replaced.body;
  // An exact match wins per file: a.txt has "foo" once, so only that one changes and its other
  // spellings stay. b.txt has no exact match, so the search falls back to ignoring case and
  // changes both words. 1 + 2 = 3.
  EXPECT_EQ(jsonOf(replaced), nlohmann::json::parse(R"({"message":"Successfully processed 2 files",
      "affected":[{"path":"w/a.txt","occurrences":1},{"path":"w/b.txt","occurrences":2}],"totalReplacements":3})"));
  EXPECT_EQ(fmReadText(home_ / "w" / "a.txt"), "Foo bar FOO");
  EXPECT_EQ(static_cast<int>(std::filesystem::status(home_ / "w" / "a.txt").permissions()) & 0777, 0640);
  EXPECT_EQ(fmReadText(home_ / "w" / "pic.png"), "foo");

  EXPECT_EQ(jsonOf(client_->post("/api/files/replace",
                                 R"({"query":"k","replacement":"x","files":["w/k.txt"]})"))["totalReplacements"],
            1);
  EXPECT_EQ(fmReadText(home_ / "w" / "k.txt"), "axb");
  // A file named in the list is changed even if the folder walk would skip its type, and the path
  // outside the home is passed over without an error. An empty replacement deletes the match.
  EXPECT_EQ(jsonOf(client_->post(
                "/api/files/replace",
                R"({"query":"foo","replacement":"","files":["w/pic.png","../../etc/passwd"]})"))["totalReplacements"],
            1);
  EXPECT_EQ(fmReadText(home_ / "w" / "pic.png"), "");
  // With neither a path nor a list the search covers the home. When nothing changes, "affected" is
  // null and not an empty array, so a caller must allow for both.
  HttpReply nothing = client_->post("/api/files/replace", R"({"query":"absent","replacement":"x"})");
  EXPECT_EQ(
      jsonOf(nothing),
      nlohmann::json::parse(R"({"message":"Successfully processed 0 files","affected":null,"totalReplacements":0})"));
  EXPECT_EQ(client_->post("/api/files/replace", R"({"query":""})").status, 400);
}

}  // namespace
}  // namespace korvel
