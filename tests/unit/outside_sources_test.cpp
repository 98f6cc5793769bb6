// The local stand-ins for outside services are taken only in their plain shapes: whatever the
// environment holds ends up in certbot's argument vector and environment and in a download URL.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "system/outside_sources.h"
#include "system/ssl.h"
#include "system/wordpress.h"

namespace korvel {
namespace {

// One row feeds both consumers: the server and bundle go to certbot's settings and to WordPress's.
// An empty wantServer means the address was refused.
struct OutsideCase {
  const char* server;
  const char* bundle;
  std::string wantServer;
  std::string wantBundle;
};

TEST(OutsideSources, OnlyPlainHttpsAddressesAndAbsolutePathsAreTaken) {
  // Both settings are process-wide, so they are kept here and put back before each row and at the
  // end. A refused row expects empty certbot fields, which holds because these starting values are
  // empty.
  const system::CertbotSettings certbotBefore = system::certbotSettings();
  const system::WordPressSettings wordpressBefore = system::wordPressSettings();
  const OutsideCase cases[] = {
      {"https://127.0.0.1:14000/dir", "/tmp/ca.pem", "https://127.0.0.1:14000/dir", "/tmp/ca.pem"},
      {"http://127.0.0.1:14000/dir", "relative/ca.pem", "", ""},
      {"https://a b/dir", "/tmp/c a.pem", "", ""},
      {"https://x/\n--config=/etc/passwd", "/tmp/ca.pem\t-x", "", ""},
      {"https://", "", "", ""},
  };
  for (const OutsideCase& c : cases) {
    SCOPED_TRACE(c.server);
    // Without this reset, the address taken in the first row would still be there when the second
    // row expects nothing.
    system::setCertbotSettings(certbotBefore);
    system::setWordPressSettings(wordpressBefore);
    ::setenv("KORVEL_ACME_SERVER", c.server, 1);
    ::setenv("KORVEL_ACME_CA_BUNDLE", c.bundle, 1);
    ::setenv("KORVEL_WORDPRESS_URL", (std::string(c.server) + "/").c_str(), 1);
    ::setenv("KORVEL_WORDPRESS_CA", c.bundle, 1);
    system::readOutsideSourceOverrides();
    EXPECT_EQ(system::certbotSettings().acmeServer, c.wantServer);
    EXPECT_EQ(system::certbotSettings().acmeCABundle, c.wantBundle);
    // The WordPress variable was set with one more slash, so ".../dir/" must come back as
    // ".../dir". A refused address leaves the earlier base URL in place.
    EXPECT_EQ(system::wordPressSettings().baseURL, c.wantServer.empty() ? wordpressBefore.baseURL : c.wantServer);
    EXPECT_EQ(system::wordPressSettings().caFile, c.wantBundle);
  }
  for (const char* name :
       {"KORVEL_ACME_SERVER", "KORVEL_ACME_CA_BUNDLE", "KORVEL_WORDPRESS_URL", "KORVEL_WORDPRESS_CA"}) {
    ::unsetenv(name);
  }
  system::setCertbotSettings(certbotBefore);
  system::setWordPressSettings(wordpressBefore);
}

}  // namespace
}  // namespace korvel
