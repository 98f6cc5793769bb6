// One account's transfer onto this server, as root on the real host services (nginx, a MariaDB
// server, system users), from a source that is a loopback sshd whose forced command answers only
// the exact commands it was given: every command the transfer sends is compared byte for byte,
// and what the source "has" is the canned output the test wrote. A cPanel source packs the
// account with pkgacct (which needs root there: the stand-in only checks the command and names a
// folder) and sends the cpmove archive the test built; a Korvel source sends a tar stream of the
// home, database users with their password hashes, dumps, crontab and DNS records. The stream is
// cut off past the receiving package's disk quota.
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "database/account_store.h"
#include "database/db.h"
#include "handlers/transfer.h"
#include "support/host_account.h"
#include "support/http_client.h"
#include "support/mariadb_server.h"
#include "support/nginx_server.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/crontab.h"
#include "system/host_form.h"
#include "system/linux_user.h"
#include "system/mariadb.h"
#include "system/nginx.h"
#include "system/phpfpm.h"
#include "system/process.h"
#include "system/remote_ssh.h"
#include "system/safety.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The forced command: the exact command text selects a canned answer and is logged; anything
// else fails, but for the database client's commands when the test gave the source a database.
constexpr const char* kTransferJobAnswerScript = R"sh(d=$(dirname "$0")
printf '%s\n' "$SSH_ORIGINAL_COMMAND" >> "$d/commands.log"
for f in "$d"/*.cmd; do
  [ -f "$f" ] || continue
  if [ "$(cat "$f")" = "$SSH_ORIGINAL_COMMAND" ]; then
    b=${f%.cmd}
    cat "$b.out"
    exit "$(cat "$b.rc")"
  fi
done
# With a source database server, its client commands run for real (settings in ~/.my.cnf).
case "$SSH_ORIGINAL_COMMAND" in
  "mysql -N -e "*|"mysqldump "*) [ -f "$HOME/.my.cnf" ] && exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac
printf 'unexpected command: %s\n' "$SSH_ORIGINAL_COMMAND" >&2
exit 97
)sh";

// A name ending in '/' stands for a folder, and its data is then ignored.
struct TransferJobTarEntry {
  std::string name;
  std::string data;
};

// A tar archive (gzip-compressed when asked) of plain files and the folders above them.
void transferJobWriteTar(const std::string& path, const std::vector<TransferJobTarEntry>& entries, bool gzip) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const TransferJobTarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    const bool folder = e.name.ends_with('/');
    archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, folder ? 0755 : 0644);
    // The header carries the size, so it has to be set before the header is written; folders have
    // no data and need none.
    if (!folder) archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    if (!folder) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the filter. Callers copy the file right
  // afterwards, so it has to be complete here.
  archive_write_close(a);
  archive_write_free(a);
}

// Builds both ends of a transfer for each test. A test registers the source's answers, builds a
// request against the running sshd, runs transfer() and then checks the reported states and what
// arrived in the home, the panel database and MariaDB. The settings it replaces are process-wide,
// so SetUp saves them and TearDown puts them back.
class TransferAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp, but TearDown still runs; prepared_ is false at that point, which
    // stops it from "restoring" settings that were not saved.
    if (::geteuid() != 0) GTEST_SKIP() << "accounts are made on the host as root";
    system::setDevModeForTesting(false);
    previousNginx_ = system::nginxSettings();
    previousPHP_ = system::phpFPMSettings();
    previousHome_ = config::homeBase();
    previousData_ = config::dataDir();
    previousClient_ = system::mysqlClient();
    // The source's SSH user has its home below this folder, so the folder is opened to 0755 for it
    // to pass through.
    root_ = testing::TempDir("korvel-transfer-job-");
    ::chmod(root_.path().c_str(), 0755);
    // All previous settings are saved by now. From here TearDown does its full work, even when a
    // later assertion ends SetUp halfway.
    prepared_ = true;
    std::random_device device;
    // Six random digits keep runs on one host apart: 481516 gives the account kt481516 and the
    // source user ktsrc481516.
    const std::string suffix = std::to_string(std::uniform_int_distribution<unsigned>(100000, 999999)(device));
    name_ = "kt" + suffix;
    sshUser_ = "ktsrc" + suffix;

    // This server: nginx, MariaDB, PHP-FPM pools in a private folder, home base and data directory.
    auto nginx = testing::startTestNginx(root_.string());
    ASSERT_TRUE(nginx) << nginx.error().message();
    nginx_ = std::move(*nginx);
    auto mariadb = testing::MariaDBServer::Start();
    ASSERT_TRUE(mariadb) << mariadb.error().message();
    mariadb_ = std::move(*mariadb);
    // Points the panel's database client at the test's own server. It has to come before
    // SetupMariaDBAdmin, which would otherwise work with the previous client settings.
    system::SetMySQLClient({.connectionArgs = mariadb_->clientArgs()});
    testing::useTestPHPLayout(root_.string());
    config::setHomeBase(root_.string() + "/home");
    fs::create_directories(root_.string() + "/home");
    config::setDataDir(root_.string() + "/data");
    // This also creates data/ above it, the folder in which panel.db is opened below.
    fs::create_directories(scratch());
    ASSERT_TRUE(system::SetupMariaDBAdmin());
    auto db = database::DB::New(root_.string() + "/data/panel.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    // Package for the accounts the transfers create. Tests that need other limits update the whole
    // table, this row included, before they start a transfer.
    ASSERT_TRUE(db_->exec("INSERT INTO packages (id, name) VALUES ('p1', 'basic')"));
    cfg_.NginxConfigDir = nginx_->confDir();

    // The source: a system user whose every command goes to the answer script.
    fs::create_directories(remote());
    testing::writeText(remote() / "answer.sh", kTransferJobAnswerScript);
    // The home is remote(), which already exists, so -M leaves it alone. -U makes a group of the
    // same name, which the chown below relies on, and sshd runs the forced command through the
    // login shell.
    ASSERT_TRUE(testing::runUserTool("useradd", {"-M", "-U", "-d", remote().string(), "-s", "/bin/sh", sshUser_}));
    // Set only after useradd succeeded, so TearDown does not try to delete a user this test did
    // not make.
    sshUserMade_ = true;
    ASSERT_TRUE(testing::runUserTool("chown", {"-R", sshUser_ + ":" + sshUser_, remote().string()}));
    system::Command chpasswd;
    chpasswd.program = "chpasswd";
    // chpasswd reads "user:password" lines from its input, which keeps the password out of the
    // process list.
    chpasswd.stdinData = sshUser_ + ":" + sshPassword_ + "\n";
    chpasswd.timeout = std::chrono::seconds(30);
    ASSERT_TRUE(system::runProcess(chpasswd).ok());
    testing::SshdServer::Options options;
    options.passwordAuth = true;
    // sshd runs this script in place of whatever the client asks for and hands over the requested
    // text in SSH_ORIGINAL_COMMAND, which the script compares and logs.
    options.extraConfig = "ForceCommand /bin/sh " + (remote() / "answer.sh").string();
    auto sshd = testing::SshdServer::Start(options);
    ASSERT_TRUE(sshd) << sshd.error().message();
    sshd_ = std::move(*sshd);
  }

  void TearDown() override {
    if (!prepared_) return;
    // The source's sshd goes before its user, because userdel refuses a user who still has running
    // processes. Results of the deletions are dropped: a test whose transfer is refused has no
    // account to delete.
    sshd_.reset();
    if (sshUserMade_) (void)testing::runUserTool("userdel", {sshUser_});
    (void)system::DeleteLinuxUser(name_);
    db_.reset();
    mariadb_.reset();
    nginx_.reset();
    // The servers are gone by now; these calls put back the process-wide values SetUp saved, so a
    // later test in the same process starts from them.
    system::SetMySQLClient(previousClient_);
    system::setNginxSettings(previousNginx_);
    system::setPHPFPMSettings(previousPHP_);
    config::setHomeBase(previousHome_);
    config::setDataDir(previousData_);
  }

  // Serves as the SSH user's home and as the script's own folder at once, so a .my.cnf written
  // here is the one the script looks for in $HOME.
  fs::path remote() const { return root_.path() / "remote"; }
  std::string scratch() const { return root_.string() + "/data/tmp/transfer-job"; }

  // The canned answer to one exact command (the output read from a file, so bytes of any kind).
  void answerFile(const std::string& command, const fs::path& output, int rc = 0) {
    // One number names three files: the first answer is 0.cmd, 0.out and 0.rc. The script stops at
    // the first .cmd that matches, so registering the same command again does not add a second
    // reply.
    const fs::path b = remote() / std::to_string(answers_++);
    testing::writeText(b.string() + ".cmd", command);
    fs::copy_file(output, b.string() + ".out");
    testing::writeText(b.string() + ".rc", std::to_string(rc));
    // The new files belong to root. Handing the folder over again lets the script, which runs as
    // the SSH user, read them whatever the umask was.
    ASSERT_TRUE(testing::runUserTool("chown", {"-R", sshUser_ + ":" + sshUser_, remote().string()}));
  }
  void answer(const std::string& command, const std::string& output, int rc = 0) {
    // Uses the counter before answerFile raises it, so the text for 0.cmd is kept in answer-0 and
    // no two calls share a file.
    const fs::path file = root_.path() / ("answer-" + std::to_string(answers_));
    testing::writeText(file, output);
    answerFile(command, file, rc);
  }
  // pkgacct run on the source as root, naming the folder it packed the account into; the archive
  // fetched from there; the folder removed.
  void answerPkgacct(const std::string& folder, const fs::path& archive) {
    // The first answer only prints the folder, and the two commands below contain it. A transfer
    // that did not use the printed name would send a text without an answer and get exit code 97.
    answer("d=$(mktemp -d /root/korvel-transfer.XXXXXXXX) && /scripts/pkgacct '" + name_ +
               "' \"$d\" >/dev/null 2>&1 && echo \"$d\"",
           folder + "\n");
    answerFile("cat -- '" + folder + "/cpmove-" + name_ + ".tar.gz'", archive);
    answer("rm -rf -- '" + folder + "'", "");
  }
  // A Korvel source's account: its home as a tar stream, its databases, its database users with
  // their hashes and its panel's DNS records of the domain.
  void answerKorvelAccount(const std::string& user, const std::string& domain,
                           const std::vector<TransferJobTarEntry>& home, const std::string& databases,
                           const std::string& users, const std::string& dns) {
    // The user is part of the file name because one test registers two source accounts, and the
    // tars must not overwrite each other.
    const fs::path tar = root_.path() / ("home-" + user + ".tar");
    // Not compressed, because the command answered below asks tar for a plain stream.
    transferJobWriteTar(tar.string(), home, false);
    answerFile("tar -C '/home/" + user + "' -cf - .", tar);
    // Each '\'' closes the shell's quote, adds a literal one and reopens it. For kt481516 MariaDB
    // receives the pattern 'kt481516\\_%'; its string parser turns the double backslash into one,
    // and LIKE then takes the underscore literally, so a database such as kt481516x is not
    // matched.
    answer("mysql -N -e 'SHOW DATABASES LIKE '\\''" + user + "\\\\_%'\\'''", databases);
    // The answer holds one user per line, name and hash parted by a tab and without a header row
    // because of -N. The account's own name matches as well as names with its prefix.
    answer(
        "mysql -N -e 'SELECT User, authentication_string FROM mysql.user WHERE Host = '\\''localhost'\\'' AND (User "
        "= '\\''" +
            user + "'\\'' OR User LIKE '\\''" + user + "\\\\_%'\\'')'",
        users);
    // The answer is a JSON array of records, as -json prints it. The records are picked by the
    // domain's name, so the account's name does not appear in this command.
    answer(
        "sqlite3 -readonly -json '/var/lib/korvel/tervane.db' 'SELECT r.type, r.name, r.content, r.ttl, r.priority "
        "FROM dns_records r JOIN domains d ON d.id = r.domain_id WHERE d.name = '\\''" +
            domain + "'\\'' ORDER BY r.type, r.name'",
        dns);
  }
  // The script logs a command before it looks for an answer, so commands that were refused are in
  // this list too and raise the counts the tests check.
  std::vector<std::string> commandsRun() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::readText(remote() / "commands.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Fills in a request that logs in with the password and creates a new account. A test that wants
  // something else changes the returned value, as the transfer into an existing account does.
  backup::StartTransferRequest request(const std::string& sourceType) const {
    backup::StartTransferRequest r;
    r.sourceType = sourceType;
    r.hostname = "127.0.0.1";
    r.sshPort = sshd_->port();
    r.sshUser = sshUser_;
    r.sshPass = sshPassword_;
    r.targetType = "new";
    // Asks the running sshd for its key, so host and port have to be set before this line. The
    // result goes into the request as the host key.
    auto key = r.remote().Fingerprint();
    // ASSERT cannot be used in a function that returns a value; a failure is recorded here and the
    // request goes on with an empty key.
    EXPECT_TRUE(key) << key.error().message();
    r.sshHostKey = key ? *key : "";
    return r;
  }

  // Runs one account's transfer; the states it went through, "<status>: <message>".
  std::vector<std::string> transfer(const backup::StartTransferRequest& r, const backup::TransferAccountInput& a) {
    // The callback appends to this local by reference, so the states are complete once the
    // transfer call has returned. Tests mostly look at the last one, which tells the outcome.
    std::vector<std::string> states;
    backup::linuxTransferOne(*db_, cfg_, handlers::transferDomainAdder(*db_, cfg_))(
        r, a, scratch(), [&](std::string_view status, std::string_view message) {
          states.push_back(std::string(status) + ": " + std::string(message));
        });
    return states;
  }

  // A failed query comes back as "error: ..." text, so a comparison with a count fails and shows
  // the reason. Line ends and blanks are trimmed, which lets tests compare with plain "2" or "0".
  std::string targetSQL(const std::string& sql) const {
    auto out = mariadb_->rootSQL(sql);
    std::string text = out ? *out : "error: " + out.error().message();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  // MariaDB's native hash of a password, as a source server would hold it.
  std::string nativeHash(const std::string& password) const {
    // The target server computes the hash, so the test can send it as the source's and later log
    // in with the password behind it.
    return targetSQL("SELECT PASSWORD('" + password + "');");
  }

  // Puts a domain's records on one line as "type name content ttl priority", with '-' for a
  // missing priority and '|' between records. The inner query sorts by type and name, so tests can
  // compare the whole text.
  std::string dnsOf(const std::string& domain) const {
    auto row = db_->queryRow(
        "SELECT GROUP_CONCAT(r.t, '|') AS t FROM (SELECT d.type || ' ' || d.name || ' ' || d.content || ' ' || d.ttl "
        "|| ' ' || IFNULL(d.priority, '-') AS t FROM dns_records d JOIN domains m ON m.id = d.domain_id WHERE m.name = "
        "? ORDER BY d.type, d.name) r",
        domain);
    // A failed query and a missing row both give an empty text, which shows up as a mismatch in
    // the tests.
    return row && *row ? (*row)->text("t") : "";
  }

  bool prepared_ = false;
  bool sshUserMade_ = false;
  int answers_ = 0;
  // Declared ahead of the servers: members are destroyed in reverse order, so a server that is
  // still held stops before its folder goes.
  testing::TempDir root_;
  std::string name_;
  std::string sshUser_;
  std::string sshPassword_ = "Source-Shell-Pass-2231";
  std::unique_ptr<testing::NginxServer> nginx_;
  std::unique_ptr<testing::MariaDBServer> mariadb_;
  std::unique_ptr<testing::SshdServer> sshd_;
  std::unique_ptr<database::DB> db_;
  config::Config cfg_;
  system::NginxSettings previousNginx_;
  system::PHPFPMSettings previousPHP_;
  system::MySQLClient previousClient_;
  std::string previousHome_;
  std::string previousData_;
};

// Follows a cPanel account from the pack command to a working site: files, web server entry, DNS
// zone, database and database user all come out of the one archive.
TEST_F(TransferAccountTest, CpanelAccountIsPackedFetchedAndRestored) {
  const std::string domain = name_ + ".test";
  // Has the shape mktemp would return: eight characters in place of the eight X's in the command's
  // template.
  const std::string folder = "/root/korvel-transfer.Qx7Lm2Zp";
  const std::string appHash = nativeHash("Cpanel-App-Pass-77");
  const std::string top = "cpmove-" + name_;
  const fs::path archive = root_.path() / "built.tar.gz";
  // The parts depend on each other: cp/ names the user and the domain, the zone file is found
  // under that domain, and mysql.sql holds the hash and the grant for the dump's database. The
  // backslash in the grant makes the underscore literal instead of a wildcard.
  transferJobWriteTar(
      archive.string(),
      {{top + "/", ""},
       {top + "/cp/" + name_, "USER=" + name_ + "\nDNS=" + domain + "\nCONTACTEMAIL=owner@example.com\n"},
       {top + "/dnszones/" + domain + ".db", "$TTL 3600\n" + domain + ". IN A 192.0.2.44\n"},
       {top + "/homedir/public_html/index.php", "<?php echo 'from cpanel';"},
       {top + "/mysql/" + name_ + "_wp.sql",
        "CREATE TABLE posts (id INT PRIMARY KEY, title VARCHAR(20));\nINSERT INTO posts VALUES (1,'hello');\n"},
       {top + "/mysql.sql", "GRANT USAGE ON *.* TO '" + name_ + "_wp'@'localhost' IDENTIFIED BY PASSWORD '" + appHash +
                                "';\nGRANT ALL PRIVILEGES ON `" + name_ + "\\_wp`.* TO '" + name_ +
                                "_wp'@'localhost';\n"}},
      true);
  answerPkgacct(folder, archive);

  backup::StartTransferRequest r = request("whm");
  r.targetPassword = "Client-Pass-9051";
  const std::vector<std::string> states = transfer(r, {name_, domain, ""});
  ASSERT_FALSE(states.empty());
  EXPECT_THAT(states.back(), StartsWith("completed: Restored account " + name_))
      << ::testing::PrintToString(states) << sshd_->log();
  // Pack, fetch and remove are the whole conversation; an extra or refused command would raise the
  // count.
  EXPECT_EQ(commandsRun().size(), 3U) << ::testing::PrintToString(commandsRun());
  EXPECT_EQ(commandsRun().back(), "rm -rf -- '" + folder + "'") << "the packed folder is removed on the source";

  EXPECT_EQ(testing::readText(system::HomeDir(name_) + "/public_html/index.php"), "<?php echo 'from cpanel';");
  EXPECT_TRUE(system::VhostExists(domain, cfg_.NginxConfigDir));
  // The zone names the record by the full domain, which is stored as "@". It has no TTL of its own
  // and so takes 3600 from the $TTL line, and an A record has no priority.
  EXPECT_EQ(dnsOf(domain), "A @ 192.0.2.44 3600 -");
  // One login checks three things together: the hash was carried over, the grant reaches the
  // database and the dump was loaded.
  auto rows = mariadb_->loginSQL(name_ + "_wp", "Cpanel-App-Pass-77", "SELECT title FROM " + name_ + "_wp.posts;");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_THAT(*rows, HasSubstr("hello"));
  EXPECT_EQ(targetSQL("SELECT COUNT(*) FROM mysql.user WHERE User = '" + name_ + "_wp' AND authentication_string = '" +
                      appHash + "';"),
            "2")
      << "the user comes with the source's hash, on both local hosts";
}

// Runs two transfers in a row. The second goes into the account the first one made and needs its
// _app user to be there, so the two halves cannot be swapped or split.
TEST_F(TransferAccountTest, KorvelAccountBringsDatabaseUsersAndDNSRecords) {
  const std::string domain = name_ + ".test";
  const std::string appHash = nativeHash("Korvel-App-Pass-41");
  // Each list mixes what belongs to the account with what does not: a foreign database, a user
  // without the prefix, a name with a blank and a record type that is not taken over. The _sock
  // user has the prefix but no usable hash.
  answerKorvelAccount(
      name_, domain, {{"public_html/", ""}, {"public_html/index.php", "<?php echo 'korvel';"}},
      name_ + "_shop\nforeign_db\n",
      name_ + "_app\t" + appHash + "\n" + name_ + "_sock\tinvalid\nintruder\t" + appHash + "\nbad name\t\n",
      R"([{"type":"A","name":"@","content":"192.0.2.7","ttl":600,"priority":null},
{"type":"MX","name":"@","content":"mail.example.net","ttl":3600,"priority":10},
{"type":"HINFO","name":"@","content":"x","ttl":3600,"priority":null}])");
  answer("crontab -l -u '" + name_ + "'", "5 4 * * * php /home/" + name_ + "/public_html/cron.php\n");
  // Only the account's own database has a dump to give. Asking for foreign_db would end in exit
  // code 97.
  answer("mysqldump --single-transaction --skip-lock-tables --routines -- '" + name_ + "_shop'",
         "CREATE TABLE items (id INT PRIMARY KEY, label VARCHAR(20));\nINSERT INTO items VALUES (1,'moved');\n");

  const std::vector<std::string> states = transfer(request("korvel"), {name_, domain, ""});
  ASSERT_FALSE(states.empty());
  // The counts show the filtering: public_html and index.php make 2 files and folders, 1 of 2
  // databases passed, 2 of 4 users (_app and _sock) and 2 of 3 DNS records, HINFO being left out.
  EXPECT_EQ(states.back(), "completed: 2 files and folders, 1 databases, 2 database users, 2 DNS records")
      << ::testing::PrintToString(states) << ::testing::PrintToString(commandsRun());

  EXPECT_EQ(testing::readText(system::HomeDir(name_) + "/public_html/index.php"), "<?php echo 'korvel';");
  auto crontab = system::readCrontab(name_);
  ASSERT_TRUE(crontab) << crontab.error().message();
  EXPECT_THAT(*crontab, HasSubstr("5 4 * * * php /home/" + name_ + "/public_html/cron.php"));
  EXPECT_EQ(dnsOf(domain), "A @ 192.0.2.7 600 -|MX @ mail.example.net 3600 10");

  // The application's user logs in with its old password and reaches the account's databases
  // only; the user without a usable hash exists with a new password; the foreign one never came.
  auto rows = mariadb_->loginSQL(name_ + "_app", "Korvel-App-Pass-41", "SELECT label FROM " + name_ + "_shop.items;");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_THAT(*rows, HasSubstr("moved"));
  const std::string grants = targetSQL("SHOW GRANTS FOR '" + name_ + "_app'@'localhost';");
  // (The client's batch output doubles the backslash of the pattern.)
  EXPECT_THAT(grants, HasSubstr("GRANT ALL PRIVILEGES ON `" + name_ + "\\\\_%`.* TO"));
  std::istringstream lines(grants);
  for (std::string line; std::getline(lines, line);) {
    // SHOW GRANTS lists a global line even for a user without global rights; USAGE there means "no
    // privileges". Any other right on *.* would reach beyond the account.
    if (line.find("ON *.*") != std::string::npos) {
      EXPECT_THAT(line, StartsWith("GRANT USAGE ON *.* TO")) << "no server-wide right";
    } else {
      EXPECT_THAT(line, HasSubstr("ON `" + name_ + "\\\\_%`.*")) << "rights on the account's databases only";
    }
  }
  EXPECT_EQ(targetSQL("SELECT COUNT(*) FROM mysql.user WHERE User = '" + name_ + "_sock';"), "2");
  EXPECT_EQ(targetSQL("SELECT COUNT(*) FROM mysql.user WHERE User = 'intruder';"), "0");
  EXPECT_EQ(targetSQL("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'foreign_db';"), "0");
  auto listed = db_->queryRow(
      "SELECT COUNT(*) AS n FROM database_users u JOIN accounts a ON a.id = u.account_id WHERE a.username = ?", name_);
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->int64("n"), 2) << "both users show in the account's Databases";
  // Native hashes start with '*'. Dropping it makes the search find the hash in a progress message
  // with or without the star.
  for (const std::string& state : states) EXPECT_THAT(state, Not(HasSubstr(appHash.substr(1))));

  // Another source account's site, now into the account that has just arrived: its users come
  // under the receiver's prefix, but one whose name is taken there is left alone.
  const std::string other = "ks" + name_.substr(2);
  const std::string site = "site-" + name_ + ".test";
  const std::string blogHash = nativeHash("Korvel-Blog-Pass-52");
  // Both users lose the source's prefix and take the receiver's: ks481516_blog becomes
  // kt481516_blog, which is free, while ks481516_app becomes kt481516_app, which the first
  // transfer already created. notes.txt lies outside public_html and so is not part of the site.
  answerKorvelAccount(other, site,
                      {{"public_html/", ""}, {"public_html/blog.php", "blog"}, {"notes.txt", "not the site"}}, "",
                      other + "_blog\t" + blogHash + "\n" + other + "_app\t" + blogHash + "\n",
                      R"([{"type":"A","name":"blog","content":"192.0.2.8","ttl":300,"priority":null}])");
  // Exit code 1 with no output is what crontab gives for a user without one. The final message
  // below does not list it, so it does not count as a problem.
  answer("crontab -l -u '" + other + "'", "", 1);
  // The receiver already holds its first domain; a limit of 5 leaves room for the one attached
  // now.
  ASSERT_TRUE(db_->exec("UPDATE packages SET max_domains = 5"));
  backup::StartTransferRequest into = request("korvel");
  into.targetType = "existing";
  // A failed lookup and an unknown name both end as an empty id here.
  into.targetAccount = database::AccountStore(*db_).FindIDByUsername(name_).value_or(std::nullopt).value_or("");
  const std::vector<std::string> attached = transfer(into, {other, site, ""});
  ASSERT_FALSE(attached.empty());
  // The state is "failed" because of the one user that clashed, yet the rest was carried out, as
  // the checks on the file, the DNS record and the other user show.
  EXPECT_EQ(attached.back(), "failed: restore finished with problems: database user " + name_ +
                                 "_app already exists here and was left as it is")
      << ::testing::PrintToString(attached);
  // The source's public_html lands in a folder named after the site, beside the receiver's own
  // public_html.
  EXPECT_EQ(testing::readText(system::HomeDir(name_) + "/" + site + "/blog.php"), "blog");
  EXPECT_FALSE(fs::exists(system::HomeDir(name_) + "/" + site + "/notes.txt"));
  EXPECT_EQ(dnsOf(site), "A blog 192.0.2.8 300 -");
  EXPECT_TRUE(mariadb_->loginSQL(name_ + "_blog", "Korvel-Blog-Pass-52", "SELECT 1;"));
  EXPECT_TRUE(mariadb_->loginSQL(name_ + "_app", "Korvel-App-Pass-41", "SELECT 1;")) << "the old password still works";
}

// Uses a real database server as the source instead of canned answers, so the queries that find a
// database's users run against actual grants.
TEST_F(TransferAccountTest, CentminSiteBringsTheUsersOfItsDatabase) {
  // The source's database server, reached by the SSH user through its socket.
  auto sourceDb = testing::MariaDBServer::Start();
  // The two chmod calls below open the server's folders, so the SSH user can get to the socket
  // inside them.
  ASSERT_TRUE(sourceDb) << sourceDb.error().message();
  ::chmod((*sourceDb)->dir().c_str(), 0755);
  ::chmod(((*sourceDb)->dir() / "run").c_str(), 0755);
  // Two databases with one user each show that only the users of the chosen one come along. The
  // SSH user logs in by its system name through unix_socket, without a password, and gets read
  // rights on everything, which covers mysql.user as well as what mysqldump reads. The escaped
  // underscore in the first grant is a form the search has to recognise.
  ASSERT_TRUE((*sourceDb)->rootSQL(
      "CREATE DATABASE shop_db; CREATE TABLE shop_db.items (id INT PRIMARY KEY, label VARCHAR(20)); "
      "INSERT INTO shop_db.items VALUES (1,'centmin'); CREATE DATABASE other_db; "
      "CREATE USER 'shopuser'@'localhost' IDENTIFIED BY 'Centmin-Pass-63'; "
      "GRANT ALL ON `shop\\_db`.* TO 'shopuser'@'localhost'; "
      "CREATE USER 'otheruser'@'localhost' IDENTIFIED BY 'Other-Pass-6300'; "
      "GRANT ALL ON other_db.* TO 'otheruser'@'localhost'; "
      "CREATE USER '" +
      sshUser_ + "'@'localhost' IDENTIFIED VIA unix_socket; GRANT SELECT, SHOW VIEW, TRIGGER ON *.* TO '" + sshUser_ +
      "'@'localhost';"));
  // This file also works as the switch: the script runs mysql and mysqldump commands for real only
  // when it exists, and it leads the client to the right socket.
  testing::writeText(remote() / ".my.cnf", "[client]\nsocket=" + (*sourceDb)->socketPath() + "\n");
  const std::string domain = name_ + ".test";
  const fs::path site = root_.path() / "site.tar";
  transferJobWriteTar(site.string(), {{"index.html", "centmin site"}}, false);
  answerFile("tar -C '/home/nginx/domains/" + domain + "/public' -cf - .", site);

  // The last field names the database to bring along; the other tests leave it empty.
  const std::vector<std::string> states = transfer(request("centminmod"), {name_, domain, "shop_db"});
  ASSERT_FALSE(states.empty());
  // One user means shopuser alone. The SSH user may read shop_db too, through its global grant,
  // but is not taken for one of its users.
  EXPECT_EQ(states.back(), "completed: 1 files and folders, 1 databases, 1 database users, 0 DNS records")
      << ::testing::PrintToString(states) << ::testing::PrintToString(commandsRun());
  EXPECT_EQ(testing::readText(system::HomeDir(name_) + "/public_html/index.html"), "centmin site");
  // Names without the account's prefix receive it on arrival: shopuser becomes kt481516_shopuser,
  // and shop_db becomes kt481516_shop_db.
  auto rows =
      mariadb_->loginSQL(name_ + "_shopuser", "Centmin-Pass-63", "SELECT label FROM " + name_ + "_shop_db.items;");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_THAT(*rows, HasSubstr("centmin"));
  EXPECT_EQ(targetSQL("SELECT COUNT(*) FROM mysql.user WHERE User LIKE '%otheruser%';"), "0");
}

// Covers a source that sends more than the package allows: the download has to end early and leave
// neither files nor an account behind.
TEST_F(TransferAccountTest, HomeStreamStopsAtThePackageQuota) {
  ASSERT_TRUE(db_->exec("UPDATE packages SET disk_quota_mb = 1"));
  const fs::path big = root_.path() / "big.tar";
  // 1.5 MiB, or 1572864 bytes, against a quota of 1048576. The bytes are not a tar archive, so the
  // expected message can come only from a size check made before the stream is unpacked.
  testing::writeText(big, std::string((std::size_t{3} << 20) / 2, 'x'));
  answerFile("tar -C '/home/" + name_ + "' -cf - .", big);

  const std::vector<std::string> states = transfer(request("korvel"), {name_, name_ + ".test", ""});
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(),
            "failed: the account's files are larger than the disk quota of the new account's package (1 MiB); the "
            "transfer was stopped and the partial download removed");
  EXPECT_FALSE(fs::exists(scratch() + "/" + name_ + "/home.tar"));
  EXPECT_EQ(commandsRun().size(), 1U) << "nothing more is asked of the source";
  // Two separate questions: the lookup itself must succeed, and it must then find no account.
  // Without the first check a database error could pass for "no account".
  auto account = database::AccountStore(*db_).FindIDByUsername(name_);
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->has_value()) << "no account is made";
  // The panel's database has no account, and the host must have no system user of that name
  // either.
  EXPECT_EQ(::getpwnam(name_.c_str()), nullptr);
}

// Here the download is small and only the unpacked size breaks the quota, so counting the received
// bytes would not be enough.
TEST_F(TransferAccountTest, ArchiveThatUnpacksPastTheQuotaIsRefused) {
  ASSERT_TRUE(db_->exec("UPDATE packages SET disk_quota_mb = 1"));
  const std::string top = "cpmove-" + name_;
  const fs::path archive = root_.path() / "bomb.tar.gz";
  // Two MiB of zeros shrink to a few KiB under gzip, while the tar header still states the full
  // 2097152 bytes. The small page beside it shows whether anything was restored before the
  // refusal.
  transferJobWriteTar(archive.string(),
                      {{top + "/cp/" + name_, "DNS=" + name_ + ".test\n"},
                       {top + "/homedir/public_html/index.html", "small"},
                       {top + "/homedir/public_html/zeros.bin", std::string(std::size_t{2} << 20, '\0')}},
                      true);
  ASSERT_LT(fs::file_size(archive), std::size_t{1} << 20) << "the download itself fits";
  answerPkgacct("/root/korvel-transfer.Bm0bAr4c", archive);

  const std::vector<std::string> states = transfer(request("whm"), {name_, name_ + ".test", ""});
  ASSERT_FALSE(states.empty());
  // The refusal goes by the sizes the archive states: 2097152 bytes plus the few of the small page
  // still print as 2.0 MiB.
  EXPECT_EQ(states.back(),
            "failed: the archive's files and database dumps state 2.0 MiB, but only 1.0 MiB are allowed for this "
            "transfer; nothing was restored");
  EXPECT_FALSE(fs::exists(system::HomeDir(name_) + "/public_html/index.html"));
  EXPECT_FALSE(fs::exists(system::HomeDir(name_) + "/public_html/zeros.bin"));
  auto account = database::AccountStore(*db_).FindIDByUsername(name_);
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->has_value()) << "no account is made";
}

// The home's stream and every dump draw on one budget: two streams that each fit the quota do not
// fit it together.
TEST_F(TransferAccountTest, DumpsDrawOnTheSameBudgetAsTheHome) {
  ASSERT_TRUE(db_->exec("UPDATE packages SET disk_quota_mb = 1"));
  const std::string domain = name_ + ".test";
  // The page is 600 KiB, 614400 bytes, and fits the 1 MiB quota alone. With a dump of the same
  // size the sum is at least 1228800, above the limit of 1048576.
  answerKorvelAccount(name_, domain, {{"public_html/", ""}, {"public_html/page.html", std::string(600 << 10, 'p')}},
                      name_ + "_shop\n", "", "[]");
  answer("crontab -l -u '" + name_ + "'", "");
  // Padding with comment lines keeps the dump valid SQL, so if the limit did not act, the load
  // would succeed and the test would see "completed" instead of a syntax error.
  std::string dump = "CREATE TABLE items (id INT PRIMARY KEY);\n";
  while (dump.size() < (std::size_t{600} << 10)) dump += "-- " + std::string(1000, 'd') + "\n";
  answer("mysqldump --single-transaction --skip-lock-tables --routines -- '" + name_ + "_shop'", dump);

  const std::vector<std::string> states = transfer(request("korvel"), {name_, domain, ""});
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(),
            "failed: the account's files are larger than the disk quota of the new account's package (1 MiB); the "
            "transfer was stopped and the partial download removed")
      << ::testing::PrintToString(states);
  // The home had already arrived in full; it is the dump's partial file that has to be gone.
  EXPECT_FALSE(fs::exists(scratch() + "/" + name_ + "/" + name_ + "_shop.sql"));
  auto account = database::AccountStore(*db_).FindIDByUsername(name_);
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->has_value()) << "no account is made";
}

// A cpmove archive's dumps are bounded like its files: a compressed dump cannot load gigabytes.
TEST_F(TransferAccountTest, CpmoveDumpsCountAgainstTheBudget) {
  ASSERT_TRUE(db_->exec("UPDATE packages SET disk_quota_mb = 1"));
  const std::string top = "cpmove-" + name_;
  // Grows in lines of 1004 bytes until it reaches 2 MiB, so it ends less than one line above
  // 2097152 and is still reported as 2.0 MiB.
  std::string dump = "CREATE TABLE items (id INT PRIMARY KEY);\n";
  while (dump.size() < (std::size_t{2} << 20)) dump += "-- " + std::string(1000, 'd') + "\n";
  const fs::path archive = root_.path() / "dump-bomb.tar.gz";
  transferJobWriteTar(archive.string(),
                      {{top + "/cp/" + name_, "DNS=" + name_ + ".test\n"},
                       {top + "/homedir/public_html/index.html", "small"},
                       {top + "/mysql/" + name_ + "_big.sql", dump}},
                      true);
  // The repeated lines compress well. This makes sure the refusal comes from the stated sizes and
  // not from the length of the download.
  ASSERT_LT(fs::file_size(archive), std::size_t{1} << 20) << "the download itself fits";
  answerPkgacct("/root/korvel-transfer.Dmp0Bm4c", archive);

  const std::vector<std::string> states = transfer(request("whm"), {name_, name_ + ".test", ""});
  ASSERT_FALSE(states.empty());
  EXPECT_THAT(states.back(), StartsWith("failed: the archive's files and database dumps state 2.0 MiB, but only "
                                        "1.0 MiB are allowed for this transfer"));
  // No database means the refusal came before the restore created it or loaded any part of the
  // dump.
  EXPECT_EQ(targetSQL("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name_ + "_big';"),
            "0");
}

}  // namespace
}  // namespace korvel
