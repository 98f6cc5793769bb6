// What a restore brings back on the installed host: an account with files of every kind (a folder
// only its owner may enter, a private file, a linked wp-config.php, a log that grows and a SQLite
// file written while the copy is taken), and databases with a view, a trigger, a procedure, a
// function and an event made by the account's own database user. A snapshot to a local folder and
// a classic backup job to an SFTP server are taken while the files change; each restore (whole,
// of a deleted account, of the whole day, in part) is compared with what the account held.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/host_tier.h"
#include "support/login_user.h"
#include "support/sshd_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ApiClient;
using testing::HostAccount;
using testing::HostPanel;
using testing::HttpReply;
using testing::jsonOf;

constexpr auto kRestoreWait = std::chrono::minutes(3);
constexpr std::string_view kRestoreDbPassword = "Kvh-db-Pass-2026x";
constexpr std::string_view kRestoreProbe = "restored-through-the-link";

// Runs a shell script as the account's system user, in its home; the output.
std::string restoreAsUser(const std::string& user, const std::string& script) {
  int code = 0;
  const std::string out = testing::hostRun(
      {"runuser", "-u", user, "--", "sh", "-c", "cd /home/" + user + " && umask 022 && " + script}, &code);
  EXPECT_EQ(code, 0) << script << ": " << out;
  return out;
}

// SQL run by the account's own database user, as phpMyAdmin would run it for the account.
std::string restoreAsDbUser(const std::string& dbUser, const std::string& database, const std::string& sql) {
  int code = 0;
  std::vector<std::string> argv = {
      "env", "MYSQL_PWD=" + std::string(kRestoreDbPassword), "mariadb", "--batch", "--skip-column-names", "-u", dbUser};
  if (!database.empty()) argv.push_back("--database=" + database);
  argv.insert(argv.end(), {"-e", sql});
  const std::string out = testing::hostRun(argv, &code);
  EXPECT_EQ(code, 0) << sql << ": " << out;
  return out;
}

std::string restoreReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One entry of a folder tree as a restore must bring it back.
struct RestoreNode {
  char type = '?';  // f, d, l
  unsigned mode = 0;
  std::string owner;
  std::string group;
  std::string data;  // a file's bytes, a link's target
  bool operator==(const RestoreNode&) const = default;
};
using RestoreTree = std::map<std::string, RestoreNode>;

std::ostream& operator<<(std::ostream& out, const RestoreNode& n) {
  return out << n.type << " " << std::oct << n.mode << std::dec << " " << n.owner << ":" << n.group << " ["
             << n.data.substr(0, 60) << "]";
}

