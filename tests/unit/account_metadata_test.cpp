// The account metadata document against a real panel database: byte for byte against a golden
// document, the lists that are empty, the missing account, and secret stripping.
#include "backup/account_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "database/db.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/host_form.h"
#include "system/mariadb.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class AccountMetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-metadata-");
    config::setDataDir((dir_.path() / "data").string());
    setDevModeForTesting(true);
    auto opened = database::DB::New((dir_.path() / "data" / "panel.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    // MariaDB answers by user: a stored hash, no such user (empty answer), or a failure.
    setMySQLRunnerForTesting([](std::string_view sql) -> Result<std::string> {
      // The quotes are part of the search, so a longer name that merely begins with alice_app does
      // not match. A user named in neither test gets the empty answer.
      if (sql.find("'alice_app'") != std::string_view::npos) return "*0123456789ABCDEF0123456789ABCDEF01234567\n";
      if (sql.find("'alice_down'") != std::string_view::npos) return internal("server has gone away");
      return std::string();
    });
    // addAccount gives every account the package pkg1, so its row is written first.
    exec("INSERT INTO packages (id, name) VALUES ('pkg1', 'Basic')");
  }
  void TearDown() override {
    setMySQLRunnerForTesting({});
    db_.reset();
    config::setDataDir("./data");
  }

  // ASSERT needs a function that returns void, and a failure leaves just this helper: the calling
  // test is marked as failed but runs on.
  void exec(const std::string& sql) { ASSERT_TRUE(db_->exec(sql)) << sql; }
  void addAccount(const std::string& id, const std::string& username, const std::string& email) {
    ASSERT_TRUE(
        db_->exec("INSERT INTO accounts (id, username, email, domain, package_id, status, created_at) "
                  "VALUES (?, ?, ?, 'alice.test', 'pkg1', 'active', '2024-05-01 13:04:05')",
                  id, username, email));
  }

  testing::TempDir dir_;
  std::unique_ptr<database::DB> db_;
};

TEST_F(AccountMetadataTest, DocumentMatchesTheGoldenBytes) {
  // The characters <, > and & can be written plain or escaped in JSON, so the byte comparison pins
  // which form is used.
  addAccount("acc1", "alice", "alice+<ops>&co@example.test");
  // A second account with a user, a domain and a DNS record of its own. The document is asked for
  // acc1, so the lookups have foreign rows to tell apart.
  addAccount("acc2", "bob", "bob@example.test");
  // The creation times of the rows in this test come in several written forms: plain, with a
  // fraction and "+0000 UTC", and RFC 3339 with nine decimals. Reading them has to cope with each
  // form.
  exec(
      "INSERT INTO users (id, username, email, password_hash, role, account_id, created_at) VALUES "
      "('u1', 'alice', 'alice@example.test', '$2b$12$abcdefghijklmnopqrstuv', 'client', 'acc1', "
      "'2024-05-01 13:04:05.5 +0000 UTC'), "
      "('u2', 'bob', 'bob@example.test', '$2b$12$bob', 'client', 'acc2', '2024-05-01 13:04:05')");
  // d1 keeps the sub-folder column's default.
  exec(
      "INSERT INTO domains (id, account_id, name, type, document_root, ssl_status, php_version, created_at) VALUES "
      "('d1', 'acc1', 'alice.test', 'primary', '/home/alice/public_html', 'active', '8.2', "
      "'2024-05-01T13:04:05.123456789Z'), "
      "('d3', 'acc2', 'bob.test', 'primary', '/home/bob/public_html', 'none', 'default', '2024-05-01 13:04:05')");
  // The counterpart of d1: no document root but a sub-folder, so both the NULL and the non-default
  // value are covered.
  exec(
      "INSERT INTO domains (id, account_id, name, type, document_root, docroot_subdir, ssl_status, php_version, "
      "created_at) VALUES ('d2', 'acc1', 'shop.test', 'addon', NULL, 'shop', 'none', 'default', "
      "'2024-05-02 00:00:00')");
  // DNS records carry no account id and belong to an account through their domain. In r2 the byte
  // C3 announces a two-byte character, but 28 is a plain "(", so the content is malformed UTF-8
  // that JSON cannot hold as it stands. Its priority is NULL, unlike that of r1.
  exec(
      "INSERT INTO dns_records (id, domain_id, type, name, content, ttl, priority, created_at) VALUES "
      "('r1', 'd1', 'MX', '@', 'mail.alice.test', 3600, 10, '2024-05-01 13:04:05'), "
      "('r2', 'd2', 'TXT', '@', 'v=spf1 a <x> & \xC3\x28 -all', 300, NULL, '2024-05-01 13:04:05'), "
      "('r3', 'd3', 'A', '@', '192.0.2.9', 3600, NULL, '2024-05-01 13:04:05')");
  exec(
      "INSERT INTO database_users (id, account_id, username, created_at) VALUES "
      "('du1', 'acc1', 'alice_app', '2024-05-01 13:04:05'), "
      "('du2', 'acc1', 'alice_gone', '2024-05-01 13:04:05'), "
      "('du3', 'acc1', 'alice-bad!', '2024-05-01 13:04:05'), "
      "('du4', 'acc1', 'alice_down', '2024-05-01 13:04:05')");
  // The path follows from the data directory set in SetUp and the account's username. FF and FE
  // occur in no valid UTF-8 text, so the crontab needs repair before it can go into JSON.
  testing::writeText(dir_.path() / "data" / "crontabs" / "alice",
                     "# jobs\n*/5 * * * * php cron.php > /dev/null 2>&1 && echo \xFF\xFE ok\n");

  // The database names are handed in by the caller and not read from the panel database. They are
  // deliberately not in alphabetical order here, so their order in the document is pinned too.
  auto document = backup::buildMetadata(*db_, "acc1", "alice", {"alice_shop", "alice_blog"});
  ASSERT_TRUE(document) << document.error().message();
  const std::string golden = testing::readText(fs::path(KORVEL_SOURCE_DIR) / "tests/unit/golden/account_metadata.json");
  // Stops before the comparison when the golden text has no content, so the failure points at the
  // golden file and not at the document.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(*document, golden);
}

