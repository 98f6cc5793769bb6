#include "system/nginx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/paths.h"
#include "support/site_lineage.h"
#include "support/temp_dir.h"
#include "support/text_files.h"
#include "system/host_form.h"

namespace korvel::system {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::readText;
using testing::writeText;

// Splits text in which every line, the last one included, ends in a newline: "a\n\nb\n" gives "a",
// "" and "b". Empty lines are kept, so indexes match line positions counted from zero.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The certificate store and the working directory live in a temporary folder, so the development
// form's ./data/nginx and the store's files belong to this test alone.
class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir("korvel-nginx-");
    ASSERT_TRUE(fs::current_path().has_root_path());
    // Has to be read before the change of directory below, or TearDown would return to the
    // temporary folder.
    oldCwd_ = fs::current_path();
    // The development form writes to the relative path data/nginx, which from here on lies inside
    // the temporary folder.
    fs::current_path(dir_.path());
    NginxSettings s;
    s.certStoreDir = (dir_.path() / "live").string();
    setNginxSettings(s);
    config::setHomeBase("/home");
    setDevModeForTesting(true);
  }
  void TearDown() override {
    // Leaves the temporary folder before dir_ is destroyed, so the process is not left in a
    // directory that may be gone.
    fs::current_path(oldCwd_);
    // Default settings replace the temporary store path, which would otherwise leak into later
    // tests.
    setNginxSettings(NginxSettings{});
  }
  // A lineage as the panel's issue for a site of `owner` leaves it; no owner: one the panel did
  // not obtain for a site.
  void addCert(const std::string& name, const std::string& owner = "alice") {
    // Both files are needed for a certificate to count; their content is not examined, so short
    // placeholder words are enough.
    writeText(dir_.path() / "live" / name / "fullchain.pem", "chain");
    writeText(dir_.path() / "live" / name / "privkey.pem", "key");
    if (!owner.empty()) testing::writeSiteRenewalFile(dir_.path() / "live", name, owner);
  }
  std::string certPath(const std::string& name, const std::string& file) const {
    return (dir_.path() / "live" / name / file).string();
  }

  testing::TempDir dir_;
  fs::path oldCwd_;
};

