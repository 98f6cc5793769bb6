#include "cli/cli_account.h"

#include "cli/cli_audit.h"
#include "cli/flags.h"
#include "cli/output.h"

namespace korvel::cli {
namespace {

constexpr std::string_view kAccountUsage =
    "Usage: korvel account create --domain <domain> --email <email> [options]\n"
    "\n"
    "Creates a hosting account the same way the admin \"Create account\" form does.\n"
    "The client password is generated and written to a root-only file; it is not\n"
    "printed.\n"
    "\n"
    "  --domain <d>        primary domain (required)\n"
    "  --email <e>         account e-mail (required)\n"
    "  --username <u>      Linux/panel username (default: derived from the domain)\n"
    "  --package <p>       package id or name (default: the cheapest package)\n"
    "  --docroot <dir>     serve this subfolder of public_html, e.g. public\n"
    "  --password-file <f> where to write the password\n"
    "                      (default: /root/korvel-account-<username>.password)\n";

struct CreateOptions {
  std::string domain;
  std::string email;
  std::string username;
  std::string package;
  std::string docroot;
  std::string passwordFile;
};

}  // namespace

int cliAccount(database::DB& db, const config::Config& /*cfg*/, std::span<const std::string> args) {
  if (args.empty() || args[0] != "create") {
    printUsage(kAccountUsage);
    return 2;
  }
  CreateOptions options;
  FlagSet flags;
  flags.text("domain", &options.domain);
  flags.text("email", &options.email);
  flags.text("username", &options.username);
  flags.text("package", &options.package);
  flags.text("docroot", &options.docroot);
  flags.text("password-file", &options.passwordFile);
  if (auto parsed = flags.parse(args.subspan(1)); !parsed) {
    if (parsed.error().message() != FlagSet::kHelpRequested) printUsage(parsed.error().message() + "\n");
    printUsage(kAccountUsage);
    return 2;
  }
  if (options.domain.empty() || options.email.empty()) {
    printUsage(kAccountUsage);
    return 2;
  }
  // Creating the account needs the provisioning of the hosting layer, which this build does
  // not have yet.
  auditCommand(db, {"CLI account create", "domain", options.domain, "error"});
  printError("account creation is not available in this build");
  return 1;
}

}  // namespace korvel::cli