std::string restoreUserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}
std::string restoreGroupName(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// The tree below home/<top> for each top, links not followed; names in `apart` are left to
// their own checks.
RestoreTree restoreTreeOf(const fs::path& home, const std::vector<std::string>& tops,
                          const std::set<std::string>& apart) {
  RestoreTree tree;
  const auto add = [&](const fs::path& path) {
    const std::string rel = path.lexically_relative(home).string();
    if (apart.contains(rel)) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    RestoreNode node;
    node.mode = st.st_mode & 07777;
    node.owner = restoreUserName(st.st_uid);
    node.group = restoreGroupName(st.st_gid);
    if (S_ISDIR(st.st_mode)) {
      node.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      node.type = 'l';
      node.data = fs::read_symlink(path).string();
    } else {
      node.type = 'f';
      node.data = restoreReadFile(path);
    }
    tree[rel] = node;
  };
  for (const std::string& top : tops) {
    if (!fs::exists(fs::symlink_status(home / top))) continue;
    add(home / top);
    if (!fs::is_directory(fs::symlink_status(home / top))) continue;
    for (const auto& entry : fs::recursive_directory_iterator(home / top)) add(entry.path());
  }
  return tree;
}

// What a database holds that a restore must bring back: the rows of every table, and the
// definitions of its views, triggers, routines and events (their definers apart).
struct RestoreDbState {
  std::string rows;
  std::string objects;
  std::vector<std::string> definers;
  bool operator==(const RestoreDbState& o) const { return rows == o.rows && objects == o.objects; }
};

std::ostream& operator<<(std::ostream& out, const RestoreDbState& s) {
  return out << "rows:\n" << s.rows << "objects:\n" << s.objects;
}

std::vector<std::string> restoreLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

RestoreDbState restoreDbStateOf(const std::string& db) {
  RestoreDbState state;
  const std::string where = "_SCHEMA = '" + db + "'";
  for (const std::string& table :
       restoreLines(testing::mariadbQuery("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE" + where +
                                          " AND TABLE_TYPE = 'BASE TABLE' ORDER BY 1"))) {
    state.rows += table + ":\n" + testing::mariadbQuery("SELECT * FROM `" + db + "`.`" + table + "` ORDER BY 1");
  }
  state.objects = testing::mariadbQuery(
      "SELECT CONCAT('view ', TABLE_NAME, ': ', VIEW_DEFINITION) FROM information_schema.VIEWS WHERE TABLE" + where +
      " UNION ALL SELECT CONCAT('trigger ', TRIGGER_NAME, ' ', ACTION_TIMING, ' ', EVENT_MANIPULATION, ' ', "
      "EVENT_OBJECT_TABLE, ': ', ACTION_STATEMENT) FROM information_schema.TRIGGERS WHERE TRIGGER" +
      where +
      " UNION ALL SELECT CONCAT('routine ', ROUTINE_TYPE, ' ', ROUTINE_NAME, ': ', ROUTINE_DEFINITION) FROM "
      "information_schema.ROUTINES WHERE ROUTINE" +
      where +
      " UNION ALL SELECT CONCAT('event ', EVENT_NAME, ' ', INTERVAL_VALUE, ' ', INTERVAL_FIELD, ': ', "
      "EVENT_DEFINITION) FROM information_schema.EVENTS WHERE EVENT" +
      where + " ORDER BY 1");
  state.definers = restoreLines(
      testing::mariadbQuery("SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE" + where +
                            " UNION ALL SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER" + where +
                            " UNION ALL SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE" + where +
                            " UNION ALL SELECT DEFINER FROM information_schema.EVENTS WHERE EVENT" + where));
  return state;
}

// The account of a restore journey and what it holds. Files: public_html/probe.php reads
// wp-config.php through the link public_html/wp-config.php -> ../shared/wp-config.php; app/
// holds a private folder, the growing log and the SQLite file. Databases: <user>_shop (tables,
// a view, a trigger, a procedure, a function, an event) and <user>_blog (rows only), both made
// through the panel; the objects and rows by the account's database user <user>_app.
class RestoreJourneyAccount {
 public:
  explicit RestoreJourneyAccount(HostPanel& panel) : account_(panel) {}

  HostAccount& account() { return account_; }
  const std::string& user() const { return account_.username(); }
  fs::path home() const { return account_.home(); }
  std::string db(const std::string& name) const { return user() + "_" + name; }
  std::string dbUser() const { return user() + "_app"; }
  fs::path logFile() const { return home() / "app/growing.log"; }
  fs::path sqliteFile() const { return home() / "app/data.sqlite"; }

  void fill() {
    restoreAsUser(user(),
                  "mkdir -p shared app/private && chmod 0700 app/private && "
                  "printf '%s' \"<?php define('KVH_PROBE', '" +
                      std::string(kRestoreProbe) +
                      "');\" > shared/wp-config.php && chmod 0640 shared/wp-config.php && "
                      "ln -s ../shared/wp-config.php public_html/wp-config.php && "
                      "printf '%s' \"<?php require __DIR__ . '/wp-config.php'; echo KVH_PROBE;\" > "
                      "public_html/probe.php && printf '%s' \"<?php echo 'ser' . 'ved';\" > public_html/plain.php && "
                      "printf 'only the owner\\n' > app/private/secret.txt && chmod 0600 app/private/secret.txt && "
                      ": > app/growing.log && sqlite3 app/data.sqlite 'CREATE TABLE hits (n INTEGER PRIMARY KEY)'");
    ApiClient& client = account_.client();
    for (const char* name : {"shop", "blog"}) {
      HttpReply made = client.post("/api/databases", nlohmann::json{{"name", name}}.dump());
      ASSERT_EQ(made.status, 201) << made.body;
    }
    HttpReply dbUserMade = client.post("/api/databases/users",
                                       nlohmann::json{{"username", "app"}, {"password", kRestoreDbPassword}}.dump());
    ASSERT_EQ(dbUserMade.status, 201) << dbUserMade.body;
    restoreAsDbUser(dbUser(), db("shop"),
                    "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(40), price INT);"
                    "CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, item INT, note VARCHAR(40));"
                    "CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 5;"
                    "CREATE TRIGGER items_audit AFTER INSERT ON items FOR EACH ROW "
                    "INSERT INTO audit (item, note) VALUES (NEW.id, 'added');"
                    "CREATE PROCEDURE add_item(IN n VARCHAR(40), IN p INT) "
                    "INSERT INTO items (id, name, price) SELECT COALESCE(MAX(id), 0) + 1, n, p FROM items;"
                    "CREATE FUNCTION price_of(i INT) RETURNS INT READS SQL DATA "
                    "RETURN (SELECT price FROM items WHERE id = i);"
                    "CREATE EVENT tidy_audit ON SCHEDULE EVERY 1 DAY DO DELETE FROM audit WHERE note = 'expired';"
                    "INSERT INTO items VALUES (1, 'tea', 3), (2, 'cake', 7);"
                    "CALL add_item('scone', 2);");
    restoreAsDbUser(dbUser(), db("blog"),
                    "CREATE TABLE posts (id INT PRIMARY KEY, title VARCHAR(60));"
                    "INSERT INTO posts VALUES (1, 'first'), (2, 'second');");
  }

  // The database a backup cannot dump: its name has a character the dump command refuses, made by
  // the account's database user, as phpMyAdmin would.
  std::string addUndumpableDatabase() {
    const std::string name = db("my-db");
    restoreAsDbUser(dbUser(), "",
                    "CREATE DATABASE `" + name + "`; CREATE TABLE `" + name +
                        "`.notes (id INT PRIMARY KEY); INSERT INTO `" + name + "`.notes VALUES (1);");
    return name;
  }

  RestoreTree tree() const {
    return restoreTreeOf(home(), {"public_html", "shared", "app"},
                         {"app/growing.log", "app/data.sqlite", "app/data.sqlite-journal"});
  }

 private:
  HostAccount account_;
};

// Appends to the account's log every few milliseconds and inserts rows into its SQLite file as the
// account's user, until stopped; what the files held at the end is read after the stop.
class RestoreGrowingWriter {
 public:
  explicit RestoreGrowingWriter(const RestoreJourneyAccount& account)
      : user_(account.user()), log_(account.logFile()), sqlite_(account.sqliteFile()) {
    logThread_ = std::thread([this] {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
      for (int i = 0; fd >= 0 && !stop_; ++i) {
        const std::string line = "line " + std::to_string(i) + " of the growing log\n";
        if (::write(fd, line.data(), line.size()) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (fd >= 0) ::close(fd);
    });
    sqliteThread_ = std::thread([this] {
      for (int i = 0; !stop_; ++i) {
        testing::hostRun({"runuser", "-u", user_, "--", "sqlite3", sqlite_.string(),
                          "INSERT INTO hits (n) VALUES (" + std::to_string(i) + ")"});
      }
    });
  }
  ~RestoreGrowingWriter() { stop(); }
  RestoreGrowingWriter(const RestoreGrowingWriter&) = delete;
  RestoreGrowingWriter& operator=(const RestoreGrowingWriter&) = delete;

  void stop() {
    stop_ = true;
    if (logThread_.joinable()) logThread_.join();
    if (sqliteThread_.joinable()) sqliteThread_.join();
  }

 private:
  std::string user_;
  fs::path log_;
  fs::path sqlite_;
  std::atomic<bool> stop_ = false;
  std::thread logThread_;
  std::thread sqliteThread_;
};

std::vector<std::string> restoreSqliteRows(const std::string& user, const fs::path& file) {
  const std::string out = restoreAsUser(user, "sqlite3 " + file.string() + " 'SELECT n FROM hits ORDER BY n'");
  return restoreLines(out);
}

// Everything of the account a restore is compared against, read once the writers stopped.
struct RestoreAccountState {
  RestoreTree tree;
  std::string log;
  std::vector<std::string> sqliteRows;
  std::map<std::string, RestoreDbState> dbs;
};

RestoreAccountState restoreStateOf(const RestoreJourneyAccount& a) {
  RestoreAccountState state;
  state.tree = a.tree();
  state.log = restoreReadFile(a.logFile());
  state.sqliteRows = restoreSqliteRows(a.user(), a.sqliteFile());
  for (const char* name : {"shop", "blog"}) state.dbs[a.db(name)] = restoreDbStateOf(a.db(name));
  return state;
}

// Where the account's state came from. A classic archive holds folders without their modes (they
// come back 0750, public_html aside, which the account's folder rule sets) and its symbolic links.
// An account no restore touched keeps its objects' definer, its own database user.
enum class RestoreSource { untouched, snapshot, classicArchive };

// A database object's definer after a load is the loader of that database: locked, and with
// rights on that one database only.
void expectConfinedLoader(const std::string& definer, const std::string& database) {
  const std::string user = definer.substr(0, definer.find('@'));
  ASSERT_EQ(user, "KRST_" + database);
  EXPECT_EQ(testing::mariadbQuery("SELECT JSON_VALUE(Priv, '$.account_locked') FROM mysql.global_priv WHERE User = '" +
                                  user + "' AND Host = 'localhost'"),
            "1\n");
  std::string escaped;
  // As the client's batch output writes it: the grant's \_ with its backslash escaped.
  for (const char c : database) escaped += (c == '_' ? "\\\\_" : std::string(1, c));
  for (const std::string& grant : restoreLines(testing::mariadbQuery("SHOW GRANTS FOR '" + user + "'@'localhost'"))) {
    const bool usage = grant.starts_with("GRANT USAGE ON *.* TO");
    const bool own = grant.find("ON `" + escaped + "`.* TO") != std::string::npos;
    EXPECT_TRUE(usage || own) << grant;
  }
}

// The restored account against what it held: the same files, modes, owners and link; the growing
// files as a part of what they held at the end; every database object back, its definer the
// database's confined loader; the site served by the account's PHP.
void expectRestored(RestoreJourneyAccount& a, const RestoreAccountState& before, RestoreSource source,
                    const std::string& label) {
  SCOPED_TRACE(label);
  const RestoreTree after = a.tree();
  const bool classic = source == RestoreSource::classicArchive;
  for (auto [path, node] : before.tree) {
    if (classic && node.type == 'd' && path != "public_html") node.mode = 0750;
    if (node.type == 'l') node.group.clear();  // a link's group grants nothing
    const auto found = after.find(path);
    if (found == after.end()) {
      ADD_FAILURE() << path << " is missing";
      continue;
    }
    RestoreNode now = found->second;
    if (now.type == 'l') now.group.clear();
    EXPECT_EQ(now, node) << path;
  }
  for (const auto& [path, node] : after) EXPECT_TRUE(before.tree.contains(path)) << path << " was not there";

  const std::string log = restoreReadFile(a.logFile());
  EXPECT_FALSE(log.empty()) << "the growing log came back empty";
  EXPECT_TRUE(before.log.starts_with(log))
      << "the restored log (" << log.size() << " bytes) is not what the log held first";
  const std::vector<std::string> rows = restoreSqliteRows(a.user(), a.sqliteFile());
  EXPECT_LE(rows.size(), before.sqliteRows.size());
  EXPECT_TRUE(std::equal(
      rows.begin(), rows.end(), before.sqliteRows.begin(),
      before.sqliteRows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), before.sqliteRows.size()))))
      << "the SQLite rows are not the first ones written";

  for (const auto& [name, state] : before.dbs) {
    const RestoreDbState now = restoreDbStateOf(name);
    EXPECT_EQ(now.rows, state.rows) << name;
    EXPECT_EQ(now.objects, state.objects) << name;
    const std::set<std::string> definers(now.definers.begin(), now.definers.end());
    for (const std::string& definer : definers) {
      if (source == RestoreSource::untouched) {
        EXPECT_EQ(definer, a.dbUser() + "@localhost");
      } else {
        expectConfinedLoader(definer, name);
      }
    }
  }
  testing::SiteReply plain = testing::visit(a.account().domain(), "/plain.php");
  EXPECT_EQ(plain.body, "served") << plain.status << plain.error;
  testing::SiteReply linked = testing::visit(a.account().domain(), "/probe.php");
  EXPECT_EQ(linked.body, kRestoreProbe) << linked.status << linked.error;
}

