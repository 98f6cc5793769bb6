/*
 * Creates a hosting account from the command line. The flags are parsed into one options struct,
 * checked for a domain and an e-mail, and handed to CreateAccountCommand. Its outcome then goes to
 * the audit trail, the generated password to a file, and the result to the terminal and the exit
 * status. An outcome can carry a password and a failure at once, so the two are handled
 * separately, the password first.
 */
#include "cli/cli_account.h"

#include <fmt/format.h>

#include "accounts/create.h"
#include "cli/cli_audit.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "system/key_file.h"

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

// Flags that are not given stay empty. An empty username, package or docroot is passed on to
// CreateAccountCommand as it is; an empty passwordFile gets its default in cliAccount.
struct AccountCreateOptions {
  std::string domain;
  std::string email;
  std::string username;
  std::string package;
  std::string docroot;
  std::string passwordFile;
};

}  // namespace

int cliAccount(database::DB& db, const config::Config& cfg, std::span<const std::string> args) {
  if (args.empty() || args[0] != "create") {
    printUsage(kAccountUsage);
    return 2;
  }
  AccountCreateOptions options;
  FlagSet flags;
  flags.text("domain", &options.domain);
  flags.text("email", &options.email);
  flags.text("username", &options.username);
  flags.text("package", &options.package);
  flags.text("docroot", &options.docroot);
  flags.text("password-file", &options.passwordFile);
  // subspan(1) drops the word "create", which the check above has shown to be there. A request for
  // help also comes back as an error: it prints the usage without a message line and exits with 2
  // as well.
  if (auto parsed = flags.parse(args.subspan(1)); !parsed) {
    if (parsed.error().message() != FlagSet::kHelpRequested) printUsage(parsed.error().message() + "\n");
    printUsage(kAccountUsage);
    return 2;
  }
  if (options.domain.empty() || options.email.empty()) {
    printUsage(kAccountUsage);
    return 2;
  }
  accounts::CreateAccountOutcome created = accounts::CreateAccountCommand(db, cfg,
                                                                          {.Domain = options.domain,
                                                                           .Username = options.username,
                                                                           .Email = options.email,
                                                                           .Package = options.package,
                                                                           .Docroot = options.docroot});
  // Recorded before the password is saved, so the result tells whether the creation succeeded, not
  // whether the file was written.
  auditCommand(db, {"CLI account create", "domain", options.domain, created.Failure ? "error" : "ok"});
  if (!created.Password.empty()) {
    // The default path takes the username from the outcome, because options.username may be empty:
    // for alice it is /root/korvel-account-alice.password.
    std::string file = options.passwordFile.empty() ? fmt::format("/root/korvel-account-{}.password", created.Username)
                                                    : options.passwordFile;
    if (auto written = system::overwritePrivateFile(file, created.Password + "\n"); !written) {
      printError("could not save the password: " + written.error().message());
      return 1;
    }
    printLine(fmt::format("Account {} created for {}. Client password saved to {} (root only).", created.Username,
                          options.domain, file));
  }
  if (created.Failure) {
    printError(created.Failure->message());
    return 1;
  }
  return 0;
}

}  // namespace korvel::cli
