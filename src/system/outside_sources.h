// Where the panel fetches from outside services: certbot's ACME authority and the WordPress
// release host. A real host uses the public ones; the host tests point the panel at local
// stand-ins (a pebble authority, a local HTTPS server with a release-shaped archive) through
// process settings read once at start.
#pragma once

namespace korvel::system {

// Reads, when set:
//   KORVEL_ACME_SERVER      an https:// ACME directory certbot is sent to (--server)
//   KORVEL_ACME_CA_BUNDLE   the CA bundle certbot trusts for it (an absolute path)
//   KORVEL_WORDPRESS_URL    an https:// base address serving latest.tar.gz and its .sha1
//   KORVEL_WORDPRESS_CA     the CA file that address's certificate is checked against
// A value of another shape is ignored with a warning. Call before other threads start.
void readOutsideSourceOverrides();

}  // namespace korvel::system