// Every blob of a snapshot repository cut shorter than any content of its recorded size seals to;
// the blobs are put back when the object goes.
class RestoreSpoiledBlobs {
 public:
  explicit RestoreSpoiledBlobs(const fs::path& repository) {
    for (const auto& entry : fs::recursive_directory_iterator(repository)) {
      if (entry.is_directory() && entry.path().filename() == "blobs") blobs_ = entry.path();
    }
    if (blobs_.empty()) throw std::runtime_error("no blobs folder in " + repository.string());
    saved_ = blobs_.string() + ".saved";
    fs::copy(blobs_, saved_, fs::copy_options::recursive);
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(blobs_)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    for (const fs::path& file : files) fs::resize_file(file, 8);
  }
  ~RestoreSpoiledBlobs() {
    fs::remove_all(blobs_);
    fs::rename(saved_, blobs_);
  }
  RestoreSpoiledBlobs(const RestoreSpoiledBlobs&) = delete;
  RestoreSpoiledBlobs& operator=(const RestoreSpoiledBlobs&) = delete;

 private:
  fs::path blobs_;
  fs::path saved_;
};

// Waits for a restore's log row to leave "running"; the row.
nlohmann::json restoreFinished(HostPanel& panel, const std::string& restoreId) {
  ApiClient admin = panel.admin();
  nlohmann::json row;
  const bool ended = testing::waitFor(
      [&] {
        row = jsonOf(admin.get("/api/admin/backups/restoration-logs?id=" + restoreId));
        return row.is_object() && row.value("status", "running") != "running";
      },
      kRestoreWait);
  EXPECT_TRUE(ended) << "restore " << restoreId << " still running: " << row.dump();
  return row;
}