TEST(NginxDomainRules, ValidDomain) {
  struct Case {
    std::string name;
    bool valid;
  };
  std::string label63(63, 'a');
  std::string long254 = std::string(250, 'a') + ".com";  // 254 bytes
  ASSERT_EQ(long254.size(), 254U);
  // A label may have up to 63 characters, so 63 pass and one more "a" fails. At least one dot is
  // needed, upper case is refused rather than folded, and neither a label nor the name may be
  // empty at its edges, which rules out leading, trailing and double dots. The s suffix keeps the
  // embedded zero byte in the string.
  const std::vector<Case> cases = {
      {"a.b", true},        {"my-shop.com", true}, {label63 + ".com", true},
      {"ab", false},        {long254, false},      {"Shop.com", false},
      {"-a.com", false},    {"a-.com", false},     {".a.com", false},
      {"a.com.", false},    {"a..com", false},     {label63 + "a.com", false},
      {"shop", false},      {"sh_op.com", false},  {"shop.com/x", false},
      {"sh op.com", false}, {"shop.com\n", false}, {"shop\0.com"s, false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidDomain(c.name), c.valid) << c.name;
}

TEST(NginxDomainRules, IsSubdomain) {
  struct Case {
    std::string name;
    bool subdomain;
  };
  // What counts is the number of labels above the public suffix, not the number of dots:
  // "shop.co.uk" has two dots but sits directly under "co.uk", while "shop.example.uk" lies below
  // a registrable name. Spaces, upper case and a trailing dot are tolerated here, unlike in
  // ValidDomain.
  const std::vector<Case> cases = {
      {"shop.com", false},     {"shop.co.uk", false},     {"SHOP.CO.UK.", false},
      {"blog.shop.com", true}, {"blog.shop.co.uk", true}, {"co.uk", false},
      {"a.b.c", true},         {" shop.com.au ", false},  {"shop.example.uk", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSubdomain(c.name), c.subdomain) << c.name;
}

TEST(NginxDomainRules, ServerNames) {
  EXPECT_EQ(ServerNamesFor("www.shop.com"), "www.shop.com");
  EXPECT_EQ(ServerNamesFor("shop.co.uk"), "shop.co.uk www.shop.co.uk");
  EXPECT_EQ(ServerNamesFor("blog.shop.com"), "blog.shop.com");
  EXPECT_EQ(ServerNamesFor("shop.com"), "shop.com www.shop.com");
}

TEST(NginxDomainRules, UsernameFromDocRoot) {
  // This test runs without the fixture, so it sets the home base itself.
  config::setHomeBase("/home");
  EXPECT_EQ(UsernameFromDocRoot("/home/alice/public_html").value_or("?"), "alice");
  // Doubled slashes and "." are resolved before the account is taken from the first folder below
  // the base.
  EXPECT_EQ(UsernameFromDocRoot("/home//alice/./shop.com/").value_or("?"), "alice");
  auto outside = UsernameFromDocRoot("/srv/www");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "document root /srv/www is not under /home");
  // Begins with two dots but is no parent reference; it fails because it is no valid account name,
  // with the same message as a path outside.
  auto dotted = UsernameFromDocRoot("/home/..alice/public_html");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().message(), "document root /home/..alice/public_html is not under /home");
  EXPECT_FALSE(UsernameFromDocRoot("/home/../etc/x"));
  // Shares the leading characters of /home but is another folder, so the comparison must go by
  // whole path components.
  EXPECT_FALSE(UsernameFromDocRoot("/homework/alice"));
  EXPECT_FALSE(UsernameFromDocRoot("/home"));
  EXPECT_FALSE(UsernameFromDocRoot("/home/Alice/public_html"));
}

TEST(NginxDomainRules, SafeDocumentRoot) {
  EXPECT_TRUE(SafeDocumentRoot("/home/alice/public_html/shop.com"));
  EXPECT_TRUE(SafeDocumentRoot("data/home/alice/public_html"));
  // Dots inside a name such as "v1.2" are fine; only ".." as a whole component is refused below.
  EXPECT_TRUE(SafeDocumentRoot("/home/alice/my-site_2/v1.2/a+b@c~d,e=f"));
  // Spaces, semicolons, braces, quotes, $ and # all have a meaning in the nginx syntax and could
  // end the root directive or start another. The s suffix makes each entry a full string, so the
  // one with a zero byte is tested whole.
  for (const std::string& bad :
       {"/home/a b"s, "/home/a\tb"s, "/home/a\nb"s, "/home/a\rb"s, "/home/a\0b"s, "/home/a;b"s, "/home/a{b"s,
        "/home/a}b"s, "/home/a$b"s, "/home/a\"b"s, "/home/a'b"s, "/home/a\\b"s, "/home/a#b"s, "/home/a/../b"s,
        "/home/a/.."s, "../a"s, "/home/\x7f"s, "/home/\xc3\xa9"s, ""s}) {
    EXPECT_FALSE(SafeDocumentRoot(bad)) << bad;
  }
}

