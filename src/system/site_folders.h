// The folders of an account's sites inside its home: made, moved and removed as the account's
// system user, every path resolved beneath the opened home (HomeTree), so that neither "..", nor a
// link the account planted, nor a folder swapped for a link during the work leads outside it.
// The development form prints what it does, tagged "[MOCK]", and works under data/home in the
// panel's own identity (AsUser's development form).
#pragma once

#include <string_view>

#include "common/error.h"

namespace korvel::system {

// How far OpenSiteFolderToWebServer reaches below the folder.
enum class SiteFolderReach {
  Folder,  // the folder itself: a folder just made, or one that just became a document root
  Tree,    // and what the account owns below it: a site whose files a restore put back
};

// The one permission rule of the folders an account's sites are served from, applied as root.
// The web server's group (WebServerGroupId) may pass every folder from the home down to the
// folder (g+x) and read the folder itself (g+rx); the folder gets the set-group-id bit, so that
// folders and files made in it later carry that group too. No account's user is in that group:
// nginx reads the sites, while other accounts' users and their PHP pools reach nothing. Group
// write is taken away wherever the group is the web server's; the other bits stay as they are.
// Every element is opened from the home down, one at a time and never through a link, and only
// folders owned by the account's user are changed: a link, a non-folder or a folder of another
// owner on the way is refused (Forbidden) and nothing below it is touched. With Tree, folders
// below also get the group and the set-group-id bit and regular files the group (set-id bits
// dropped); links, other owners' entries and other file systems are passed over. BadInput
// "document root outside account home" for a folder not inside HomeDir(username). Development
// form: the checks only.
Result<void> OpenSiteFolderToWebServer(std::string_view username, std::string_view folder,
                                       SiteFolderReach reach = SiteFolderReach::Folder);

// Creates the folder and its missing parents (mode 0750, owned by the account's user), then opens
// it to the web server (OpenSiteFolderToWebServer). BadInput "document root outside account home"
// for a folder that is not inside HomeDir(username).
Result<void> MakeSiteFolder(std::string_view username, std::string_view folder);

// Renames the folder from to to, both strictly inside the home. Never replaces what is already at
// to (an existing folder there is an error, not a merge). NotFound when from does not exist.
Result<void> MoveSiteFolder(std::string_view username, std::string_view from, std::string_view to);

// Removes the folder and everything below it, never following a link (a link inside is removed as
// a link). A missing folder is success; the home itself is refused.
Result<void> RemoveSiteFolder(std::string_view username, std::string_view folder);

// Whether an entry of that name exists in the folder, looked up beneath the home in the panel's
// own identity without following a link in the last element. False for anything outside the home.
bool SiteFileExists(std::string_view username, std::string_view folder, std::string_view name);

}  // namespace korvel::system
