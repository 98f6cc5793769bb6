// The folders of an account's sites inside its home: made, moved and removed as the account's
// system user, every path resolved beneath the opened home (HomeTree), so that neither "..", nor a
// link the account planted, nor a folder swapped for a link during the work leads outside it.
// The development form prints what it does, tagged "[MOCK]", and works under data/home in the
// panel's own identity (AsUser's development form).
#pragma once

#include <string_view>

#include "common/error.h"

namespace korvel::system {

// Creates the folder and its missing parents (mode 0750, owned by the account's user). BadInput
// "document root outside account home" for a folder that is not inside HomeDir(username).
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