// The site template, line for line, in the form without a certificate.
const char* const kPlainVhost =
    "# Managed by Korvel. Regenerated on SSL issue, PHP change and rename.\n"
    "\n"
    "server {\n"
    "    listen 80;\n"
    "    listen [::]:80;\n"
    "    server_name shop.com www.shop.com;\n"
    "\n"
    "    root /home/alice/public_html;\n"
    "    index index.html index.htm index.php;\n"
    "\n"
    "    client_max_body_size 1024M;\n"
    "\n"
    "    # Do not follow symlinks that point at files owned by someone else.\n"
    "    disable_symlinks if_not_owner;\n"
    "\n"
    "    access_log /var/log/korvel/alice/shop.com_access.log;\n"
    "    error_log /var/log/korvel/alice/shop.com_error.log;\n"
    "\n"
    "    location / {\n"
    "        try_files $uri $uri/ /index.php?$args;\n"
    "    }\n"
    "\n"
    "    location ~ \\.php$ {\n"
    "        try_files $uri =404;\n"
    "        fastcgi_split_path_info ^(.+\\.php)(/.+)$;\n"
    "        fastcgi_pass unix:/var/opt/remi/php81/run/php-fpm/korvel-alice.sock;\n"
    "        fastcgi_index index.php;\n"
    "        include fastcgi_params;\n"
    "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
    "        fastcgi_param PATH_INFO $fastcgi_path_info;\n"
    "    }\n"
    "\n"
    "    location ^~ /.well-known/acme-challenge/ {\n"
    "        default_type \"text/plain\";\n"
    "    }\n"
    "\n"
    "    # Block hidden files and directories (.git, .env, .svn, .htaccess, ...)\n"
    "    location ~ /\\.(?!well-known) {\n"
    "        deny all;\n"
    "        access_log off;\n"
    "        log_not_found off;\n"
    "        return 404;\n"
    "    }\n"
    "\n"
    "    # Block backups and dumps\n"
    "    location ~* \\.(sql|bak|backup|old|orig|save|swp|swo|env|log)$ {\n"
    "        deny all;\n"
    "        access_log off;\n"
    "        log_not_found off;\n"
    "        return 404;\n"
    "    }\n"
    "}\n";

TEST_F(NginxTest, RendersThePlainSiteLineForLine) {
  // Version 8.1 selects the php81 socket path in the expected text, and the account "alice" from
  // the document root names the socket and the log folder.
  auto text = RenderVhost("shop.com", "/home/alice/public_html", "8.1");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kPlainVhost);
  EXPECT_EQ(lines(*text).size(), 52U);
  EXPECT_EQ(count(*text, "server {"), 1U);
}

TEST_F(NginxTest, RendersTheTLSSiteWithARedirectServer) {
  addCert("shop.com");
  // "default" selects the socket directly under /run/php-fpm, checked at the end of this test.
  auto text = RenderVhost("shop.com", "/home/alice/public_html", "default");
  ASSERT_TRUE(text) << text.error().message();
  std::vector<std::string> l = lines(*text);
  // 19 lines more than the plain form: a certificate adds a server for port 80 in front and the
  // certificate lines to the site itself.
  ASSERT_EQ(l.size(), 71U);
  EXPECT_EQ(count(*text, "server {"), 2U);
  EXPECT_EQ(l[1], "server {");
  // The challenge folder of the redirect server follows no link of another owner either.
  EXPECT_EQ(l[6], "    location ^~ /.well-known/acme-challenge/ {");
  // Challenges are still answered over plain HTTP from the site's own folder, so a renewal does
  // not depend on the redirect.
  EXPECT_EQ(l[7], "        root /home/alice/public_html;");
  EXPECT_EQ(l[8], "        disable_symlinks if_not_owner;");
  EXPECT_EQ(l[9], "        default_type \"text/plain\";");
  EXPECT_EQ(l[13], "        return 301 https://$host$request_uri;");
  EXPECT_EQ(l[15], "}");
  EXPECT_EQ(l[16], "");
  EXPECT_EQ(l[17], "server {");
  EXPECT_EQ(l[20], "    ssl_certificate " + certPath("shop.com", "fullchain.pem") + ";");
  EXPECT_EQ(l[21], "    ssl_certificate_key " + certPath("shop.com", "privkey.pem") + ";");
  // Checked from the root of the file system: a document root swapped for a link is refused.
  EXPECT_THAT(*text, Not(HasSubstr("from=")));
  // Once in the challenge location of the redirect server and once in the site server.
  EXPECT_EQ(count(*text, "disable_symlinks if_not_owner;"), 2U);
  // The inner search finds the first server, and the outer one starts a character later and so
  // lands on the second. The rest of the text is then the site server alone.
  std::string siteServer = text->substr(text->find("server {", text->find("server {") + 1));
  EXPECT_THAT(siteServer, Not(HasSubstr("listen 80;")));
  EXPECT_THAT(siteServer, HasSubstr("    listen 443 ssl;\n    listen [::]:443 ssl;\n"));
  EXPECT_THAT(*text, HasSubstr("unix:/run/php-fpm/korvel-alice.sock;"));
}