TEST_F(AccountMetadataTest, EmptyListsAreNullAndTheDocumentStaysValid) {
  addAccount("acc1", "alice", "alice@example.test");
  auto document = backup::buildMetadata(*db_, "acc1", "alice", {});
  ASSERT_TRUE(document) << document.error().message();
  // The search covers the whole text, so an empty list written as [] would be found at any depth,
  // also under a key that the loop below does not name.
  EXPECT_EQ(document->find("[]"), std::string::npos);
  EXPECT_NE(document->back(), '\n');
  const auto parsed = nlohmann::json::parse(*document);
  for (const char* list : {"users", "domains", "dnsRecords", "dbUsers", "databases"}) {
    EXPECT_TRUE(parsed.at(list).is_null()) << list;
  }
  EXPECT_EQ(parsed.at("format"), 2);
  // The development form's stand-in crontab, since the user never saved one.
  EXPECT_THAT(parsed.at("cronJobs").get<std::string>(), HasSubstr("* * *"));
}

TEST_F(AccountMetadataTest, MissingAccountIsAnError) {
  addAccount("acc1", "alice", "alice@example.test");
  // The username is a valid one and just the id is unknown, so the account must be looked up by
  // its id.
  auto document = backup::buildMetadata(*db_, "nope", "alice", {});
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().message(), "account not found");
}

// Works on JSON values alone, so it needs neither the fixture nor a database.
TEST(AccountMetadataStrip, RemovesOnlyTheSecretsOfTheThreeLists) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // A key is removed only from objects that are elements of the users, dbUsers or databases
  // arrays. The key goes even when its value is empty, as with the dbUsers hash in the first case.
  // A null list, a list holding plain values, an object in place of a list and a top-level array
  // are left as they were, without an error.
  const std::vector<Case> cases = {
      {"hashes and passwords of every list",
       R"({"users":[{"id":"u1","password_hash":"h"}],"dbUsers":[{"username":"a","password_hash":"","password":"p"}],)"
       R"("databases":[{"name":"x","password":"p"}]})",
       R"({"users":[{"id":"u1"}],"dbUsers":[{"username":"a"}],"databases":[{"name":"x"}]})"},
      {"users null", R"({"users":null,"format":2})", R"({"users":null,"format":2})"},
      {"no users member", R"({"format":2})", R"({"format":2})"},
      {"account untouched", R"({"account":{"password_hash":"h"},"users":[{"password_hash":"h"}]})",
       R"({"account":{"password_hash":"h"},"users":[{}]})"},
      {"elements that are not objects", R"({"users":["password_hash",3,null]})",
       R"({"users":["password_hash",3,null]})"},
      {"a list member that is an object", R"({"dbUsers":{"password_hash":"h"}})",
       R"({"dbUsers":{"password_hash":"h"}})"},
      {"other lists untouched", R"({"domains":[{"password":"p"}]})", R"({"domains":[{"password":"p"}]})"},
      {"not an object", R"([{"password":"p"}])", R"([{"password":"p"}])"},
  };
  for (const Case& c : cases) {
    auto document = nlohmann::json::parse(c.before);
    backup::stripSecrets(document);
    // Compares parsed values, so spacing and the order of the keys play no part.
    EXPECT_EQ(document, nlohmann::json::parse(c.after)) << c.name;
  }
}

}  // namespace
}  // namespace korvel::system
