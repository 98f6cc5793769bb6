// Whether root's OpenSSH known_hosts vouches for the key an SSH server showed. Read only by the
// disaster recovery from an SFTP destination, where no pinned key exists yet: every other
// connection of the panel pins the key it saw first and never reads this file.
//
// Understood: host lists of names, "[host]:port" for ports other than 22, "*" and "?" wildcards,
// negated "!" patterns, hashed "|1|salt|hash" names (HMAC-SHA1) and the "@revoked" marker.
// "@cert-authority" lines vouch for certificates, which are not used here, and are passed over.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvel::system {

enum class KnownHostVerdict {
  Unknown,  // no line names the host
  Known,    // a line names the host with this very key
  Changed,  // lines name the host, all with other keys
  Revoked,  // the key is marked "@revoked"
};

// The verdict of the file's text for the key (its "SHA256:..." fingerprint) that host showed on
// port. Lines that cannot be read are passed over.
KnownHostVerdict knownHostsVerdict(std::string_view text, std::string_view host, int port,
                                   std::string_view fingerprint);

// The same for a file: read without following a link in its last element, a regular file of at
// most 4 MiB; a missing file is Unknown.
Result<KnownHostVerdict> knownHostsFileVerdict(const std::string& path, std::string_view host, int port,
                                               std::string_view fingerprint);

}  // namespace korvel::system