std::string restoreStarted(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 200) << reply.body;
  return jsonOf(reply).value("id", "");
}

std::string restoreUniqueName() {
  static std::mt19937 engine{std::random_device{}()};
  return std::string(testing::kHostPrefix) + std::to_string(std::uniform_int_distribution<int>(100000, 999999)(engine));
}

TEST(HostRestore, SnapshotTakenWhileFilesChangeRestoresTheAccountWholeAndInPart) {
  HostPanel panel;
  RestoreJourneyAccount a(panel);
  ASSERT_NO_FATAL_FAILURE(a.fill());
  ApiClient admin = panel.admin();
  const fs::path folder = fs::path("/var/tmp") / (restoreUniqueName() + "-snapshots");
  HttpReply dest =
      admin.post("/api/admin/backups/destinations",
                 nlohmann::json{{"name", "local"}, {"kind", "local"}, {"remotePath", folder.string()}}.dump());
  ASSERT_EQ(dest.status, 200) << dest.body;
  const std::string destinationId = jsonOf(dest)["id"].get<std::string>();
  struct RemoveFolder {
    fs::path path;
    ~RemoveFolder() { fs::remove_all(path); }
  } removeFolder{folder};

  RestoreGrowingWriter writer(a);
  HttpReply run = admin.post(
      "/api/admin/snapshots/run",
      nlohmann::json{{"destinationId", destinationId}, {"accountIds", nlohmann::json::array({a.account().id()})}}
          .dump());
  ASSERT_EQ(run.status, 200) << run.body;
  const std::string runId = jsonOf(run)["runId"].get<std::string>();
  nlohmann::json runRow;
  ASSERT_TRUE(testing::waitFor(
      [&] {
        for (const auto& r : jsonOf(admin.get("/api/admin/snapshots/runs"))) {
          if (r.value("id", "") == runId && !r["finishedAt"].is_null()) runRow = r;
        }
        return !runRow.is_null();
      },
      kRestoreWait));
  writer.stop();
  // A file that changed while it was read makes the snapshot partial, naming it; nothing else may.
  EXPECT_NE(runRow["status"], "failed") << runRow.dump();
  const RestoreAccountState before = restoreStateOf(a);

  const nlohmann::json listed = jsonOf(admin.get("/api/admin/snapshots?destinationId=" + destinationId));
  std::string snapshotId;
  for (const auto& acct : listed["accounts"]) {
    if (acct["username"] == a.user() && !acct["snapshots"].empty())
      snapshotId = acct["snapshots"][0]["id"].get<std::string>();
  }
  ASSERT_FALSE(snapshotId.empty()) << listed.dump();
  for (const auto& acct : listed["accounts"]) {
    if (acct["username"] != a.user()) continue;
    for (const std::string& problem : restoreLines(acct["snapshots"][0].value("problems", ""))) {
      EXPECT_NE(problem.find("changed while it was read"), std::string::npos) << problem;
    }
  }
  const auto restore = [&](nlohmann::json body) {
    body["destinationId"] = destinationId;
    body["username"] = a.user();
    body["snapshotId"] = snapshotId;
    return restoreFinished(panel, restoreStarted(panel.admin().post("/api/admin/snapshots/restore", body.dump())));
  };

  // A repository whose blobs cannot hold what the snapshot recorded: the whole restore is refused
  // before it tears anything of the account down.
  {
    const RestoreSpoiledBlobs spoiled(folder);
    nlohmann::json refused = restore({{"full", true}});
    EXPECT_EQ(refused["status"], "failed") << refused.dump();
  }
  expectRestored(a, before, RestoreSource::untouched, "the account after a refused whole restore");

  // Whole: the account is made anew from the snapshot.
  nlohmann::json whole = restore({{"full", true}});
  EXPECT_EQ(whole["status"], "success") << whole.dump();
  a.account().reloadAfterRestore();
  expectRestored(a, before, RestoreSource::snapshot, "full snapshot restore");

  // A path the snapshot lacks fails, and changes nothing.
  nlohmann::json missing = restore({{"paths", nlohmann::json::array({"no-such-folder"})}});
  EXPECT_EQ(missing["status"], "failed") << missing.dump();

  // In part: one folder and one database come back; what else changed since stays as it is now.
  restoreAsUser(a.user(), "printf 'edited' > shared/wp-config.php && printf 'new' > app/notes.txt");
  testing::mariadbQuery("DELETE FROM `" + a.db("shop") + "`.items WHERE id = 1; INSERT INTO `" + a.db("blog") +
                        "`.posts VALUES (3, 'third')");
  const RestoreDbState blogNow = restoreDbStateOf(a.db("blog"));
  const std::string notes = restoreReadFile(a.home() / "app/notes.txt");
  nlohmann::json part =
      restore({{"paths", nlohmann::json::array({"shared"})}, {"databases", nlohmann::json::array({a.db("shop")})}});
  EXPECT_EQ(part["status"], "success") << part.dump();
  EXPECT_EQ(part["currentStep"], "Complete") << part.dump();
  EXPECT_EQ(restoreReadFile(a.home() / "shared/wp-config.php"), before.tree.at("shared/wp-config.php").data);
  EXPECT_EQ(restoreDbStateOf(a.db("shop")), before.dbs.at(a.db("shop")));
  EXPECT_EQ(restoreDbStateOf(a.db("blog")), blogNow) << "a database the restore did not name changed";
  EXPECT_EQ(restoreReadFile(a.home() / "app/notes.txt"), notes) << "a file the restore did not name changed";

  // The account deleted: a restore without asking for a whole one makes it anew.
  ASSERT_EQ(a.account().remove().status, 200);
  nlohmann::json deleted = restore({{"paths", nlohmann::json::array({"app"})}});
  EXPECT_EQ(deleted["status"], "success") << deleted.dump();
  a.account().reloadAfterRestore();
  expectRestored(a, before, RestoreSource::snapshot, "snapshot restore of the deleted account");
}

