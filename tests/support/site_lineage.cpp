/*
 * Puts together the text of a renewal file, with one hook command line for auth and one for
 * cleanup, and writes it beside the store folder.
 */
#include "support/site_lineage.h"

#include <string>

#include "support/text_files.h"

namespace korvel::testing {

void writeSiteRenewalFile(const std::filesystem::path& store, const std::string& lineage, const std::string& username,
                          const std::string& homeBase) {
  const std::string hook = "/usr/sbin/korvel certbot-challenge-hook ";
  // For alice under /home this is '/home' 'alice' '/home/alice/public_html', each argument quoted
  // for the shell.
  const std::string tail = " '" + homeBase + "' '" + username + "' '" + homeBase + "/" + username + "/public_html'";
  // parent_path() turns "/x/live" into "/x"; with a trailing slash it would stay "/x/live".
  writeText(store.parent_path() / "renewal" / (lineage + ".conf"),
            "version = 2.1.0\n"
            "archive_dir = " +
                (store.parent_path() / "archive" / lineage).string() +
                "\n"
                "\n[renewalparams]\n"
                "authenticator = manual\n"
                "manual_auth_hook = \"" +
                hook + "auth" + tail +
                "\"\n"
                "manual_cleanup_hook = \"" +
                hook + "cleanup" + tail +
                "\"\n"
                "key_type = ecdsa\n");
}

}  // namespace korvel::testing
