// certbot's renewal file for a lineage the panel obtained for a hosted site, as certbot writes it
// (the challenge hook the panel handed it, naming the account), so that tests can plant a site's
// certificate the way an issue leaves it on the host.
#pragma once

#include <filesystem>
#include <string>

namespace korvel::testing {

// Writes "<store>/../renewal/<lineage>.conf" for the store folder `store` ("<dir>/live").
void writeSiteRenewalFile(const std::filesystem::path& store, const std::string& lineage, const std::string& username,
                          const std::string& homeBase = "/home");

}  // namespace korvel::testing