// An SFTP server for classic backups: a private sshd on loopback and a login user (named with the
// tier's prefix) whose home keeps the archives.
struct RestoreSftpServer {
  testing::LoginUser login;
  std::unique_ptr<testing::SshdServer> sshd;
  std::string password = "Kvh-sftp-Pass-2026x";

  void start() {
    const Result<void> made = login.make(testing::kHostPrefix, std::string(testing::kHostPrefix) + "-sftp", password);
    ASSERT_TRUE(made) << made.error().message();
    fs::create_directories(login.home() / "backups");
    testing::hostRun({"chown", login.name() + ":" + login.name(), (login.home() / "backups").string()});
    testing::SshdServer::Options options;
    options.passwordAuth = true;
    auto started = testing::SshdServer::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    sshd = std::move(*started);
  }
};

// Waits for the newest log row of a job to leave "running"; the row.
nlohmann::json restoreJobFinished(ApiClient& admin, const std::string& jobId) {
  nlohmann::json row;
  const bool ended = testing::waitFor(
      [&] {
        for (const auto& entry : jsonOf(admin.get("/api/admin/backups/logs"))) {
          if (entry.value("jobId", "") == jobId && entry.value("status", "running") != "running") {
            row = entry;
            return true;
          }
        }
        return false;
      },
      kRestoreWait);
  EXPECT_TRUE(ended) << "backup job " << jobId << " still running";
  return row;
}

