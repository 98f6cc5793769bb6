// What a migration source answers is read as a hostile server's output: each listing's lines are
// kept only when they name something sound (and, for an account's parts, something of that
// account); the statements sent there quote and escape every name the request brought.
#include "system/transfer_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::system {
namespace {

// The shape of a mysql_native_password hash: an asterisk and 40 hexadecimal digits. The second
// constant mixes upper and lower case, and both must be accepted and kept as sent.
const std::string kSourceHashA = "*" + std::string(40, 'A');
const std::string kSourceHashB = "*0123456789abcdef0123456789ABCDEF01234567";

// Flattens the parsed sites to text, so that one comparison covers the users, the domains, their
// order and how many there are.
std::vector<std::string> sourceSiteTexts(const std::vector<KorvelSourceSite>& sites) {
  std::vector<std::string> out;
  for (const KorvelSourceSite& s : sites) out.push_back(s.user + " " + s.domain);
  return out;
}

std::vector<std::string> sourceUserTexts(const std::vector<SourceDbUser>& users) {
  std::vector<std::string> out;
  // The bar stays when the hash is empty, so "nohash|" shows a user who was kept without a usable
  // hash.
  for (const SourceDbUser& u : users) out.push_back(u.name + "|" + u.hash);
  return out;
}

TEST(TransferSourceParse, KorvelSitesKeepTwoSoundFieldsOncePerUser) {
  struct Case {
    std::string output;
    std::vector<std::string> sites;
  };
  // Alice's second domain is dropped because the first line for a user wins. A line needs exactly
  // two fields, split by a space or a tab, so an extra word refuses it whole. A control byte also
  // costs only its own line: hank's holds a NUL, yet ivy's is read after it, even without a final
  // newline.
  const std::vector<Case> cases = {
      {"alice alice.example.com\nalice second.example.com\nbob bob.example.org\n",
       {"alice alice.example.com", "bob bob.example.org"}},
      {"carol\tcarol.example.net\r\n\n   \n", {"carol carol.example.net"}},
      {"Bad bad.example.com\ncarol\ndave two fields.example.com\n", {}},
      {"../etc example.com\nroot$(id) example.com\neve ev;il.example.com\nmal '.example.com\n", {}},
      {"frank frank.example.com extra\ngina gina.example.com\x1b[2J\n", {}},
      {std::string("hank hank.example.com") + '\0' + "x\nivy ivy.example.com", {"ivy ivy.example.com"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sourceSiteTexts(ParseKorvelSourceSites(c.output)), c.sites) << c.output;
  }
}

TEST(TransferSourceParse, CentminNamesAreTrimmedCheckedAndDomainsLowerCased) {
  struct Case {
    std::string output;
    std::vector<std::string> domains;
    std::vector<std::string> databases;
  };
  // Both parsers read the same output, and each picks what is sound for its own kind: "bad_domain"
  // is no domain but is a valid database name, and "shopdb" has no dot and so is only a database.
  // The run of 65 letters is one over MySQL's limit of 64 for a database name.
  const std::vector<Case> cases = {
      {"Shop.Example.com\n  blog.example.net \nbad_domain\n", {"shop.example.com", "blog.example.net"}, {"bad_domain"}},
      {"shopdb\nbad-name\n  blogdb\r\n", {}, {"shopdb", "blogdb"}},
      {"../etc\n$(reboot).com\n-x.example.com\na b\n`x`\nx;DROP\n" + std::string(65, 'd') + "\n", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSourceDomains(c.output), c.domains) << c.output;
    EXPECT_EQ(ParseSourceDatabases(c.output), c.databases) << c.output;
  }
}

TEST(TransferSourceParse, DatabaseUsersKeepOnlyNativeHashesAndSoundNames) {
  struct Case {
    std::string output;
    std::vector<std::string> users;  // "name|hash"
  };
  // A bad name drops the line, but a bad hash only empties the hash, so the user is still listed
  // and text such as "secret-text" is not passed on. For a repeated name the first line wins. A
  // name of 33 characters is one over MySQL's 32, and the "G" in the last row is not a hexadecimal
  // digit.
  const std::vector<Case> cases = {
      {"app\t" + kSourceHashA + "\nblog\t" + kSourceHashB + " \r\n", {"app|" + kSourceHashA, "blog|" + kSourceHashB}},
      {"nohash\nplain\tsecret-text\nshort\t*ABC\nsocket\t\n", {"nohash|", "plain|", "short|", "socket|"}},
      {"app\t" + kSourceHashA + "\napp\t" + kSourceHashB + "\n", {"app|" + kSourceHashA}},
      {"bad name\t" + kSourceHashA + "\nx'y\t" + kSourceHashA + "\n" + std::string(33, 'u') + "\t" + kSourceHashA +
           "\n",
       {}},
      {"app\t*" + std::string(39, 'A') + "G\n", {"app|"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sourceUserTexts(ParseSourceDbUsers(c.output)), c.users) << c.output;
  }
  std::string many;
  // The names all differ, so the shorter list comes from the limit and not from dropping
  // duplicates; users past it are cut off without an error.
  for (int i = 0; i < 600; ++i) many += "u" + std::to_string(i) + "\t" + kSourceHashA + "\n";
  EXPECT_EQ(ParseSourceDbUsers(many).size(), kSourceDbUserLimit);
}

TEST(TransferSourceParse, AnAccountsPartsAreOnlyItsOwnNames) {
  // Own names are the account name itself or anything that starts with it and an underscore.
  // "axb_app" would match if "_" were treated as a wildcard, "a_bc" lacks the separating
  // underscore, and "a_b_" passes with nothing after it.
  const std::string users = "a_b\t" + kSourceHashA + "\na_b_app\t" + kSourceHashB + "\naxb_app\t" + kSourceHashA +
                            "\nroot\t" + kSourceHashA + "\na_bc\t" + kSourceHashA + "\na_b_\t\n";
  EXPECT_EQ(sourceUserTexts(ParseKorvelSourceDbUsers(users, "a_b")),
            (std::vector<std::string>{"a_b|" + kSourceHashA, "a_b_app|" + kSourceHashB, "a_b_|"}));
  EXPECT_EQ(ParseKorvelSourceDatabases("a_b_shop\naxb_shop\nmysql\na_bshop\n a_b_blog \nbad-name\n", "a_b"),
            (std::vector<std::string>{"a_b_shop", "a_b_blog"}));
}

TEST(TransferSourceParse, StatementsEscapeTheRequestsNames) {
  struct Case {
    std::string statement;
    std::string expected;
  };
  // The expected texts are raw strings, so each backslash is one that is sent. MySQL's string
  // literal turns \\_ into \_, which LIKE then reads as a plain underscore. The Centmin query
  // compares with "=", so it needs only the quotes escaped; its REPLACE undoes the \_ that grants
  // may hold in mysql.db, so that they equal the plain name.
  const std::vector<Case> cases = {
      {KorvelSourceDatabasesQuery("kt1"), R"(SHOW DATABASES LIKE 'kt1\\_%')"},
      // "_" in an account name is a LIKE wildcard: unescaped, "a_b" would also list axb's databases.
      {KorvelSourceDatabasesQuery("a_b"), R"(SHOW DATABASES LIKE 'a\\_b\\_%')"},
      {KorvelSourceDbUsersQuery("a_b"),
       R"(SELECT User, authentication_string FROM mysql.user WHERE Host = 'localhost' AND (User = 'a_b' OR User LIKE 'a\\_b\\_%'))"},
      {CentminSourceDbUsersQuery("shop' OR '1'='1"),
       R"(SELECT DISTINCT u.User, u.authentication_string FROM mysql.user u JOIN mysql.db d ON d.User = u.User AND d.Host = u.Host WHERE u.Host = 'localhost' AND REPLACE(d.Db, '\\_', '_') = 'shop\' OR \'1\'=\'1')"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.statement, c.expected);
}

TEST(TransferSourceParse, PackedFolderIsOnePrivateNameOrRefused) {
  struct Case {
    std::string output;
    std::string folder;  // "" when refused
  };
  // Only the fixed prefix followed by at least one letter or digit is accepted. Whitespace around
  // the path is trimmed, but a second line refuses the whole answer; taking the first line alone
  // would hide that the output was not what was expected.
  const std::vector<Case> cases = {
      {"/root/korvel-transfer.Ab12cD34\n", "/root/korvel-transfer.Ab12cD34"},
      {"  /root/korvel-transfer.x \r\n", "/root/korvel-transfer.x"},
      {"/root/korvel-transfer.", ""},
      {"/root/korvel-transfer.a/../../etc", ""},
      {"/root/korvel-transfer.a.b", ""},
      {"/", ""},
      {"/tmp/korvel-transfer.abc", ""},
      {"/root/korvel-transfer.a b", ""},
      {"/root/korvel-transfer.a\nrm -rf /", ""},
      {"/root/korvel-transfer.a\x01", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const Result<std::string> folder = ParsePackedFolder(c.output);
    if (c.folder.empty()) {
      // ASSERT leaves the test at once, because the next lines read an error that a success does
      // not have.
      ASSERT_FALSE(folder) << c.output;
      EXPECT_EQ(folder.error().message(), "the source did not say where pkgacct wrote the account");
      EXPECT_EQ(folder.error().kind(), ErrorKind::Remote);
    } else {
      ASSERT_TRUE(folder) << c.output;
      EXPECT_EQ(*folder, c.folder);
    }
  }
}

TEST(TransferSourceParse, DnsRecordsAreAnArrayOfBoundedLength) {
  struct Case {
    std::string output;
    std::string result;  // the records dumped, or the error
  };
  std::string tooMany = "[";
  // The loop includes the limit itself and so builds one record too many; the comma goes before
  // every record but the first.
  for (std::size_t i = 0; i <= kSourceDNSLimit; ++i) tooMany += i == 0 ? "{}" : ",{}";
  tooMany += "]";
  // Blank output counts as no records, while a lone object or broken JSON is an error. The dump
  // lists keys in alphabetical order, so the expected text differs from the input though the
  // record is the same.
  const std::vector<Case> cases = {
      {"", "[]"},
      {" \n\t", "[]"},
      {R"([{"type":"A","name":"www","content":"192.0.2.1","ttl":300,"priority":null}])",
       R"([{"content":"192.0.2.1","name":"www","priority":null,"ttl":300,"type":"A"}])"},
      {R"({"type":"A"})", "the source's DNS records could not be read"},
      {"not json", "the source's DNS records could not be read"},
      {"[1,", "the source's DNS records could not be read"},
      {tooMany, "the source lists more than 1000 DNS records for example.com"},
  };
  for (const Case& c : cases) {
    const Result<nlohmann::json> records = ParseKorvelSourceDNS(c.output, "example.com");
    // One column serves both outcomes: the dumped records on success, otherwise the message. The
    // output is cut to 80 characters because the oversized list would fill a failure report with
    // about 3000.
    EXPECT_EQ(records ? records->dump() : records.error().message(), c.result) << c.output.substr(0, 80);
  }
}

}  // namespace
}  // namespace korvel::system
