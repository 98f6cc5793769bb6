/*
 * Checks how panel settings are read from environment variables and how the network, folder and
 * lock helpers behave. Load gets its variables through a lookup function and its notes stream as
 * an argument, so its cases are rows in a table that don't touch the real environment. The folder
 * helpers work on process-wide paths instead: applyDataDirSettings has to set them before
 * SecureDataDir and PrivateTmpDir use them, and a guard object puts them back. The lock is tried
 * from a forked child as well as from the same process.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "config/datadir_lock.h"
#include "config/network.h"
#include "config/paths.h"
#include "support/temp_dir.h"

namespace korvel::config {
namespace {

namespace fs = std::filesystem;

std::string cwd() { return fs::current_path().string(); }

// Follows the refused host in the error. Messages are compared in full, so new wording in Load has
// to be copied here.
const std::string kPlainHTTPRefusal =
    ": configure TERVANE_TLS_CERT/KEY, bind TERVANE_HOST=127.0.0.1 behind a TLS proxy, or set "
    "TERVANE_INSECURE_HTTP=1 for local development";
const std::string kHalfTLS = "set both TERVANE_TLS_CERT and TERVANE_TLS_KEY, or neither";
// The newline belongs to the constant because the whole notes stream is compared.
const std::string kJWTNote = "note: TERVANE_JWT_SECRET is no longer used (sessions are server-side)\n";

// One row of the Load table. The constructor's defaults let a row leave out the last two
// arguments, but a row without notes still claims something: that Load writes nothing to the
// stream.
struct LoadCase {
  LoadCase(
      std::string caseName, std::map<std::string, std::string> variables, std::optional<std::string> wantError,
      std::function<void(const Config&)> checks = [](const Config&) {}, std::string wantNotes = "")
      : name(std::move(caseName)),
        env(std::move(variables)),
        error(std::move(wantError)),
        check(std::move(checks)),
        notes(std::move(wantNotes)) {}

  std::string name;
  // A name that isn't in the map reaches Load as an empty string, the same as one set to an empty
  // value.
  std::map<std::string, std::string> env;
  std::optional<std::string> error;  // expected error text; nothing: loads
  // Runs only when loading succeeds, so a check given along with an expected error isn't called.
  // The default is a lambda that does nothing, because calling an empty std::function throws.
  std::function<void(const Config&)> check;
  std::string notes;  // what Load writes to the notes stream
};

std::vector<std::string> networks(const Config& cfg) {
  std::vector<std::string> out;
  out.reserve(cfg.AllowCIDRs.size());
  for (const Network& n : cfg.AllowCIDRs) out.push_back(n.toString());
  return out;
}

TEST(ConfigLoad, ReadsTheEnvironmentAsDocumented) {
  // These build checks for a single field. The inner lambda must capture want by value, since the
  // outer parameter is gone by the time the check runs. The numbers are 64-bit, so 65536 is
  // compared without wrapping.
  auto port = [](std::int64_t want) { return [want](const Config& c) { EXPECT_EQ(c.Port, want); }; };
  auto upload = [](std::int64_t want) { return [want](const Config& c) { EXPECT_EQ(c.MaxUploadMB, want); }; };
  auto twoFactor = [](bool want) { return [want](const Config& c) { EXPECT_EQ(c.RequireAdmin2FA, want); }; };

  // The rows also fix the order inside Load: the TLS pair comes first, then the plain HTTP rule,
  // then the JWT note, then the allow list. That is why half a TLS pair or a refused host leaves
  // no note, while a bad allow list fails after the note was written.
  const std::vector<LoadCase> cases = {
      {"no variables",
       {},
       std::nullopt,
       [](const Config& c) {
         EXPECT_EQ(c.Host, "127.0.0.1");
         EXPECT_EQ(c.Port, 1999);
         EXPECT_FALSE(c.TLS());
         EXPECT_FALSE(c.InsecureHTTP);
         EXPECT_EQ(c.DBPath, "./data/tervane.db");
         // DBPath stays as written; dataDirFor takes its folder and makes it absolute against the
         // working directory.
         EXPECT_EQ(dataDirFor(c.DBPath), cwd() + "/data");
         EXPECT_EQ(c.NginxConfigDir, "/etc/nginx/conf.d");
         EXPECT_EQ(c.HomeDirBase, "/home");
         EXPECT_EQ(c.FrontendURL, "");
         EXPECT_TRUE(c.AllowCIDRs.empty());
         EXPECT_TRUE(c.TrustedProxies.empty());
         EXPECT_EQ(c.MaxUploadMB, 512);
         // On by default, and hard to turn off by mistake: in the rows below 0 switches it off,
         // while "false" and "no" leave it on.
         EXPECT_TRUE(c.RequireAdmin2FA);
       }},
      {"empty variables count as unset",
       {{"TERVANE_HOST", ""}, {"TERVANE_DB_PATH", ""}, {"TERVANE_NGINX_DIR", ""}, {"TERVANE_PORT", ""}},
       std::nullopt,
       [](const Config& c) {
         EXPECT_EQ(c.Host, "127.0.0.1");
         EXPECT_EQ(c.DBPath, "./data/tervane.db");
         EXPECT_EQ(c.NginxConfigDir, "/etc/nginx/conf.d");
         // An unreadable port falls back to 1999 as well. The rows below draw the line: one plus
         // or minus sign is accepted and 65536 is kept, but a blank on either side or a number
         // beyond 64 bits brings back the default.
         EXPECT_EQ(c.Port, 1999);
       }},
      {"text values are not trimmed",
       {{"TERVANE_NGINX_DIR", " /srv/nginx "}, {"TERVANE_FRONTEND_URL", "https://ui.example"}},
       std::nullopt,
       [](const Config& c) {
         EXPECT_EQ(c.NginxConfigDir, " /srv/nginx ");
         EXPECT_EQ(c.FrontendURL, "https://ui.example");
       }},
      {"all hosts without TLS",
       {{"TERVANE_HOST", "0.0.0.0"}},
       "refusing to serve plain HTTP on 0.0.0.0" + kPlainHTTPRefusal},
      {"all hosts with insecure HTTP",
       {{"TERVANE_HOST", "0.0.0.0"}, {"TERVANE_INSECURE_HTTP", "1"}},
       std::nullopt,
       [](const Config& c) { EXPECT_TRUE(c.InsecureHTTP); }},
      {"insecure HTTP only for 1",
       {{"TERVANE_HOST", "0.0.0.0"}, {"TERVANE_INSECURE_HTTP", "true"}},
       "refusing to serve plain HTTP on 0.0.0.0" + kPlainHTTPRefusal},
      {"all hosts with TLS",
       {{"TERVANE_HOST", "0.0.0.0"}, {"TERVANE_TLS_CERT", "/c.pem"}, {"TERVANE_TLS_KEY", "/k.pem"}},
       std::nullopt,
       [](const Config& c) {
         EXPECT_TRUE(c.TLS());
         EXPECT_EQ(c.TLSKey, "/k.pem");
       }},
      {"IPv6 loopback", {{"TERVANE_HOST", "::1"}}, std::nullopt},
      {"localhost", {{"TERVANE_HOST", "localhost"}}, std::nullopt},
      {"other IPv4 loopback", {{"TERVANE_HOST", "127.8.9.10"}}, std::nullopt},
      {"IPv4-mapped loopback", {{"TERVANE_HOST", "::ffff:127.0.0.1"}}, std::nullopt},
      {"localhost in capitals",
       {{"TERVANE_HOST", "LOCALHOST"}},
       "refusing to serve plain HTTP on LOCALHOST" + kPlainHTTPRefusal},
      {"bracketed IPv6 loopback",
       {{"TERVANE_HOST", "[::1]"}},
       "refusing to serve plain HTTP on [::1]" + kPlainHTTPRefusal},
      {"loopback with a blank",
       {{"TERVANE_HOST", " 127.0.0.1"}},
       "refusing to serve plain HTTP on  127.0.0.1" + kPlainHTTPRefusal},
      {"certificate without key, even insecure on loopback",
       {{"TERVANE_TLS_CERT", "/c.pem"}, {"TERVANE_INSECURE_HTTP", "1"}, {"TERVANE_HOST", "127.0.0.1"}},
       kHalfTLS},
      {"key without certificate", {{"TERVANE_TLS_KEY", "/k.pem"}}, kHalfTLS},
      {"port not a number", {{"TERVANE_PORT", "abc"}}, std::nullopt, port(1999)},
      {"port with a leading blank", {{"TERVANE_PORT", " 8080"}}, std::nullopt, port(1999)},
      {"port with a trailing blank", {{"TERVANE_PORT", "8080 "}}, std::nullopt, port(1999)},
      {"port with a plus sign", {{"TERVANE_PORT", "+8080"}}, std::nullopt, port(8080)},
      {"port with two signs", {{"TERVANE_PORT", "+-8080"}}, std::nullopt, port(1999)},
      {"port beyond 16 bits is kept, not wrapped", {{"TERVANE_PORT", "65536"}}, std::nullopt, port(65536)},
      {"negative port is kept", {{"TERVANE_PORT", "-1"}}, std::nullopt, port(-1)},
      {"port beyond 64 bits", {{"TERVANE_PORT", "99999999999999999999"}}, std::nullopt, port(1999)},
      {"upload limit 0", {{"TERVANE_MAX_UPLOAD_MB", "0"}}, std::nullopt, upload(512)},
      {"upload limit negative", {{"TERVANE_MAX_UPLOAD_MB", "-5"}}, std::nullopt, upload(512)},
      {"upload limit not a number", {{"TERVANE_MAX_UPLOAD_MB", "x"}}, std::nullopt, upload(512)},
      {"upload limit set", {{"TERVANE_MAX_UPLOAD_MB", "2048"}}, std::nullopt, upload(2048)},
      {"2FA policy false stays on", {{"TERVANE_REQUIRE_ADMIN_2FA", "false"}}, std::nullopt, twoFactor(true)},
      {"2FA policy no stays on", {{"TERVANE_REQUIRE_ADMIN_2FA", "no"}}, std::nullopt, twoFactor(true)},
      {"2FA policy 0 turns it off", {{"TERVANE_REQUIRE_ADMIN_2FA", "0"}}, std::nullopt, twoFactor(false)},
      {"allow list items",
       {{"TERVANE_ALLOW_CIDRS", " 10.0.0.1 ,, fd00::/8"}},
       std::nullopt,
       [](const Config& c) { EXPECT_THAT(networks(c), ::testing::ElementsAre("10.0.0.1/32", "fd00::/8")); }},
      {"allow list single IPv6 address and masked network",
       {{"TERVANE_ALLOW_CIDRS", "2001:db8::1,192.168.7.9/16"}},
       std::nullopt,
       [](const Config& c) { EXPECT_THAT(networks(c), ::testing::ElementsAre("2001:db8::1/128", "192.168.0.0/16")); }},
      {"allow list bad address",
       {{"TERVANE_ALLOW_CIDRS", "10.0.0.1,10.0.0.300"}},
       "TERVANE_ALLOW_CIDRS: invalid CIDR address: 10.0.0.300/32"},
      {"allow list bad prefix",
       {{"TERVANE_ALLOW_CIDRS", "10.0.0.0/33"}},
       "TERVANE_ALLOW_CIDRS: invalid CIDR address: 10.0.0.0/33"},
      {"allow list host name",
       {{"TERVANE_ALLOW_CIDRS", "example.com"}},
       "TERVANE_ALLOW_CIDRS: invalid CIDR address: example.com/32"},
      {"trusted proxies",
       {{"TERVANE_TRUSTED_PROXIES", " 10.1.1.1 , ,proxy.local,"}},
       std::nullopt,
       [](const Config& c) { EXPECT_THAT(c.TrustedProxies, ::testing::ElementsAre("10.1.1.1", "proxy.local")); }},
      {"JWT secret with a bad TLS pair prints no note",
       {{"TERVANE_JWT_SECRET", "s"}, {"TERVANE_TLS_CERT", "/c.pem"}},
       kHalfTLS},
      {"JWT secret with plain HTTP refused prints no note",
       {{"TERVANE_JWT_SECRET", "s"}, {"TERVANE_HOST", "10.0.0.1"}},
       "refusing to serve plain HTTP on 10.0.0.1" + kPlainHTTPRefusal},
      {"JWT secret after valid settings prints the note",
       {{"TERVANE_JWT_SECRET", "s"}},
       std::nullopt,
       [](const Config&) {},
       kJWTNote},
      {"JWT note comes before a bad allow list",
       {{"TERVANE_JWT_SECRET", "s"}, {"TERVANE_ALLOW_CIDRS", "nope"}},
       "TERVANE_ALLOW_CIDRS: invalid CIDR address: nope/32",
       [](const Config&) {},
       kJWTNote},
      {"relative database path",
       {{"TERVANE_DB_PATH", "db/panel.db"}},
       std::nullopt,
       [](const Config& c) {
         EXPECT_EQ(c.DBPath, "db/panel.db");
         EXPECT_EQ(dataDirFor(c.DBPath), cwd() + "/db");
       }},
      {"absolute database path is cleaned",
       {{"TERVANE_DB_PATH", "/var/lib/../lib/korvel//panel.db"}},
       std::nullopt,
       [](const Config& c) { EXPECT_EQ(dataDirFor(c.DBPath), "/var/lib/korvel"); }},
  };

  for (const LoadCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::ostringstream notes;
    auto env = [&](std::string_view name) {
      auto it = tc.env.find(std::string(name));
      return it == tc.env.end() ? std::string() : it->second;
    };
    auto cfg = Load(env, notes);
    if (tc.error) {
      // An ASSERT leaves the whole test, so one unexpected outcome hides the rows after it; going
      // on would read an error that isn't there.
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), *tc.error);
    } else {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      tc.check(*cfg);
    }
    // Checked after failures too, since the note can come out before the allow list is refused.
    EXPECT_EQ(notes.str(), tc.notes);
  }
}

TEST(ConfigHelpers, SplitListAndLoopback) {
  EXPECT_THAT(splitList(""), ::testing::IsEmpty());
  EXPECT_THAT(splitList(" , ,\t"), ::testing::IsEmpty());
  EXPECT_THAT(splitList("a,\tb c ,d"), ::testing::ElementsAre("a", "b c", "d"));

  const std::vector<std::pair<std::string, bool>> hosts = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.2", true},
      {"Localhost", false},
      {"localhost.", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"0.0.0.0", false},
      {"::", false},
      {"127.0.0.1:80", false},
      {"::1%lo", false},
      {"0177.0.0.1", false},
      {"", false},
      {std::string("127.0.0.1\0x", 11), false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(isLoopback(host), loopback) << host;
}

TEST(ConfigNetwork, ParsesAndMatchesAddresses) {
  struct Case {
    std::string network;
    std::string address;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.1/32", "10.0.0.1", true},
      {"10.0.0.1/32", "10.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"192.168.1.0/23", "192.168.0.77", true},
      {"192.168.1.0/23", "192.168.2.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},    // IPv4 client seen on an IPv6 socket
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},  // IPv4 network written in IPv6 form
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::/0", "10.0.0.1", false},  // IPv6 networks do not take IPv4 clients
      {"10.0.0.0/8", "fd00::1", false},
      {"10.0.0.0/8", "not an address", false},
  };
  for (const Case& tc : cases) {
    auto network = Network::parse(tc.network);
    ASSERT_TRUE(network.has_value()) << tc.network;
    EXPECT_EQ(network->contains(tc.address), tc.inside) << tc.network << " " << tc.address;
  }

  for (const std::string bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/8x", "10.0.0.0/33",
                                "::/129", "/8", "10.0.0/8", "010.0.0.0/8", "fe80::1%eth0/64", "[::1]/128"}) {
    auto network = Network::parse(bad);
    ASSERT_FALSE(network.has_value()) << bad;
    EXPECT_EQ(network.error().message(), "invalid CIDR address: " + bad);
  }
}

// Puts the process-wide folders back when a test that changed them ends.
struct PathsRestorer {
  // Both values are read when the object is made, so it has to exist before anything changes the
  // paths.
  std::string dataDirSaved = dataDir();
  std::string homeBaseSaved = homeBase();
  PathsRestorer() = default;
  PathsRestorer(const PathsRestorer&) = delete;
  PathsRestorer& operator=(const PathsRestorer&) = delete;
  ~PathsRestorer() {
    setDataDir(dataDirSaved);
    setHomeBase(homeBaseSaved);
  }
};

TEST(ConfigDataDir, FoldersFollowTheDatabasePathWithPrivateModes) {
  const testing::TempDir tmp("korvel-config-");
  // Declared after tmp and so destroyed before it: the paths stop naming the temporary folder
  // before that folder's owner goes away.
  const PathsRestorer restorer;

  Config cfg;
  // The test creates neither a nor b, so SecureDataDir has to make both levels.
  cfg.DBPath = (tmp.path() / "a" / "b" / "panel.db").string();
  cfg.HomeDirBase = "/srv/homes";
  applyDataDirSettings(cfg);
  EXPECT_EQ(dataDir(), (tmp.path() / "a" / "b").string());
  EXPECT_EQ(homeBase(), "/srv/homes");

  SecureDataDir();
  struct stat st {};
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be 0700 exactly.
  // The parent below is checked just for having no group or other rights.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "parents are created private too";

  // An existing folder with a wide mode is narrowed.
  ::chmod(dataDir().c_str(), 0755);
  SecureDataDir();
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string scratch = PrivateTmpDir();
  EXPECT_EQ(scratch, dataDir() + "/tmp");
  ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(ConfigDataDir, OnlyOneProcessHoldsTheDataDirectory) {
  const testing::TempDir tmp("korvel-config-");
  const std::string dir = tmp.path().string();

  auto first = tryLockDataDir(dir);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->held());

  // Another process on the same directory is refused while the first holds it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child answers through its exit code, 0 for the expected Conflict. It leaves with _exit
    // so that the destructors of tmp and first, which belong to the parent, don't run here as
    // well.
    auto second = tryLockDataDir(dir);
    ::_exit(!second && second.error().kind() == ErrorKind::Conflict ? 0 : 1);
  }
  int status = 0;
  // Waiting also matters for the release check below: fork gave the child a copy of the first
  // lock's descriptor, and an flock lasts while a copy is open unless it is unlocked explicitly.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process got the lock";

  // So is a second attempt inside this process (flock is per open file, not per process).
  auto again = tryLockDataDir(dir);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::Conflict);
  EXPECT_THAT(again.error().message(), ::testing::HasSubstr(dir));

  // Released with its holder.
  *first = DataDirLock();
  EXPECT_TRUE(tryLockDataDir(dir).has_value());

  // A missing directory is an error, not a crash or a lock that silently was not taken.
  auto missing = tryLockDataDir(dir + "/nope");
  ASSERT_FALSE(missing.has_value());
  // A different kind from Conflict, so a caller can tell a folder that can't be locked from one
  // that is in use.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Internal);
}

}  // namespace
}  // namespace korvel::config
