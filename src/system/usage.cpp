#include "system/usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "database/account_store.h"
#include "database/domain_store.h"
#include "system/host_form.h"
#include "system/nginx.h"
#include "system/safety.h"

namespace korvel::system {
namespace {

constexpr std::uint64_t kUsageBytesPerMiB = std::uint64_t{1024} * 1024;
constexpr std::uint64_t kUsageMaxBytes = std::numeric_limits<std::uint64_t>::max();
// Log read size: large enough that system calls vanish from the profile, small enough to stay in
// the second-level cache while it is parsed.
constexpr std::size_t kLogBlockBytes = std::size_t{256} * 1024;
constexpr std::string_view kAccessLogSuffix = "_access.log";

std::uint64_t addBytesSaturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kUsageMaxBytes : sum;
}

std::int64_t wholeMiB(std::uint64_t bytes) { return static_cast<std::int64_t>(bytes / kUsageBytesPerMiB); }

// Sums the $body_bytes_sent field of "combined" lines fed in blocks of any size:
//   addr - user [time] "request" status bytes "referer" "agent"
// The field is found after the quoted request, not by counting blanks, because a request may
// hold blanks; a backslash inside the quotes escapes the next byte. The state survives block
// edges, so a line longer than any block is read like the others. A field that is not all digits
// ("-", garbage, a line cut short before it) counts 0.
class BytesSentCounter {
 public:
  void feed(const char* p, const char* end) {
    while (p < end) {
      const auto* lineFeed = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* lineEnd = lineFeed != nullptr ? lineFeed : end;
      if (field_ != Field::Rest) scan(p, lineEnd);
      if (lineFeed == nullptr) return;
      endLine();
      p = lineFeed + 1;
    }
  }
  // The last line may lack its line feed.
  std::uint64_t finish() {
    endLine();
    return total_;
  }

 private:
  enum class Field { Prefix, Request, RequestEscape, BeforeStatus, Status, BeforeBytes, Bytes, Rest };

  // One stretch of a line, without its line feed.
  void scan(const char* p, const char* end) {
    while (p < end) {
      switch (field_) {
        case Field::Prefix: {
          const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
          if (quote == nullptr) return;
          p = quote + 1;
          field_ = Field::Request;
          break;
        }
        case Field::Request:
          p = skipRequest(p, end);
          break;
        case Field::RequestEscape:
          ++p;
          field_ = Field::Request;
          break;
        case Field::BeforeStatus:
        case Field::BeforeBytes:
          if (*p == ' ') {
            ++p;
          } else {
            field_ = field_ == Field::BeforeStatus ? Field::Status : Field::Bytes;
          }
          break;
        case Field::Status:
          if (*p++ == ' ') field_ = Field::BeforeBytes;
          break;
        case Field::Bytes:
          p = readDigits(p, end);
          break;
        case Field::Rest:
          return;
      }
    }
  }

  // Inside the quoted request: up to its closing quote, stepping over escaped bytes.
  const char* skipRequest(const char* p, const char* end) {
    for (;;) {
      const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      const char* stop = quote != nullptr ? quote : end;
      const auto* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(stop - p)));
      if (backslash != nullptr) {
        if (backslash + 1 == end) {
          field_ = Field::RequestEscape;
          return end;
        }
        p = backslash + 2;
        continue;
      }
      if (quote == nullptr) return end;
      field_ = Field::BeforeStatus;
      return quote + 1;
    }
  }

  const char* readDigits(const char* p, const char* end) {
    for (; p < end; ++p) {
      const char c = *p;
      if (c >= '0' && c <= '9') {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value_ = value_ > (kUsageMaxBytes - digit) / 10 ? kUsageMaxBytes : value_ * 10 + digit;
        hasDigits_ = true;
        continue;
      }
      if (c == ' ') {
        commit();
      } else {
        value_ = 0;
        hasDigits_ = false;
      }
      field_ = Field::Rest;
      return p + 1;
    }
    return end;
  }

  void commit() {
    if (hasDigits_) total_ = addBytesSaturating(total_, value_);
    value_ = 0;
    hasDigits_ = false;
  }

  void endLine() {
    if (field_ == Field::Bytes) commit();
    value_ = 0;
    hasDigits_ = false;
    field_ = Field::Prefix;
  }

  Field field_ = Field::Prefix;
  std::uint64_t value_ = 0;
  bool hasDigits_ = false;
  std::uint64_t total_ = 0;
};

// Access logs directly in the folder: regular files (links refused) whose names end in
// "_access.log".
std::vector<std::string> accessLogsIn(const std::string& folder) {
  std::vector<std::string> out;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(kAccessLogSuffix)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(folder + "/" + std::string(name));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::uint64_t AccessLogBytes(const std::string& path) {
  // Non-blocking so that a FIFO put in the log's place cannot hold the walk at open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto block = std::make_unique_for_overwrite<char[]>(kLogBlockBytes);
  BytesSentCounter counter;
  for (;;) {
    const ssize_t got = ::read(fd, block.get(), kLogBlockBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    counter.feed(block.get(), block.get() + got);
  }
  ::close(fd);
  return counter.finish();
}

std::int64_t GetAccountDiskUsageMB(std::string_view username, std::string_view homePath) {
  // Without a stored home the folder comes from the name alone, which must then be one an account
  // can have: an empty or dotted name would measure /home itself or a folder beside it.
  if (homePath.empty() && !CheckUsername(username)) return 0;
  const std::string folder = homePath.empty() ? "/home/" + std::string(username) : std::string(homePath);
  return wholeMiB(DiskUsageBytes(folder));
}

std::int64_t GetAccountBandwidthUsageMB(std::string_view username, std::string_view /*homePath*/,
                                        const std::vector<std::string>& /*domains*/) {
  // The development form keeps no site logs of its own.
  if (devMode()) return 0;
  if (!CheckUsername(username)) return 0;
  std::uint64_t total = 0;
  for (const std::string& log : accessLogsIn(SiteLogDir(username)))
    total = addBytesSaturating(total, AccessLogBytes(log));
  return wholeMiB(total);
}

std::pair<std::int64_t, std::int64_t> SyncAccountUsage(database::DB& db, std::string_view accountID,
                                                       std::string_view username, std::string_view homePath,
                                                       const std::vector<std::string>& domains) {
  const std::int64_t disk = GetAccountDiskUsageMB(username, homePath);
  const std::int64_t bandwidth = GetAccountBandwidthUsageMB(username, homePath, domains);
  // The next run writes again; a busy database now is no reason to stop the others.
  (void)database::AccountStore(db).SetUsage(accountID, disk, bandwidth);
  return {disk, bandwidth};
}

Result<void> SyncAllAccountsUsage(database::DB& db) {
  // Every account is read before any is measured: the walks take long, and the list must not hold
  // the database meanwhile.
  const std::vector<database::UsageTarget> targets = TRY(database::AccountStore(db).UsageTargets());
  database::DomainStore domains(db);
  for (const database::UsageTarget& target : targets) {
    const std::vector<std::string> names = domains.NamesOfAccount(target.ID).value_or(std::vector<std::string>{});
    SyncAccountUsage(db, target.ID, target.Username, target.HomePath, names);
  }
  return {};
}

}  // namespace korvel::system