TEST_F(NginxTest, UsesACertificateFoundOnlyUnderTheWwwName) {
  // No lineage exists under "shop.com" itself, so the lookup has to go on to the www name.
  addCert("www.shop.com");
  // An empty PHP version is accepted, as "default" is.
  auto text = RenderVhost("shop.com", "/home/alice/public_html", "");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_THAT(*text, HasSubstr("ssl_certificate " + certPath("www.shop.com", "fullchain.pem") + ";"));
  EXPECT_EQ(lines(*text).size(), 71U);
}

TEST_F(NginxTest, ServesOnlyALineageThePanelObtainedForTheSitesAccount) {
  struct LineageCase {
    std::string what;
    std::string owner;        // "" for no renewal file of a site
    std::string renewalFile;  // written as it is when not empty
    bool served;              // by alice's site
    bool anySite;             // by the suspended page, which names no account
  };
  const std::string panelOwn =
      "[renewalparams]\nauthenticator = webroot\nwebroot_path = /var/www/korvel-acme,\n"
      "[[webroot_map]]\nshop.com = /var/www/korvel-acme\n";
  // The owner comes from the renewal file, not from the certificate. In the third case the hook's
  // account argument is bob and alice is merely a folder in his home, so alice's site must not use
  // it. The suspended page accepts a lineage issued for any account's site, but neither one
  // without a renewal file nor the panel's own.
  for (const LineageCase& c : std::vector<LineageCase>{
           {"made by hand, no renewal file", "", "", false, false},
           {"the panel's own, through its ACME webroot", "", panelOwn, false, false},
           {"another account's hook naming alice only as a folder", "",
            "manual_auth_hook = \"/usr/sbin/korvel certbot-challenge-hook auth '/home' 'bob' "
            "'/home/bob/alice'\"\n",
            false, true},
           {"issued for bob", "bob", "", false, true},
           {"issued for alice", "alice", "", true, true},
       }) {
    // Both folders are cleared, because a renewal file left by the previous case would give this
    // one an owner.
    fs::remove_all(dir_.path() / "live");
    fs::remove_all(dir_.path() / "renewal");
    addCert("shop.com", c.owner);
    if (!c.renewalFile.empty()) writeText(dir_.path() / "renewal" / "shop.com.conf", c.renewalFile);
    auto text = RenderVhost("shop.com", "/home/alice/public_html", "default");
    // A certificate that may not be used is no error: the site is rendered in its plain form.
    ASSERT_TRUE(text) << c.what << ": " << text.error().message();
    // The trailing space keeps the search from matching ssl_certificate_key.
    EXPECT_EQ(text->find("ssl_certificate ") != std::string::npos, c.served) << c.what;
    EXPECT_EQ(SuspendedVhost("shop.com").find("ssl_certificate ") != std::string::npos, c.anySite) << c.what;
  }
}

TEST_F(NginxTest, IgnoresAHalfCertificate) {
  writeText(dir_.path() / "live" / "shop.com" / "fullchain.pem", "chain");
  // The chain without its key is treated as no certificate. Naming one file that is absent would
  // make nginx reject the whole configuration.
  EXPECT_FALSE(findCert("shop.com"));
  // A name with a path in it is refused, although "../live" would lead back to an existing folder.
  EXPECT_FALSE(findCert("../live"));
}