TEST(HostRestore, ClassicBackupRestoresTheAccountWholeAfterDeletionAndForTheDay) {
  HostPanel panel;
  RestoreJourneyAccount a(panel);
  ASSERT_NO_FATAL_FAILURE(a.fill());
  const std::string undumpable = a.addUndumpableDatabase();
  // In case the journey ends before the account's deletion takes it.
  struct DropUndumpable {
    std::string name;
    ~DropUndumpable() { testing::hostRun({"mariadb", "-e", "DROP DATABASE IF EXISTS `" + name + "`"}); }
  } dropUndumpable{undumpable};
  RestoreSftpServer sftp;
  ASSERT_NO_FATAL_FAILURE(sftp.start());
  ApiClient admin = panel.admin();
  HttpReply dest = admin.post("/api/admin/backups/destinations",
                              nlohmann::json{{"name", "sftp"},
                                             {"host", "127.0.0.1"},
                                             {"port", sftp.sshd->port()},
                                             {"username", sftp.login.name()},
                                             {"password", sftp.password},
                                             {"remotePath", (sftp.login.home() / "backups").string()}}
                                  .dump());
  ASSERT_EQ(dest.status, 200) << dest.body;
  const std::string destinationId = jsonOf(dest)["id"].get<std::string>();
  HttpReply job = admin.post("/api/admin/backups/jobs", nlohmann::json{{"name", "nightly"},
                                                                       {"accountId", a.account().id()},
                                                                       {"destinationId", destinationId},
                                                                       {"schedule", "0 3 * * *"},
                                                                       {"dbInclude", 1}}
                                                            .dump());
  ASSERT_EQ(job.status, 201) << job.body;
  const std::string jobId = jsonOf(job)["id"].get<std::string>();

  RestoreGrowingWriter writer(a);
  ASSERT_EQ(admin.post("/api/admin/backups/jobs/" + jobId + "/run").status, 200);
  const nlohmann::json log = restoreJobFinished(admin, jobId);
  writer.stop();
  EXPECT_EQ(log["status"], "success") << log.dump();
  EXPECT_NE(log.value("logMessage", "").find(undumpable), std::string::npos)
      << "the run does not name the database it could not dump: " << log.dump();
  const RestoreAccountState before = restoreStateOf(a);

  const nlohmann::json files = jsonOf(admin.get("/api/admin/backups/remote-files?destinationId=" + destinationId));
  ASSERT_TRUE(files.is_array() && files.size() == 1) << files.dump();
  const std::string fileName = files[0]["fileName"].get<std::string>();
  const auto restore = [&](const std::string& route, nlohmann::json body) {
    body["destinationId"] = destinationId;
    return restoreFinished(panel, restoreStarted(panel.admin().post(route, body.dump())));
  };
  const nlohmann::json account = {{"username", a.user()}, {"fileName", fileName}};

  // Whole, over the live account: the database without a dump is named, the rest comes back.
  nlohmann::json body = account;
  body["fullRestore"] = true;
  nlohmann::json whole = restore("/api/admin/backups/restore", body);
  EXPECT_EQ(whole["status"], "success") << whole.dump();
  EXPECT_NE(whole.value("logOutput", "").find(undumpable), std::string::npos) << whole.dump();
  a.account().reloadAfterRestore();
  expectRestored(a, before, RestoreSource::classicArchive, "full restore");

  // The account deleted, then restored from the same archive.
  ASSERT_EQ(a.account().remove().status, 200);
  EXPECT_EQ(testing::mariadbQuery("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" +
                                  undumpable + "'"),
            "0\n")
      << "the deletion left a database of the account";
  nlohmann::json deleted = restore("/api/admin/backups/restore", account);
  EXPECT_EQ(deleted["status"], "success") << deleted.dump();
  a.account().reloadAfterRestore();
  expectRestored(a, before, RestoreSource::classicArchive, "restore of the deleted account");

  // Every account of the day.
  nlohmann::json day = restore("/api/admin/backups/restore-all", {{"date", fileName.substr(0, 10)}});
  EXPECT_EQ(day["status"], "success") << day.dump();
  EXPECT_EQ(day.value("logOutput", "").find("Account Failed"), std::string::npos) << day.dump();
  a.account().reloadAfterRestore();
  expectRestored(a, before, RestoreSource::classicArchive, "restore of the day");

  // In part: one database comes back; the other keeps what changed since.
  testing::mariadbQuery("DELETE FROM `" + a.db("shop") + "`.items WHERE id = 1; INSERT INTO `" + a.db("blog") +
                        "`.posts VALUES (3, 'third')");
  const RestoreDbState blogNow = restoreDbStateOf(a.db("blog"));
  const RestoreTree treeNow = a.tree();
  body = account;
  body["selectedDatabases"] = nlohmann::json::array({a.db("shop")});
  nlohmann::json part = restore("/api/admin/backups/restore", body);
  EXPECT_EQ(part["status"], "success") << part.dump();
  EXPECT_EQ(restoreDbStateOf(a.db("shop")), before.dbs.at(a.db("shop")));
  EXPECT_EQ(restoreDbStateOf(a.db("blog")), blogNow) << "a database the restore did not name changed";
  EXPECT_EQ(a.tree(), treeNow) << "the files changed in a database restore";

  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(a.home() / "public_html/wp-config.php")));
  EXPECT_EQ(testing::visit(a.account().domain(), "/probe.php").body, kRestoreProbe);
}

}  // namespace
}  // namespace korvel
