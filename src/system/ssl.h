// Certificates of the hosted sites (Let's Encrypt through certbot) and their status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "database/db.h"

namespace korvel::system {

// The outcome of the issue-ssl command: the certificate status found afterwards ("active",
// "expired", "none"; empty when the domain is unknown) and the error of the issue, if any. The
// status is worth showing even when the issue failed.
struct IssueSSLOutcome {
  std::string status;
  std::optional<Error> error;
};

// Removes the domain's certificate from the host (certbot's lineage of that name), when there is
// one. Callers go on whatever happens: a failure is logged as a "Warning: " line. Development
// form: nothing.
void DeleteCertificate(std::string_view domain);

// Process-wide settings of the certbot runs: start-up leaves the defaults; tests point the
// program at a stand-in that records its arguments. Set them before other threads use them.
struct CertbotSettings {
  std::string program = "certbot";
  std::chrono::milliseconds deleteTimeout{std::chrono::minutes(2)};
};
CertbotSettings certbotSettings();
void setCertbotSettings(CertbotSettings settings);

// The issue-ssl command: obtains a certificate for a domain of the panel (the name is taken in
// lower case), rewrites its virtual host and stores the status it then has.
IssueSSLOutcome IssueSSLCommand(database::DB& db, const config::Config& cfg, std::string_view domain);

}  // namespace korvel::system