TEST_F(NginxTest, RootOutsideTheHomesLogsToTheBaseAndUsesTheMockSocket) {
  // No account can be derived from this root, so the log path loses its account folder and the
  // socket takes the name "mock" instead of failing.
  auto text = RenderVhost("shop.com", "/srv/www", "default");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_THAT(*text, HasSubstr("    access_log /var/log/korvel/shop.com_access.log;\n"));
  EXPECT_THAT(*text, HasSubstr("    error_log /var/log/korvel/shop.com_error.log;\n"));
  EXPECT_THAT(*text, HasSubstr("fastcgi_pass unix:/run/php-fpm/korvel-mock.sock;"));
}

TEST_F(NginxTest, RefusesBadInputBeforeWritingAnything) {
  struct Case {
    std::string domain;
    std::string root;
    std::string php;
    std::string error;
  };
  // The newline case shows what is at stake: put into the template unchecked, that root would
  // close the server block and open one of its own. Each entry has a single bad argument, so the
  // expected message tells which check answered.
  const std::vector<Case> cases = {
      {"shop.com", "/home/alice/public html", "default", "document root contains unsupported characters"},
      {"shop.com", "/home/alice/$x", "default", "document root contains unsupported characters"},
      {"shop.com", "/home/alice/\"x", "default", "document root contains unsupported characters"},
      {"shop.com", "/home/alice/x;\n}\nserver {", "default", "document root contains unsupported characters"},
      {"shop.com", "/home/alice/../bob/public_html", "default", "document root contains unsupported characters"},
      {"Shop.com", "/home/alice/public_html", "default", "invalid domain \"Shop.com\""},
      {"shop.com;", "/home/alice/public_html", "default", "invalid domain \"shop.com;\""},
      {"shop.com", "/home/alice/public_html", "8.5", "unsupported PHP version \"8.5\""},
      {"shop.com", "/home/alice/public_html", "7", "unsupported PHP version \"7\""},
  };
  for (const Case& c : cases) {
    auto rendered = RenderVhost(c.domain, c.root, c.php);
    ASSERT_FALSE(rendered) << c.root;
    EXPECT_EQ(rendered.error().message(), c.error);
    // Writing must give the same refusal as rendering.
    auto written = WriteNginxConfig(c.domain, c.root, "/unused", c.php);
    ASSERT_FALSE(written) << c.root;
    EXPECT_EQ(written.error().message(), c.error);
  }
  // Either the folder was never created or nothing was put into it.
  EXPECT_TRUE(!fs::exists("data/nginx") || fs::is_empty("data/nginx"));
}

TEST_F(NginxTest, SuspendedText) {
  // Without a certificate only port 80 answers.
  EXPECT_EQ(SuspendedVhost("shop.com"),
            "# Suspended by Korvel\n"
            "server {\n"
            "    listen 80;\n"
            "    listen [::]:80;\n"
            "    server_name shop.com www.shop.com;\n"
            "    return 503;\n"
            "}\n");
  addCert("blog.shop.com");
  // With a certificate the one server listens on both ports and returns 503 on each; there is no
  // redirect. As a subdomain it gets no www name.
  EXPECT_EQ(SuspendedVhost("blog.shop.com"),
            "# Suspended by Korvel\n"
            "server {\n"
            "    listen 80;\n"
            "    listen [::]:80;\n"
            "    listen 443 ssl;\n"
            "    listen [::]:443 ssl;\n"
            "    ssl_certificate " +
                certPath("blog.shop.com", "fullchain.pem") +
                ";\n"
                "    ssl_certificate_key " +
                certPath("blog.shop.com", "privkey.pem") +
                ";\n"
                "    server_name blog.shop.com;\n"
                "    return 503;\n"
                "}\n");
}

