// Helpers the file manager's handler files share (files.cpp, files_archive.cpp, files_search.cpp).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "http/context.h"
#include "system/account_files.h"

namespace korvel::handlers {

// The last element of a request path as the client meant it: trailing "/" dropped, "" is ".".
// base + "/" + name, for JoinWithin to clean.
std::string joinRequestPath(std::string_view base, std::string_view name);
// Runs work as the request's account user. A failure to take on the identity (before work ran)
// is 500 "File operation failed: ..."; otherwise work's own result.
Result<void> inAccount(const http::Context& ctx, const std::function<Result<void>()>& work);
// The listing answer: folders first, then by lower-cased name.
std::string listingJson(const system::FolderListing& listing);

}  // namespace korvel::handlers
