// Disk and bandwidth use of the hosting accounts, as shown in the account list and enforced by
// the file manager's quota check. Usage values are whole MiB (1,048,576 bytes, remainder dropped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "database/db.h"

namespace korvel::system {

// Measures every hosting account that is not terminated and stores its disk_used_mb and
// bandwidth_used_mb. Fails only when the accounts cannot be listed; single accounts that fail
// are skipped. The usage ticker calls it 3 s after start and every 30 minutes.
Result<void> SyncAllAccountsUsage(database::DB& db);

// Measures one account and stores both values (a failed update is ignored); returns
// {disk MiB, bandwidth MiB}.
std::pair<std::int64_t, std::int64_t> SyncAccountUsage(database::DB& db, std::string_view accountID,
                                                       std::string_view username, std::string_view homePath,
                                                       const std::vector<std::string>& domains);

// Bytes below a folder: every entry that is not a directory adds its size (a symbolic link its
// own), each hard-linked file once; links are never followed, unreadable entries add nothing and
// unlistable folders are skipped. 0 when the folder is missing or not a directory.
std::uint64_t DiskUsageBytes(const std::string& folder);

// DiskUsageBytes of the home (or "/home/<username>" when homePath is empty) in whole MiB.
std::int64_t GetAccountDiskUsageMB(std::string_view username, std::string_view homePath);

// The bytes sent by the account's sites, counted from the "*_access.log" files of
// SiteLogDir(username), in whole MiB. 0 for a name CheckUsername refuses, a missing log folder,
// no access log, and always in the development form.
std::int64_t GetAccountBandwidthUsageMB(std::string_view username, std::string_view homePath,
                                        const std::vector<std::string>& domains);

// The sum of the bytes-sent field of access-log lines in the format the site files write.
std::uint64_t AccessLogBytes(const std::string& path);

}  // namespace korvel::system