TEST_F(NginxTest, DevelopmentFormKeepsSitesUnderData) {
  ::testing::internal::CaptureStdout();
  // The directory passed in is ignored in the development form; the file goes under data/nginx.
  auto written = WriteNginxConfig("shop.com", "/home/alice/public_html", "/etc/nginx/conf.d", "default");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(out, "[MOCK] Writing Nginx config to: data/nginx/shop.com.conf\n");
  struct stat info {};
  ASSERT_EQ(::stat("data/nginx/shop.com.conf", &info), 0);
  // The mask includes the special bits, so the mode has to be exactly 0644.
  EXPECT_EQ(info.st_mode & 07777, 0644U);
  EXPECT_THAT(readText("data/nginx/shop.com.conf"), HasSubstr("root /home/alice/public_html;"));
  EXPECT_TRUE(VhostExists("shop.com", "/etc/nginx/conf.d"));
  EXPECT_EQ(vhostPath("/anything", "shop.com"), "data/nginx/shop.com.conf");

  ::testing::internal::CaptureStdout();
  // Takes finished text and replaces the existing file, which is how a site can be switched to its
  // suspended page.
  ASSERT_TRUE(ApplyVhost("shop.com", SuspendedVhost("shop.com"), "/x"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(readText("data/nginx/shop.com.conf"), HasSubstr("return 503;"));

  ASSERT_TRUE(RemoveNginxConfig("shop.com", "/x"));
  EXPECT_FALSE(VhostExists("shop.com", "/x"));
  // Already gone: still a success.
  EXPECT_TRUE(RemoveNginxConfig("shop.com", "/x"));
  // The domain becomes part of a file name, so it is validated before any path is built from it.
  auto bad = RemoveNginxConfig("../etc", "/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid domain \"../etc\"");
  EXPECT_FALSE(ApplyVhost("a b.com", "x", "/x"));

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ReloadNginx());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[MOCK] Reloading Nginx service\n");
  EXPECT_TRUE(SetupLogRotation({"alice", "bob"}));
}

TEST_F(NginxTest, FileChangeRollsBackWhenTheCheckOrActivationFails) {
  std::string path = dir_.string() + "/site.conf";
  writeText(path, "old");
  int activations = 0;
  auto refuse = [] { return Result<void>(internal("refused")); };
  auto accept = [] { return Result<void>(); };
  // Fails the first time and succeeds the second, like a reload that rejects the new file and
  // accepts the old one.
  auto countActivation = [&] {
    ++activations;
    return Result<void>(activations == 1 ? Result<void>(internal("reload failed")) : Result<void>());
  };

  // The check runs with the new file in mind before activation; its error is returned and the old
  // content stands afterwards.
  auto checked = changeServiceFile(path, "new", 0644, refuse, accept);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "refused");
  EXPECT_EQ(readText(path), "old");

  auto activated = changeServiceFile(path, "new", 0644, accept, countActivation);
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().message(), "reload failed");
  EXPECT_EQ(readText(path), "old");
  EXPECT_EQ(activations, 2);  // once more on the restored file

  // No content means that the file is to be removed; a refused check brings it back.
  ASSERT_FALSE(changeServiceFile(path, std::nullopt, 0644, refuse, accept));
  EXPECT_EQ(readText(path), "old");
  // There was no file before, so undoing the change means that none remains.
  ASSERT_FALSE(changeServiceFile(dir_.string() + "/fresh.conf", "x", 0644, refuse, accept));
  EXPECT_FALSE(fs::exists(dir_.string() + "/fresh.conf"));

  // The success path, with a mode other than 0644 to show that the argument is applied.
  ASSERT_TRUE(changeServiceFile(path, "new", 0640, accept, accept));
  EXPECT_EQ(readText(path), "new");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(NginxTest, ServiceFilesAreNotReadThroughLinks) {
  writeText(dir_.string() + "/target", "secret");
  fs::create_symlink(dir_.string() + "/target", dir_.string() + "/link.conf");
  // A link is an error even though its target is readable.
  EXPECT_FALSE(readServiceFile(dir_.string() + "/link.conf"));
  // A missing file is a success without a value, so callers can tell "not there" from "could not
  // be read".
  auto missing = readServiceFile(dir_.string() + "/none.conf");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace korvel::system
